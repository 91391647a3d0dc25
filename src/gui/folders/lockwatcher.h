#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <chrono>

namespace Kiv {

/// Polls files that another program held locked during a sync and reports each one once by
/// `fileUnlocked` when its lock is gone, since no notification announces that. GUI thread only;
/// owned by the folder manager.
class LockWatcher : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds defaultCheckInterval{20000};

    explicit LockWatcher(QObject *parent = nullptr);

    /// Watches the absolute path until its lock is released; a path is watched once however often
    /// it is added. Nothing is tested before the next pass.
    void addFile(const QString &path);

    /// Test seam for the polling interval.
    void setCheckInterval(std::chrono::milliseconds interval);

signals:
    void fileUnlocked(const QString &path);

public slots:
    void checkFiles();

private:
    QSet<QString> _watchedPaths;
    QTimer _timer;
};

} // namespace Kiv
