#pragma once

#include "accounts/accountstate.h"
#include "activitydata.h"

#include <QAbstractListModel>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QLoggingCategory>
#include <QQmlParserStatus>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <algorithm>
#include <memory>

// The dialog requests carry a Folder pointer: its meta-type needs the whole class.
Q_MOC_INCLUDE("folders/folder.h")

class QJsonDocument;

Q_DECLARE_LOGGING_CATEGORY(lcActivity)

namespace Kiv {

class AccountManager;
class DateTimeProvider;
class Folder;
class FolderMan;

/// The activity list of one account in the tray window. It pages through the server's activity
/// stream itself (one request at a time, 50 per page, at most 100 activities); the tray user adds
/// notifications, sync results and errors. Rows stay in insertion order: a sorting proxy orders them.
/// Successful sync results are listed in batches, at most once per batch interval, and only the
/// latest of them are kept: one row counts the older ones.
///
/// Requests are not sent from here: actions that need the server come out as sendNotificationRequest.
class ActivityListModel
    : public QAbstractListModel
    , public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(quint32 maxActionButtons READ maxActionButtons CONSTANT)
    Q_PROPERTY(Kiv::AccountState *accountState READ accountState WRITE setAccountState NOTIFY accountStateChanged)
    Q_PROPERTY(bool hasSyncConflicts READ hasSyncConflicts NOTIFY hasSyncConflictsChanged)
    Q_PROPERTY(Kiv::ActivityList allConflicts READ allConflicts NOTIFY allConflictsChanged)

public:
    enum DataRole {
        IconRole = Qt::UserRole + 1,
        AccountRole,
        ObjectTypeRole,
        ObjectIdRole,
        ObjectNameRole,
        ActionsLinksRole,
        ActionsLinksContextMenuRole,
        ActionsLinksForActionButtonsRole,
        ActionTextRole,
        ActionTextColorRole,
        ActionRole,
        MessageRole,
        DisplayPathRole,
        PathRole,
        OpenablePathRole,
        DisplayLocationRole,
        LinkRole,
        PointInTimeRole,
        AccountConnectedRole,
        DisplayActions,
        ShowFileDetailsRole,
        ShareableRole,
        DismissableRole,
        IsCurrentUserFileActivityRole,
        ThumbnailRole,
        ConfabNotificationConversationTokenRole,
        ConfabNotificationMessageIdRole,
        ConfabNotificationMessageSentRole,
        ConfabNotificationUserAvatarRole,
        ActivityIndexRole,
        ActivityRole,
        /// The row's two lines of text, by its kind.
        TitleRole,
        DetailTextRole,
        /// A chat notification that can still be answered from the tray.
        CanReplyRole,
    };
    Q_ENUM(DataRole)

    enum ErrorType {
        SyncError = 0,
        NetworkError = 1,
    };
    Q_ENUM(ErrorType)

    static constexpr quint32 maxActionButtonsValue = 3;
    static constexpr int pageSize = 50;
    static constexpr int maxIngestedActivities = 100;
    static constexpr int maxActivityAgeDays = 30;
    /// A network error is listed only after the account has been disconnected this long.
    static constexpr qint64 defaultNetworkErrorDelayMs = 180000;
    /// How often the relative times of the rows ("5 minutes ago") are told to move on.
    static constexpr int timeRefreshIntervalMs = 60000;
    /// Successful sync results listed; older ones are counted in the row of id olderSyncFileItemsId.
    static constexpr int defaultMaxSyncFileItemRows = 300;
    static constexpr qint64 olderSyncFileItemsId = -3;
    /// Successful sync results that arrive within this time of a listed one wait and are listed together.
    static constexpr int syncFileItemBatchIntervalMs = 250;

    /// As QML makes it: the managers are its engine's (QuickManagers), from classBegin on.
    explicit ActivityListModel(QObject *parent = nullptr);
    /// The list of accountState; the managers are not owned.
    ActivityListModel(AccountState *accountState, FolderMan *folderMan, AccountManager *accountManager,
        QObject *parent = nullptr);
    ~ActivityListModel() override;

