#pragma once

#include "accounts/accountstate.h"
#include "sharing/share.h"
#include "sharing/sharee.h"

#include <QAbstractListModel>
#include <QHash>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QSet>
#include <QVariantList>
#include <QVariantMap>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

// Slots take LinkShare and Folder pointers: their meta-types need the whole classes.
Q_MOC_INCLUDE("folders/folder.h")
Q_MOC_INCLUDE("sharing/linkshare.h")

namespace Kiv {

class Folder;
class FolderMan;
class LinkShare;
class ShareManager;
using LinkSharePtr = QSharedPointer<LinkShare>;

/// The shares of one local item, as rows for the share view of the file-details window, plus a
/// placeholder row offering a new link, the item's internal link and the server's sharing rules.
/// Every change is sent through the share objects; rows change when the server confirmed it. The sync
/// folders are those of its engine's folder manager (QuickManagers), or of the one C++ code hands in
/// (not owned).
class ShareModel
    : public QAbstractListModel
    , public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(Kiv::AccountState *accountState READ accountState WRITE setAccountState NOTIFY accountStateChanged)
    Q_PROPERTY(QString localPath READ localPath WRITE setLocalPath NOTIFY localPathChanged)
    Q_PROPERTY(bool accountConnected READ accountConnected NOTIFY accountConnectedChanged)
    Q_PROPERTY(bool sharingEnabled READ sharingEnabled NOTIFY sharingEnabledChanged)
    Q_PROPERTY(bool publicLinkSharesEnabled READ publicLinkSharesEnabled NOTIFY publicLinkSharesEnabledChanged)
    Q_PROPERTY(bool userGroupSharingEnabled READ userGroupSharingEnabled NOTIFY userGroupSharingEnabledChanged)
    Q_PROPERTY(bool canShare READ canShare NOTIFY sharePermissionsChanged)
    Q_PROPERTY(bool isShareDisabledEncryptedFolder READ isShareDisabledEncryptedFolder NOTIFY
            isShareDisabledEncryptedFolderChanged)
    Q_PROPERTY(bool fetchOngoing READ fetchOngoing NOTIFY fetchOngoingChanged)
    Q_PROPERTY(bool hasInitialShareFetchCompleted READ hasInitialShareFetchCompleted NOTIFY
            hasInitialShareFetchCompletedChanged)
    Q_PROPERTY(bool serverAllowsResharing READ serverAllowsResharing NOTIFY serverAllowsResharingChanged)
    Q_PROPERTY(QVariantList sharees READ sharees NOTIFY shareesChanged)
    Q_PROPERTY(bool displayShareOwner READ displayShareOwner NOTIFY displayShareOwnerChanged)
    Q_PROPERTY(QString shareOwnerDisplayName READ shareOwnerDisplayName NOTIFY shareOwnerDisplayNameChanged)
    Q_PROPERTY(QString shareOwnerAvatar READ shareOwnerAvatar NOTIFY shareOwnerAvatarChanged)
    Q_PROPERTY(bool sharedWithMeExpires READ sharedWithMeExpires NOTIFY sharedWithMeExpiresChanged)
    Q_PROPERTY(QString sharedWithMeRemainingTimeString READ sharedWithMeRemainingTimeString NOTIFY
            sharedWithMeRemainingTimeStringChanged)

public:
    enum Roles {
        ShareRole = Qt::UserRole + 1,
        ShareTypeRole,
        ShareIdRole,
        IconUrlRole,
        AvatarUrlRole,
        LinkRole,
        LinkShareNameRole,
        LinkShareLabelRole,
        NoteEnabledRole,
        NoteRole,
        ExpireDateEnabledRole,
        ExpireDateEnforcedRole,
        ExpireDateRole,
        EnforcedMaximumExpireDateRole,
        PasswordProtectEnabledRole,
        PasswordRole,
        PasswordEnforcedRole,
        EditingAllowedRole,
        CurrentPermissionModeRole,
        SharedItemTypeRole,
        SharedItemIsFolderRole,
        SharedItemIsEncryptedRole,
        IsSharePermissionsChangeInProgress,
        HideDownloadEnabledRole,
        IsHideDownloadEnabledChangeInProgress,
        ResharingAllowedRole,
        /// Of a user share of an encrypted folder: the sharee's certificate fingerprint this
        /// account pinned, for the two users to compare; empty otherwise.
        CertificateFingerprintRole,
    };
    Q_ENUM(Roles)

    enum ShareType {
        ShareTypeUser = Share::TypeUser,
        ShareTypeGroup = Share::TypeGroup,
        ShareTypeLink = Share::TypeLink,
        ShareTypeEmail = Share::TypeEmail,
        ShareTypeRemote = Share::TypeRemote,
        ShareTypeTeam = Share::TypeTeam,
        ShareTypeRoom = Share::TypeRoom,
        ShareTypePlaceholderLink = Share::TypePlaceholderLink,
        ShareTypeInternalLink = Share::TypeInternalLink,
        ShareTypeSecureFileDropPlaceholderLink = Share::TypeSecureFileDropPlaceholderLink,
    };
    Q_ENUM(ShareType)

