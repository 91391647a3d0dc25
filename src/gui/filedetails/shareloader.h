#pragma once

#include "sharing/share.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

namespace Kiv {

class AccountState;
class Folder;
class FolderMan;
class PropfindJob;
class ShareManager;

/// What the sync folder's journal and the server tell about one local item for its share view: its path
/// on the server, the sharing permissions, the kind of item, its internal link, the shares of it this
/// user owns and those shared with this user. Owned by the share model; reset() forgets the item and
/// drops the answers still due for it.
class ShareLoader : public QObject {
    Q_OBJECT

public:
    enum class ItemType {
        Undefined = -1,
        File = 0,
        Folder = 1,
        EncryptedFile = 2,
        EncryptedFolder = 3,
        EncryptedTopLevelFolder = 4,
    };

    /// The PROPFIND of the item gives up after this long.
    static constexpr int propfindTimeout = 10000;

    explicit ShareLoader(QObject *parent = nullptr);
    ~ShareLoader() override;

    /// The sync folders the item is looked up in (not owned).
    void setFolderMan(FolderMan *folderMan);
    FolderMan *folderMan() const;

    /// The item's type and whether sharing it is disabled stay until a load finds them again.
    void reset();
    /// Resets, reads what the journal of the item's sync folder knows of it, then asks the server for its
    /// properties and shares. False, with nothing asked, when the account, the server's sharing API or the
    /// item's sync folder is missing.
    bool load(AccountState *accountState, const QString &localPath);

    AccountState *accountState() const;
    /// The sync folder holding the item; null until a load found one.
    Folder *folder() const;
    QString sharePath() const { return _sharePath; }
    int maxSharingPermissions() const { return _maxSharingPermissions; }
    QString privateLinkUrl() const { return _privateLinkUrl; }
    ItemType itemType() const { return _itemType; }
    bool isEncryptedItem() const;
    bool isSecureFileDropSupportedFolder() const;
    bool isShareDisabledEncryptedFolder() const { return _isShareDisabledEncryptedFolder; }
    bool fetchOngoing() const { return _fetchOngoing; }
    bool hasInitialShareFetchCompleted() const { return _hasInitialShareFetchCompleted; }
    /// Made once the item may be shared; null before.
    ShareManager *shareManager() const { return _manager.get(); }

    /// Of a share of the item with this user by someone else.
    bool displayShareOwner() const { return _displayShareOwner; }
    QString shareOwnerDisplayName() const { return _shareOwnerDisplayName; }
    QString shareOwnerAvatar() const { return _shareOwnerAvatar; }
    bool sharedWithMeExpires() const { return _sharedWithMeExpires; }
    QString sharedWithMeRemainingTimeString() const { return _sharedWithMeRemainingTimeString; }

signals:
    void sharePermissionsChanged();
    void isShareDisabledEncryptedFolderChanged();
    void fetchOngoingChanged();
    void hasInitialShareFetchCompletedChanged();
    void displayShareOwnerChanged();
    void shareOwnerDisplayNameChanged();
    void shareOwnerAvatarChanged();
    void sharedWithMeExpiresChanged();
    void sharedWithMeRemainingTimeStringChanged();

    /// The item's properties came; privateLinkUrl() holds its link if the server gave one.
    void itemPropertiesReceived();
    /// The item's shares this user owns, as the server listed them.
    void sharesFetched(const QList<Kiv::SharePtr> &shares);
    void linkShareCreated(const Kiv::SharePtr &share);
    void linkShareRequiresPassword();
    void serverError(int code, const QString &message);

private:
    void readJournal(const QString &relativePath);
    void requestItemProperties();
    void itemPropertiesFetched(const QVariantMap &result);
    void initShareManager();
    void ownSharesFetched(const QList<SharePtr> &shares);
    void sharedWithMeFetched(const QList<SharePtr> &shares);
    void setFetchOngoing(bool ongoing);
    void setHasInitialShareFetchCompleted(bool completed);

    QPointer<FolderMan> _folderMan;
    QPointer<AccountState> _accountState;
    QPointer<Folder> _folder;
    QPointer<PropfindJob> _propfind;
    QString _sharePath;
    int _maxSharingPermissions = 0;
    QString _privateLinkUrl;
    ItemType _itemType = ItemType::Undefined;
    bool _isShareDisabledEncryptedFolder = false;
    bool _fetchOngoing = false;
    bool _hasInitialShareFetchCompleted = false;
    std::unique_ptr<ShareManager> _manager;
    bool _displayShareOwner = false;
    QString _shareOwnerDisplayName;
    QString _shareOwnerAvatar;
    bool _sharedWithMeExpires = false;
    QString _sharedWithMeRemainingTimeString;
};

} // namespace Kiv