    void classBegin() override;
    void componentComplete() override { }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    bool canFetchMore(const QModelIndex &parent) const override;
    QHash<int, QByteArray> roleNames() const override;

    quint32 maxActionButtons() const { return maxActionButtonsValue; }
    AccountState *accountState() const { return _accountState; }
    FolderMan *folderMan() const;
    bool currentlyFetching() const { return _currentlyFetching; }
    bool doneFetching() const { return _doneFetching; }
    bool hideOldActivities() const { return _hideOldActivities; }
    bool displayActions() const { return _displayActions; }
    /// Whether the window listing the rows is open; a closed one pages in nothing (canFetchMore).
    /// The tray sets it from its window.
    bool windowOpen() const { return _windowOpen; }
    qint64 currentItem() const { return _currentItem; }
    bool hasSyncConflicts() const { return _hasSyncConflicts; }
    ActivityList allConflicts() const { return _conflicts; }
    /// Entries accepted by addErrorToActivityList, newest first.
    ActivityList errorsList() const { return _syncErrors; }
    /// The server activities ingested so far, in arrival order.
    ActivityList ingestedActivities() const { return _ingestedActivities; }
    /// The rows, in insertion order.
    const ActivityList &activityList() const { return _rows; }

    /// Seam for tests: how long the account must have been disconnected before a network error is
    /// listed (180000 ms). A negative value lists it as soon as the account is disconnected.
    void setNetworkErrorDelay(qint64 msec) { _networkErrorDelayMs = msec; }
    /// Seams for tests: the clock of the relative times and how often they are refreshed.
    void setDateTimeProvider(std::unique_ptr<DateTimeProvider> provider);
    void setTimeRefreshInterval(int msec) { _timeRefreshTimer.setInterval(msec); }
    /// Seams for tests: how many successful sync results are listed and how long a batch gathers.
    void setMaxSyncFileItemRows(int rows) { _maxSyncFileItemRows = std::max(1, rows); }
    void setSyncFileItemBatchInterval(int msec) { _syncFileItemBatchTimer.setInterval(msec); }
    /// Lists the sync results that wait for the next batch now.
    void flushPendingSyncFileItems();
    /// How many successful sync results are counted in the summing-up row rather than listed.
    int olderSyncFileItems() const { return _olderSyncFileItems; }

signals:
    void accountStateChanged();
    void hasSyncConflictsChanged();
    /// Declared for QML bindings; readers fetch allConflicts when they need it.
    void allConflictsChanged();
    void activityJobStatusCode(int statusCode);
    /// The tray user sends `verb` to `link` for the account named `accountName`, then handles `row`.
    void sendNotificationRequest(const QString &accountName, const QString &link, const QByteArray &verb, int row);
    void interactiveActivityReceived();
    void showSettingsDialog();
    /// A row asks for a window; the model opens none (TrayDialogs does). Paths are absolute.
    void conflictDialogRequested(Kiv::Folder *folder, const QString &conflictedPath, const QString &basePath);
    void invalidFilenameDialogRequested(const Kiv::AccountPtr &account, Kiv::Folder *folder, const QString &filePath,
        bool refusedByServer);
    /// acceptedName is what the folder is told once the clash is renamed away.
    void caseClashDialogRequested(const Kiv::AccountPtr &account, Kiv::Folder *folder, const QString &conflictedPath,
        const QString &conflictTaggedPath, const QString &acceptedName);
    /// A row asks for a file (a file URL) or a web page (http or https) to be opened; the model opens none.
    void openUrlRequested(const QUrl &url);

public slots:
    void fetchMore(const QModelIndex &parent) override;
    void slotRefreshActivity();
    void slotRefreshActivityInitial();
    void slotRemoveAccount();
    void slotTriggerDefaultAction(int activityIndex);
    void slotTriggerAction(int activityIndex, int actionIndex);
    void slotTriggerDismiss(int activityIndex);
    void addNotificationToActivityList(const Kiv::Activity &activity);
    void addErrorToActivityList(const Kiv::Activity &activity, Kiv::ActivityListModel::ErrorType type);
    void addSyncFileItemToActivityList(const Kiv::Activity &activity);
    void removeActivityFromActivityList(int row);
    void removeActivityFromActivityList(const Kiv::Activity &activity);
    void removeOutdatedNotifications(const Kiv::ActivityList &receivedNotifications);
    void setAccountState(Kiv::AccountState *state);
    void setReplyMessageSent(int activityIndex, const QString &message);
    void setCurrentItem(qint64 currentItem);
    void setWindowOpen(bool open);

protected slots:
    void activitiesReceived(const QJsonDocument &json, int statusCode);
    void setAndRefreshCurrentlyFetching(bool value);
    void setDoneFetching(bool value);
    void setHideOldActivities(bool value);
    void setDisplayActions(bool value);
    virtual void startFetchJob();

private slots:
    void addEntriesToActivityList(const Kiv::ActivityList &activityList);
    void accountStateHasChanged();
    void ingestActivities(const QJsonArray &activities);
    void appendMoreActivitiesAvailableEntry();
    void insertOrRemoveDummyFetchingActivity();
    void triggerCaseClashAction(const Kiv::Activity &activity);
    void refreshTimes();

private:
    /// openUrlRequested for a web page; anything else is refused.
    void requestBrowser(const QUrl &url);
    bool canFetchFromServer() const;
    void updateHasSyncConflicts();
    bool isValidActivityIndex(int activityIndex) const;
    QString displayPath(const Activity &activity, const AccountPtr &account) const;
    QString localPath(const Activity &activity, const AccountPtr &account) const;
    QVariant iconFor(const Activity &activity) const;
    QVariantList contextMenuLinks(const Activity &activity) const;
    QVariantList actionButtonLinks(const Activity &activity) const;
    QVariant thumbnail(const Activity &activity, const AccountPtr &account) const;
    void syncFileItemBatchTimeout();
    /// Drops listed or waiting successful sync results beyond the bound, counting them.
    void trimSyncFileItems(ActivityList &batch);
    /// Once the results of a sync are listed: the rows' own texts copied, away from the run's memory.
    void compactSyncFileItems();
    void updateOlderSyncFileItemsRow();
    /// Removes the rows at the given ascending indexes, one removal per contiguous run.
    void removeRowsAt(const QList<int> &rows);
    void requestConflictDialog(const Activity &activity);
    void requestInvalidFilenameDialog(const Activity &activity);
    void init();
    Folder *folderForAlias(const QString &alias) const;
    QStringList localFilesFor(const QString &serverPath, const AccountPtr &account) const;