    enum class SharedItemType {
        SharedItemTypeUndefined = -1,
        SharedItemTypeFile = 0,
        SharedItemTypeFolder = 1,
        SharedItemTypeEncryptedFile = 2,
        SharedItemTypeEncryptedFolder = 3,
        SharedItemTypeEncryptedTopLevelFolder = 4,
    };
    Q_ENUM(SharedItemType)

    enum class SharePermissionsMode {
        ModeViewOnly = 0,
        ModeUploadAndEditing = 1,
        ModeFileDropOnly = 2,
    };
    Q_ENUM(SharePermissionsMode)

    /// The PROPFIND of the item gives up after this long.
    static constexpr int propfindTimeout = 10000;

    static inline const QString placeholderLinkShareId = QStringLiteral("__placeholderLinkShareId__");
    static inline const QString internalLinkShareId = QStringLiteral("__internalLinkShareId__");
    static inline const QString secureFileDropPlaceholderLinkShareId = QStringLiteral(
        "__secureFileDropPlaceholderLinkShareId__");

    explicit ShareModel(QObject *parent = nullptr);
    explicit ShareModel(FolderMan *folderMan, QObject *parent = nullptr);
    ~ShareModel() override;

    void classBegin() override;
    void componentComplete() override { }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    AccountState *accountState() const;
    QString localPath() const { return _localPath; }
    bool accountConnected() const;
    bool validCapabilities() const;
    bool sharingEnabled() const;
    bool publicLinkSharesEnabled() const;
    bool userGroupSharingEnabled() const;
    bool canShare() const;
    bool isShareDisabledEncryptedFolder() const { return _isShareDisabledEncryptedFolder; }
    bool fetchOngoing() const { return _fetchOngoing; }
    bool hasInitialShareFetchCompleted() const { return _hasInitialShareFetchCompleted; }
    bool serverAllowsResharing() const;
    QVariantList sharees() const;
    bool displayShareOwner() const { return _displayShareOwner; }
    QString shareOwnerDisplayName() const { return _shareOwnerDisplayName; }
    QString shareOwnerAvatar() const { return _shareOwnerAvatar; }
    bool sharedWithMeExpires() const { return _sharedWithMeExpires; }
    QString sharedWithMeRemainingTimeString() const { return _sharedWithMeRemainingTimeString; }

    /// What the model found for the item while loading.
    QString sharePath() const { return _sharePath; }
    int maxSharingPermissions() const { return _maxSharingPermissions; }
    QString privateLinkUrl() const { return _privateLinkUrl; }
    SharedItemType sharedItemType() const { return _sharedItemType; }

    /// A new random share password of 24 to 28 characters holding a digit, an upper-case and a
    /// lower-case letter and a special character; empty when the system's random source failed.
    Q_INVOKABLE QString generatePassword() const;

signals:
    void accountStateChanged();
    void localPathChanged();
    void accountConnectedChanged();
    void sharingEnabledChanged();
    void publicLinkSharesEnabledChanged();
    void userGroupSharingEnabledChanged();
    void sharePermissionsChanged();
    void isShareDisabledEncryptedFolderChanged();
    void fetchOngoingChanged();
    void hasInitialShareFetchCompletedChanged();
    void serverAllowsResharingChanged();
    void shareesChanged();
    void displayShareOwnerChanged();
    void shareOwnerDisplayNameChanged();
    void shareOwnerAvatarChanged();
    void sharedWithMeExpiresChanged();
    void sharedWithMeRemainingTimeStringChanged();

    void internalLinkReady();
    void serverError(int code, const QString &message);
    void passwordSetError(const QString &shareId, int code, const QString &message);
    void requestPasswordForLinkShare();
    void requestPasswordForEmailSharee(const Kiv::ShareePtr &sharee);
    void sharesChanged();

public slots:
    void setAccountState(Kiv::AccountState *accountState);
    void setLocalPath(const QString &localPath);

    void slotAddShare(const Kiv::SharePtr &share);
    void slotRemoveShareWithId(const QString &shareId);
    void handlePlaceholderLinkShare();
    void handleLinkShare();
    void handleSecureFileDropLinkShare();

