#pragma once

#include <QAbstractItemModel>
#include <QElapsedTimer>
#include <QFileIconProvider>
#include <QHash>
#include <QList>
#include <QLoggingCategory>
#include <QMap>
#include <QMetaType>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <set>

class QNetworkReply;

namespace Kiv {

/// Shared with the account page, which logs its folder actions here too.
Q_DECLARE_LOGGING_CATEGORY(lcFolderStatus)

class AccountState;
class Folder;
class FolderMan;
class LsColJob;
class ProgressInfo;
class SyncJournalDb;

/// The tree of one account's sync folders on the account page: a row per sync folder (sorted by
/// remote path), below it the server's sub-folders, listed lazily and check-boxed for selective
/// sync, a label row while a listing takes long or after it failed, and a last row for the
/// add-folder button.
///
/// Every index carries the record of its parent item as internal pointer (top-level rows carry
/// null). Records are never moved: the whole tree is rebuilt by setAccountState, which also
/// invalidates the persistent indexes held by running listings, so their late results are dropped.
class FolderStatusModel : public QAbstractItemModel {
    Q_OBJECT

public:
    enum ItemKind {
        SyncFolderItem = 0,
        SubFolderItem = 1,
        AddFolderItem = 2,
        LabelItem = 3,
    };
    Q_ENUM(ItemKind)

    /// What the delegate paints and the view and the account page read of a folder row.
    enum FolderRole {
        FolderAliasRole = Qt::UserRole + 100,
        FolderTitleRole,
        LocalPathRole,
        RemotePathRole,
        ConflictMessagesRole,
        ErrorMessagesRole,
        InfoMessagesRole,
        SyncPausedRole,
        StatusIconRole,
        AccountConnectedRole,
        OverallPercentRole,
        OverallProgressTextRole,
        ItemProgressTextRole,
        AddButtonRole,
        SyncModeTextRole,
    };
    Q_ENUM(FolderRole)

    /// Sub-folder rows answer this role with the server's file id.
    static constexpr int FileIdRole = Qt::UserRole + 1;
    /// A listing running longer than this gets its "Fetching folder list" label row.
    static constexpr int fetchingLabelDelayMs = 1000;
    static constexpr int listingTimeoutMs = 60000;

    struct SubFolderInfo {
        struct Progress {
            bool isNull() const { return _itemText.isEmpty() && _overallText.isEmpty() && _warningCount == 0; }
            QString _itemText;
            QString _overallText;
            int _warningCount = 0;
            int _overallPercent = 0;
        };

        bool hasLabel() const { return _hasFetchError || _showsFetchingLabel; }

        Folder *_folder = nullptr;
        QString _name;
        /// Relative to the folder's remote root; "/" for a folder row; sub-folders end in "/".
        QString _path;
        QString _mangledPath;
        QList<int> _rowPath;
        QList<SubFolderInfo> _subs;
        qint64 _size = 0;
        bool _isMounted = false;
        bool _isEncrypted = false;
        bool _isFetched = false;
        QPointer<LsColJob> _fetchingJob;
        bool _hasFetchError = false;
        QString _fetchErrorText;
        bool _showsFetchingLabel = false;
        bool _isUndecided = false;
        QByteArray _fileId;
        int _checkState = Qt::Checked;
        bool _cannotDecrypt = false;
        Progress _progress;
    };

    /// Shows the folders of folderMan (not owned).
    explicit FolderStatusModel(FolderMan *folderMan, QObject *parent = nullptr);
    ~FolderStatusModel() override;

    FolderMan *folderMan() const;

    void setAccountState(const AccountState *accountState);
    /// Progress reports are taken only while the view shows them (the account page sets it).
    void setProgressShown(bool shown) { _progressShown = shown; }

    ItemKind itemKind(const QModelIndex &index) const;
    /// The record behind the index, writable; null for a label, the add row or an index out of range.
    /// Valid until the next change of its parent's children or the next rebuild.
    SubFolderInfo *infoForIndex(const QModelIndex &index) const;
    /// The item at a folder-relative path ("a/b", no leading "/"); "" is the folder row.
    QModelIndex indexForPath(Folder *folder, const QString &path) const;
    void reloadSubFolders(const QModelIndex &index);
    bool hasEncryptedAncestor(const QModelIndex &index) const;
    bool isDirty() const { return _dirty; }

