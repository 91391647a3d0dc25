#pragma once

#include <QList>
#include <QPointer>
#include <QString>

class QObject;

namespace Kiv {

/// The windows that local clients open through the socket commands (file details, move, conflict,
/// deletion and encryption questions) and the boxes about edit-locally links: at most one per kind
/// and path, and at most `limit` at once.
/// A client may send such commands in any number; without this every one would leave a window
/// (memory, a thread and descriptors of its own) that nobody closes.
///
/// A tracked window is a top-level QWidget or QWindow. Once it closes it is deleted (a widget must
/// have Qt::WA_DeleteOnClose; a QWindow is deleted here when it is hidden) and forgotten.
/// Process-wide, GUI thread only.
class CommandWindows {
public:
    /// How many command windows may be open at once; the oldest closes for a new one.
    static constexpr int defaultLimit = 8;

    static CommandWindows &instance();

    /// The open window of `kind` for `path`, shown, raised and activated; null when there is none.
    QObject *raise(const QString &kind, const QString &path);
    /// The open window of `kind` for `path`, left as it is; null when there is none.
    QObject *find(const QString &kind, const QString &path) const;
    /// Tracks `window`, which the caller is about to show. The oldest windows close until at most
    /// `limit` are open with it.
    void add(const QString &kind, const QString &path, QObject *window);
    /// The open windows (all kinds), oldest first.
    QList<QObject *> windows() const;
    /// The open windows of one kind, oldest first.
    QList<QObject *> windows(const QString &kind) const;

    int limit() const { return _limit; }
    /// Test seam.
    void setLimit(int limit) { _limit = limit; }

private:
    struct Entry {
        QString kind;
        QString path;
        QPointer<QObject> window;
    };

    CommandWindows() = default;
    void prune();
    static void close(QObject *window);
    static bool isClosing(const QObject *window);
    void forget(QObject *window);

    QList<Entry> _entries;
    int _limit = defaultLimit;
};

} // namespace Kiv