    void createNewLinkShare();
    void createNewLinkShareWithPassword(const QString &password);
    void createNewUserGroupShare(const Kiv::ShareePtr &sharee);
    void createNewUserGroupShareFromQml(const QVariant &sharee);
    void createNewUserGroupShareWithPassword(const Kiv::ShareePtr &sharee, const QString &password);
    void createNewUserGroupShareWithPasswordFromQml(const QVariant &sharee, const QString &password);
    void deleteShare(const Kiv::SharePtr &share);
    void deleteShareFromQml(const QVariant &share);
    void toggleHideDownloadFromQml(const QVariant &share, bool enable);
    void toggleShareAllowEditing(const Kiv::SharePtr &share, bool enable);
    void toggleShareAllowEditingFromQml(const QVariant &share, bool enable);
    void toggleShareAllowResharing(const Kiv::SharePtr &share, bool enable);
    void toggleShareAllowResharingFromQml(const QVariant &share, bool enable);
    void toggleSharePasswordProtect(const Kiv::SharePtr &share, bool enable);
    void toggleSharePasswordProtectFromQml(const QVariant &share, bool enable);
    void toggleShareExpirationDate(const Kiv::SharePtr &share, bool enable);
    void toggleShareExpirationDateFromQml(const QVariant &share, bool enable);
    void changePermissionModeFromQml(const QVariant &share, Kiv::ShareModel::SharePermissionsMode permissionMode);
    void setLinkShareLabel(const Kiv::LinkSharePtr &linkShare, const QString &label);
    void setLinkShareLabelFromQml(const QVariant &linkShare, const QString &label);
    void setShareExpireDate(const Kiv::SharePtr &share, qlonglong milliseconds);
    void setShareExpireDateFromQml(const QVariant &share, const QVariant &milliseconds);
    void setSharePassword(const Kiv::SharePtr &share, const QString &password);
    void setSharePasswordFromQml(const QVariant &share, const QString &password);
    void setShareNote(const Kiv::SharePtr &share, const QString &note);
    void setShareNoteFromQml(const QVariant &share, const QString &note);

private slots:
    void resetData();
    void updateData();
    void initShareManager();
    void setupInternalLinkShare();
    void slotPropfindReceived(const QVariantMap &result);
    void slotSharesFetched(const QList<Kiv::SharePtr> &shares);
    void slotSharedWithMeFetched(const QList<Kiv::SharePtr> &shares);

    void setSharePermissionChangeInProgress(const QString &shareId, bool isInProgress);
    void setHideDownloadEnabledChangeInProgress(const QString &shareId, bool isInProgress);
    void slotDeleteE2EeShare(const Kiv::SharePtr &share);
    void slotAddSharee(const Kiv::ShareePtr &sharee);
    void slotRemoveSharee(const Kiv::ShareePtr &sharee);
    void slotSharePermissionsSet(const QString &shareId);
    void slotSharePasswordSet(const QString &shareId);
    void slotShareNoteSet(const QString &shareId);
    void slotHideDownloadSet(const QString &shareId);
    void slotShareNameSet(const QString &shareId);
    void slotShareLabelSet(const QString &shareId);
    void slotShareExpireDateSet(const QString &shareId);

private:
    QString displayStringForShare(const SharePtr &share, bool showShareWith) const;
    QString iconUrlForShare(const SharePtr &share) const;
    QString avatarUrlForShare(const SharePtr &share) const;
    bool expireDateEnforcedForShare(const SharePtr &share) const;
    qint64 enforcedMaxExpireDateForShare(const SharePtr &share) const;
    bool isEncryptedItem() const;
    bool isSecureFileDropSupportedFolder() const;
    SharePtr makeSpecialShare(const QString &id, Share::ShareType type) const;
    void rebuildDuplicateNameGroups();
    void emitRowChanged(const QString &shareId, const QList<int> &roles);
    void connectShareSignals(const SharePtr &share);
    void setHasInitialShareFetchCompleted(bool completed);
    void setFetchOngoing(bool ongoing);

    QPointer<FolderMan> _folderMan;
    QPointer<AccountState> _accountState;
    QString _localPath;
    QPointer<Folder> _synchronizationFolder;
    QString _sharePath;
    int _maxSharingPermissions = 0;
    QString _privateLinkUrl;
    SharedItemType _sharedItemType = SharedItemType::SharedItemTypeUndefined;
    bool _fetchOngoing = false;
    bool _hasInitialShareFetchCompleted = false;
    bool _isShareDisabledEncryptedFolder = false;
    bool _sharePermissionChangeInProgress = false;
    bool _hideDownloadEnabledChangeInProgress = false;
    bool _displayShareOwner = false;
    QString _shareOwnerDisplayName;
    QString _shareOwnerAvatar;
    bool _sharedWithMeExpires = false;
    QString _sharedWithMeRemainingTimeString;
    SharePtr _placeholderLinkShare;
    SharePtr _internalLinkShare;
    SharePtr _secureFileDropPlaceholderLinkShare;
    QSharedPointer<ShareManager> _manager;
    QList<SharePtr> _shares;
    QHash<QString, QPersistentModelIndex> _shareIdIndex;
    QHash<QString, QString> _recentlySetPasswords;
    QList<ShareePtr> _sharees;
    // Keyed by share object, so membership follows a share when its row moves.
    QHash<const Share *, QSharedPointer<QSet<const Share *>>> _duplicateNameGroups;
};

} // namespace Kiv
