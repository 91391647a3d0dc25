#pragma once

#include "engine/syncresult.h"

#include <QExplicitlySharedDataPointer>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <set>

namespace Kiv {

class AccountState;
class Folder;
class FolderMan;
class ProgressInfo;
using AccountStatePtr = QExplicitlySharedDataPointer<AccountState>;

/// The sync status row at the top of the tray window: a status line, a detail line, an icon and
/// the progress of the folders of the account the tray currently shows. The folders are those of its
/// engine's folder manager (QuickManagers), or of the one C++ code hands in (not owned).
/// Progress is shown at once, then at most once per progress interval with the latest figures.
class SyncStatusSummary
    : public QObject
    , public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(double syncProgress READ syncProgress NOTIFY syncProgressChanged)
    Q_PROPERTY(QUrl syncIcon READ syncIcon NOTIFY syncIconChanged)
    Q_PROPERTY(bool syncing READ syncing NOTIFY syncingChanged)
    Q_PROPERTY(QString syncStatusString READ syncStatusString NOTIFY syncStatusStringChanged)
    Q_PROPERTY(QString syncStatusDetailString READ syncStatusDetailString NOTIFY syncStatusDetailStringChanged)
    Q_PROPERTY(qint64 totalFiles READ totalFiles NOTIFY totalFilesChanged)

public:
    /// The account state of the tray's current user, or null when there is none. The tray's user
    /// model installs it; without one load() finds no current user.
    using CurrentAccountStateSource = std::function<AccountStatePtr()>;
    static void setCurrentAccountStateSource(CurrentAccountStateSource source);
    static constexpr int progressIntervalMs = 200;

    explicit SyncStatusSummary(QObject *parent = nullptr);
    explicit SyncStatusSummary(FolderMan *folderMan, QObject *parent = nullptr);
    ~SyncStatusSummary() override;

    void classBegin() override;
    void componentComplete() override { }

    double syncProgress() const { return _progress; }
    QUrl syncIcon() const { return _syncIcon; }
    bool syncing() const { return _isSyncing; }
    QString syncStatusString() const { return _syncStatusString; }
    QString syncStatusDetailString() const { return _syncStatusDetailString; }
    qint64 totalFiles() const { return _totalFiles; }
    /// Seam for tests: how long later progress waits to be shown.
    void setProgressInterval(int msec) { _progressTimer.setInterval(msec); }

signals:
    void syncProgressChanged();
    void syncIconChanged();
    void syncingChanged();
    void syncStatusStringChanged();
    void syncStatusDetailStringChanged();
    void totalFilesChanged();

public slots:
    /// Follows the tray's current user and shows the state of its folders.
    void load();

private:
    void setFolderMan(FolderMan *folderMan);
    void setAccountState(const AccountStatePtr &accountState);
    void watchFolderProgress(const QMap<QString, Kiv::Folder *> &folders);
    /// The figures of a progress report the row shows.
    struct ProgressFigures {
        qint64 completedSize = 0;
        qint64 currentFile = 0;
        qint64 completedFiles = 0;
        qint64 totalSize = 0;
        qint64 totalFiles = 0;
        bool trustEta = false;
        quint64 eta = 0;
    };
    void onFolderProgress(const ProgressInfo &progress);
    void progressTimeout();
    void showProgress(const ProgressFigures &figures);
    /// Progress not shown yet is dropped: a state shown after it is newer.
    void dropPendingProgress();
    void onFolderStateChanged(const Folder *folder);
    void onFolderSyncStateChange(Folder *folder);
    void showSyncStatus(SyncResult::Status status);
    void showIdleState();
    void showSignedOut();
    void onAccountStateChanged();

    void setSyncProgress(double value);
    void setSyncIcon(const QUrl &value);
    void setSyncing(bool value);
    void setSyncStatusString(const QString &value);
    void setSyncStatusDetailString(const QString &value);
    void setTotalFiles(qint64 value);

    QPointer<FolderMan> _folderMan;
    AccountStatePtr _accountState;
    std::set<QString> _failedFolderAliases;

    double _progress = 1.0;
    QUrl _syncIcon;
    bool _isSyncing = false;
    bool _signedOutShown = false;
    QString _syncStatusString;
    QString _syncStatusDetailString;
    qint64 _totalFiles = 0;
    QTimer _progressTimer;
    ProgressFigures _pendingProgress;
    bool _hasPendingProgress = false;
};

} // namespace Kiv