    QPointer<FolderMan> _folderMan;
    QPointer<AccountManager> _accountManager;

    Activity _dummyFetchingActivity;
    ActivityList _ingestedActivities;
    ActivityList _syncErrors;
    ActivityList _conflicts;
    ActivityList _rows;
    QSet<qint64> _ingestedIds;
    QSet<qint64> _presentedNotificationIds;
    bool _displayActions = true;
    qint64 _currentItem = 0;
    bool _showMoreActivitiesEntry = false;
    QPointer<AccountState> _accountState;
    bool _currentlyFetching = false;
    bool _doneFetching = false;
    bool _hideOldActivities = true;
    bool _windowOpen = false;
    bool _hasSyncConflicts = false;
    bool _wasConnected = false;
    // Set between the announcement and the end of a row change.
    bool _changingRows = false;
    QElapsedTimer _disconnectedTimer;
    qint64 _networkErrorDelayMs = defaultNetworkErrorDelayMs;
    std::unique_ptr<DateTimeProvider> _dateTimeProvider;
    QTimer _timeRefreshTimer;
    ActivityList _pendingSyncFileItems;
    QTimer _syncFileItemBatchTimer;
    int _maxSyncFileItemRows = defaultMaxSyncFileItemRows;
    int _olderSyncFileItems = 0;
    int _olderSyncFileItemsShown = 0;
    QDateTime _latestUnlistedDateTime;
};

} // namespace Kiv

Q_DECLARE_METATYPE(Kiv::ActivityListModel *)
