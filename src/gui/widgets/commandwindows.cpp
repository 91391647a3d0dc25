/*
 * Keeps a list of weak window pointers, oldest first, each under a kind and a path. Adding a
 * window appends it and closes windows from the front until the limit holds; looking one up scans
 * the list. Entries leave in two ways: a QWindow is forgotten as soon as it hides, while a deleted
 * widget leaves a null pointer that the next add or forget sweeps out. Readers therefore skip null
 * entries.
 */
#include "widgets/commandwindows.h"

#include <QLoggingCategory>
#include <QWidget>
#include <QWindow>

Q_LOGGING_CATEGORY(lcCommandWindows, "corvane.gui.commandwindows", QtInfoMsg)

namespace Kiv {

CommandWindows &CommandWindows::instance()
{
    static CommandWindows windows;
    return windows;
}

void CommandWindows::prune()
{
    _entries.removeIf([](const Entry &entry) { return entry.window.isNull(); });
}

QObject *CommandWindows::find(const QString &kind, const QString &path) const
{
    for (const Entry &entry : _entries) {
        // A closing window does not match, so the caller can open a new one for the same path
        // while the old one still waits for deletion.
        if (entry.window && entry.kind == kind && entry.path == path && !isClosing(entry.window))
            return entry.window;
    }
    return nullptr;
}

// A closed widget waits for its deletion: it is not shown again.
bool CommandWindows::isClosing(const QObject *window)
{
    // A widget that was never shown is hidden too; the attribute tells it from one that was shown
    // and then closed. A window just added but not yet shown therefore still counts as open.
    if (auto *widget = qobject_cast<const QWidget *>(window))
        return widget->isHidden() && widget->testAttribute(Qt::WA_WState_ExplicitShowHide);
    return false;
}

QObject *CommandWindows::raise(const QString &kind, const QString &path)
{
    QObject *window = find(kind, path);
    // With no match the pointer is null, both casts give null and null is returned.
    if (auto *widget = qobject_cast<QWidget *>(window)) {
        widget->show();
        widget->raise();
        widget->activateWindow();
    } else if (auto *qwindow = qobject_cast<QWindow *>(window)) {
        qwindow->show();
        qwindow->raise();
        qwindow->requestActivate();
    }
    return window;
}

void CommandWindows::add(const QString &kind, const QString &path, QObject *window)
{
    if (!window)
        return;
    prune();
    if (auto *qwindow = qobject_cast<QWindow *>(window)) {
        // A QML window only hides when the user closes it.
        QObject::connect(qwindow, &QWindow::visibleChanged, qwindow, [qwindow](bool visible) {
            if (!visible) {
                // Forgetting comes first because deleteLater only acts once control is back in the
                // event loop; until then the weak pointer stays valid and find would return the
                // dying window.
                instance().forget(qwindow);
                qwindow->deleteLater();
            }
        });
    } else if (auto *widget = qobject_cast<QWidget *>(window)) {
        Q_ASSERT(widget->testAttribute(Qt::WA_DeleteOnClose));
    }
    _entries.append(Entry{kind, path, window});

    // With a limit of 8 and eight entries present, the append makes nine and the first one closes.
    // The lower bound of 1 keeps the new window even when the limit is zero or negative.
    while (_entries.size() > qMax(1, _limit)) {
        // The entry is copied and taken off the list before closing, since hiding a QWindow calls
        // forget, which changes the list.
        const Entry oldest = _entries.takeFirst();
        qCInfo(lcCommandWindows) << "Too many windows opened by local clients; closing the" << oldest.kind
                                 << "window of" << oldest.path;
        close(oldest.window);
    }
}

void CommandWindows::close(QObject *window)
{
    if (auto *widget = qobject_cast<QWidget *>(window))
        widget->close();
    else if (auto *qwindow = qobject_cast<QWindow *>(window))
        qwindow->close();
}

void CommandWindows::forget(QObject *window)
{
    _entries.removeIf([window](const Entry &entry) { return entry.window.isNull() || entry.window == window; });
}

QList<QObject *> CommandWindows::windows() const
{
    QList<QObject *> open;
    for (const Entry &entry : _entries) {
        if (entry.window)
            open.append(entry.window);
    }
    return open;
}

QList<QObject *> CommandWindows::windows(const QString &kind) const
{
    QList<QObject *> open;
    for (const Entry &entry : _entries) {
        if (entry.window && entry.kind == kind)
            open.append(entry.window);
    }
    return open;
}

} // namespace Kiv
