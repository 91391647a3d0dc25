/*
 * Hands web addresses, local paths and new mails to the desktop's handlers, and tells the user or
 * the log when none takes them. It also brings windows to the front, keeps their geometry in the
 * configuration and supplies texts on file availability. Showing a file in the file manager takes
 * the longest path: an installed override comes first, otherwise an asynchronous D-Bus call, and
 * if either fails the folder is opened through the URL handler.
 */
#include "widgets/guiutility.h"

#include "config/configfile.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QUrl>
#include <QUrlQuery>
#include <QWidget>

Q_LOGGING_CATEGORY(lcGuiUtility, "corvane.gui.utility", QtInfoMsg)

namespace Kiv {

namespace {

// Returned by reference, so the setter and revealInExplorer share one object. It starts empty,
// which selects the D-Bus call.
Utility::FileManagerRevealer &revealerOverride()
{
    static Utility::FileManagerRevealer revealer;
    return revealer;
}

QString trUtility(const char *text)
{
    // Texts are looked up in the "utility" context; a translation filed under another context is
    // not found.
    return QCoreApplication::translate("utility", text);
}

// The folder that the fallback opens: the folder itself, or the file's folder.
QUrl fallbackFolderUrl(const QFileInfo &info)
{
    // For "/home/u/a.txt" this is "/home/u"; for the folder "/home/u" it is that folder.
    return QUrl::fromLocalFile(info.isDir() ? info.absoluteFilePath() : info.absolutePath());
}

void openFolderFallback(const QFileInfo &info)
{
    const QUrl folder = fallbackFolderUrl(info);
    if (!QDesktopServices::openUrl(folder))
        qCWarning(lcGuiUtility) << "Could not open the folder" << folder.toLocalFile();
}

} // namespace

bool Utility::isBrowserUrl(const QUrl &url)
{
    // QUrl gives the scheme in lower case, so "HTTPS" matches too. A URL without a scheme is
    // refused.
    const QString scheme = url.scheme();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

bool Utility::openBrowser(const QUrl &url, QWidget *errorWidgetParent)
{
    // Checked before the desktop sees the URL, because openUrl would also start handlers for file
    // or custom schemes.
    if (!isBrowserUrl(url)) {
        qCWarning(lcGuiUtility) << "URL format is not supported, or it has been compromised for:" << url.toString();
        return false;
    }

    if (QDesktopServices::openUrl(url))
        return true;

    if (errorWidgetParent) {
        // This box blocks until the user closes it, so the caller gets its result only afterwards.
        QMessageBox::warning(errorWidgetParent, trUtility("Could not open browser"),
            trUtility("There was an error when launching the browser to go to URL %1. Maybe no default browser is "
                      "configured?")
                .arg(url.toString()));
    }
    qCWarning(lcGuiUtility) << "QDesktopServices::openUrl failed for" << url;
    return false;
}

bool Utility::openLocalPath(const QString &path, QWidget *errorWidgetParent)
{
    // A share on another machine keeps its two leading separators as a URL host.
    const QUrl url = path.startsWith(QLatin1String("\\\\")) || path.startsWith(QLatin1String("//"))
        ? QUrl::fromLocalFile(QDir::toNativeSeparators(path))
        : QUrl::fromLocalFile(path);
    if (QDesktopServices::openUrl(url))
        return true;
    qCWarning(lcGuiUtility) << "QDesktopServices::openUrl failed for" << url;

    // Only picks the wording. A path that does not exist is no folder and gets the text about
    // files.
    const bool isFolder = QFileInfo(path).isDir();
    const QString native = QDir::toNativeSeparators(QDir::cleanPath(path));
    auto *box = new QMessageBox(QMessageBox::Warning,
        isFolder ? trUtility("Could not open folder") : trUtility("Could not open file"),
        isFolder ? trUtility("The folder %1 could not be opened: no program to show folders was found. Is a "
                             "file manager installed?")
                       .arg(native)
                 : trUtility("The file %1 could not be opened: no program to open it was found.").arg(native),
        QMessageBox::Ok, errorWidgetParent);
    // open() returns at once, so the box must outlive this function; it is created on the heap and
    // deletes itself when closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    return false;
}

bool Utility::openEmailComposer(const QString &subject, const QString &body, QWidget *errorWidgetParent)
{
    QUrl url(QStringLiteral("mailto:"));
    QUrlQuery query;
    // The result has the form "mailto:?subject=...&body=...", with no recipient. QUrlQuery keeps
    // an ampersand inside the subject or body from starting another item.
    query.setQueryItems({{QStringLiteral("subject"), subject}, {QStringLiteral("body"), body}});
    url.setQuery(query);

    if (QDesktopServices::openUrl(url))
        return true;

    if (errorWidgetParent) {
        QMessageBox::warning(errorWidgetParent, trUtility("Could not open email client"),
            trUtility("There was an error when launching the email client to create a new message. Maybe no "
                      "default email client is configured?"));
    }
    qCWarning(lcGuiUtility) << "QDesktopServices::openUrl failed for" << url;
    return false;
}

void Utility::raiseToForeground(QWidget *window)
{
    // The test is for a parent, so a dialog that has one is left alone as well, although it is a
    // window of its own.
    if (!window || window->parentWidget())
        return;
    window->showNormal();
    window->raise();
    window->activateWindow();
}

void Utility::saveWindowGeometry(QWidget *window)
{
    // The object name is the key, so it must be set before saving or restoring and must differ
    // between windows that keep separate geometry.
    if (window)
        ConfigFile().setGeometry(window->objectName(), window->saveGeometry());
}

void Utility::restoreWindowGeometry(QWidget *window)
{
    if (!window)
        return;
    const QByteArray geometry = ConfigFile().geometry(window->objectName());
    // With nothing stored the window keeps the size and position it already has.
    if (!geometry.isEmpty())
        window->restoreGeometry(geometry);
}

QString Utility::availabilityText(int availability)
{
    // The parameter is a plain int, so the compiler cannot check these cases against
    // VfsItemAvailability; they must be kept in step by hand. Any other number, negative ones
    // included, reads as online only.
    switch (availability) {
    case 0:
        return trUtility("Always available locally");
    case 1:
        return trUtility("Currently available locally");
    case 2:
        return trUtility("Some available online only");
    default:
        return trUtility("Available online only");
    }
}

QString Utility::freeUpSpaceActionText()
{
    return trUtility("Free up local space");
}

QString Utility::makeAvailableLocallyActionText()
{
    return trUtility("Make always available locally");
}

void Utility::setFileManagerRevealer(const FileManagerRevealer &revealer)
{
    revealerOverride() = revealer;
}

void Utility::revealInExplorer(const QString &path)
{
    // Resolves symbolic links, so a link is shown at its target's place. The result is empty for a
    // path that does not exist, and then nothing happens.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonical.isEmpty())
        return;
    const QFileInfo info(canonical);
    const QUrl fileUrl = QUrl::fromLocalFile(canonical);

    // The override replaces D-Bus entirely: when it returns false the folder is opened, and the
    // call below is not tried.
    if (const auto &revealer = revealerOverride()) {
        if (!revealer(fileUrl))
            openFolderFallback(info);
        return;
    }

    // A folder is opened itself, a file is shown selected in its folder. The call is asynchronous so
    // that a file manager that is slow to start never blocks the GUI thread.
    auto message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"), QStringLiteral("org.freedesktop.FileManager1"),
        info.isDir() ? QStringLiteral("ShowFolders") : QStringLiteral("ShowItems"));
    // The service expects a list of URIs and a startup id, left empty here. Full encoding turns a
    // space in the path into %20.
    message << QStringList{fileUrl.toString(QUrl::FullyEncoded)} << QString();
    auto bus = QDBusConnection::sessionBus();
    // Without a session bus there is no service to ask, so the folder opens right away.
    if (!bus.isConnected()) {
        openFolderFallback(info);
        return;
    }
    // The call waits at most 5000 ms. A timeout arrives as an error reply, just like a missing
    // service, and leads to the same fallback.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, 5000));
    // The file info is captured by value because the reply comes after this function has returned.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [info](QDBusPendingCallWatcher *call) {
        const QDBusPendingReply<> reply = *call;
        if (reply.isError()) {
            qCInfo(lcGuiUtility) << "No file manager on D-Bus, opening the folder:" << reply.error().name();
            openFolderFallback(info);
        }
        // The watcher has no parent, so it must release itself; deleteLater is used because its
        // own signal is still being delivered.
        call->deleteLater();
    });
}

} // namespace Kiv
