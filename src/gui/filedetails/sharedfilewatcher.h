#pragma once

#include <QFileSystemWatcher>
#include <QHash>
#include <QObject>
#include <QString>

namespace Kiv {

/// One file watcher for every file-details window of the program: each inotify instance counts against
/// a small per-user limit that all the user's programs share, so the windows do not take one each. A
/// path stays watched while any window watches it. Lives on the GUI thread, made at the first use and
/// owned by the application object.
class SharedFileWatcher : public QObject {
    Q_OBJECT

public:
    static SharedFileWatcher *instance();

    /// Counted: each watch() of a path needs its unwatch().
    void watch(const QString &path);
    void unwatch(const QString &path);

signals:
    /// The file at path changed, was replaced or removed.
    void fileChanged(const QString &path);

private:
    explicit SharedFileWatcher(QObject *parent);

    QFileSystemWatcher _watcher;
    QHash<QString, int> _watchers;
};

} // namespace Kiv