    /// The black list the record's subtree stands for; unlisted parts keep their old entries.
    QStringList createBlackList(const SubFolderInfo &root, const QStringList &oldBlackList) const;

    QModelIndex index(int row, int column = 0, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex &parent = QModelIndex()) const override;
    bool canFetchMore(const QModelIndex &parent) const override;
    void fetchMore(const QModelIndex &parent) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;

signals:
    void dirtyChanged();
    void suggestExpand(const QModelIndex &index);

public slots:
    void slotUpdateFolderState(Kiv::Folder *folder);
    void slotApplySelectiveSync();
    void resetFolders();
    void slotSyncAllPendingBigFolders();
    void slotSyncNoPendingBigFolders();
    void e2eInitializationFinished(bool isNewMnemonicGenerated);

private slots:
    void slotFolderSyncStateChange(Kiv::Folder *folder);
    void slotFolderScheduleQueueChanged();
    void slotShowFetchProgress();

private:
    // data() by kind of row, and by role group of a sync folder row.
    QVariant addFolderItemData(int role) const;
    QVariant labelItemData(const QModelIndex &index, int role) const;
    QVariant subFolderData(const QModelIndex &index, const SubFolderInfo &info, int role) const;
    QIcon subFolderIcon(const QModelIndex &index, const SubFolderInfo &info) const;
    QVariant syncFolderData(const QModelIndex &index, const SubFolderInfo &info, int role) const;
    QString syncModeText(const Folder &folder) const;
    static QStringList conflictMessages(const Folder &folder, bool accountConnected);
    static QStringList errorMessages(const Folder &folder);
    static QStringList infoMessages(const Folder &folder);
    QString syncFolderAccessibleDescription(const QModelIndex &index, const SubFolderInfo &info) const;
    static QString syncFolderToolTip(const SubFolderInfo &info, bool accountConnected);
    static QIcon syncFolderStatusIcon(const Folder &folder, bool accountConnected);

    /// Forgets the record's children (and its running listing) so that it can be listed again.
    void clearSubs(SubFolderInfo *info, const QModelIndex &index);
    /// What one listing of a record's children gathers as its entries arrive, by href.
    struct Listing {
        QPersistentModelIndex parent;
        QHash<QString, bool> mounted;
        QHash<QString, bool> encrypted;
        void gather(const QString &href, const QMap<QString, QString> &properties);
    };
    void updateDirectories(const LsColJob *job, const Listing &listing, const QStringList &list);
    /// The record of one listed sub-folder of parentInfo; its row path and check state are the caller's.
    SubFolderInfo listedSubFolder(const SubFolderInfo &parentInfo, const LsColJob &job, const Listing &listing,
        const QString &path, const QString &relativePath) const;
    static Qt::CheckState listedCheckState(Qt::CheckState parentState, const QStringList &blackList,
        const QString &relativePath);
    /// Drops the undecided folders the listing no longer showed from the journal's list.
    void forgetVanishedUndecided(SyncJournalDb *journal, const QStringList &undecidedList,
        const std::set<QString> &vanished);
    void listingFailed(LsColJob *job, const QPersistentModelIndex &parent, QNetworkReply *reply);
    void newBigFolder(Folder *folder);
    void setProgress(Folder *folder, const ProgressInfo &progress);
    /// The row of the folder's record in _folders, or -1.
    int folderRow(const Folder *folder) const;
    void emitDataChangedForFolder(int row, const QList<int> &roles = {});
    void computeProgress(const ProgressInfo &progress, SubFolderInfo::Progress *pi);
    void setCheckStateOfChildren(const QModelIndex &index, int state);

    QPointer<FolderMan> _folderMan;
    QList<SubFolderInfo> _folders;
    const AccountState *_accountState = nullptr;
    bool _progressShown = false;
    bool _dirty = false;
    bool _etaShown = false;
    QMap<QPersistentModelIndex, QElapsedTimer> _fetchingItems;
    QFileIconProvider _iconProvider;
};

} // namespace Kiv

Q_DECLARE_METATYPE(Kiv::FolderStatusModel::SubFolderInfo *)
