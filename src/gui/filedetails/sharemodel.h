/*
 * Presents the shares of one file or folder to a view as a flat list, and takes the user's edits
 * back through slots. The account state and the local path choose the item. State read from the
 * server is kept in the loader, and many getters here just pass it on, while the model holds the
 * row list itself. Rows are addressed by share id rather than by number: a handler for a finished
 * change gets the id, and the persistent index stored for that id leads to the row whose roles
 * have to be announced as changed.
 */
#pragma once

#include "accounts/accountstate.h"
#include "shareloader.h"
#include "sharing/share.h"
#include "sharing/sharee.h"

#include <QAbstractListModel>
#include <QHash>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QSet>
#include <QVariantList>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

#include <memory>

// Slots take LinkShare pointers: their meta-type needs the whole class.
Q_MOC_INCLUDE("sharing/linkshare.h")

namespace Kiv {

// Forward declarations are enough for pointers and for the alias below. ShareLoader is included in
// full instead, because the inline getters call into it.
class FolderMan;
class LinkShare;
class ShareEditor;
using LinkSharePtr = QSharedPointer<LinkShare>;

/// The shares of one local item, as rows for the share view of the file-details window, plus a
/// placeholder row offering a new link, the item's internal link and the server's sharing rules.
/// Its ShareLoader finds the item and its shares, its ShareEditor sends every change; rows change when
/// the server confirmed it. The sync folders are those of its engine's folder manager (QuickManagers),
/// or of the one C++ code hands in (not owned).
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
    // Numbering runs on from Qt::UserRole + 1, so ShareRole is 257, ShareTypeRole 258 and so on. A
    // role inserted in the middle shifts the later numbers; code should use the enumerators, never
    // the plain values.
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
        // The values are those of Share, so a share's type converts with a plain cast and no
        // lookup table. A type added to Share needs an entry here before QML can name it.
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
        // Has to match ShareLoader::ItemType value for value, because sharedItemType() casts
        // through int without a check. An item type missing here would reach QML as a number
        // without a name.
        SharedItemTypeUndefined = int(ShareLoader::ItemType::Undefined),
        SharedItemTypeFile = int(ShareLoader::ItemType::File),
        SharedItemTypeFolder = int(ShareLoader::ItemType::Folder),
        SharedItemTypeEncryptedFile = int(ShareLoader::ItemType::EncryptedFile),
        SharedItemTypeEncryptedFolder = int(ShareLoader::ItemType::EncryptedFolder),
        SharedItemTypeEncryptedTopLevelFolder = int(ShareLoader::ItemType::EncryptedTopLevelFolder),
    };
    Q_ENUM(SharedItemType)

    enum class SharePermissionsMode {
        // Three exclusive choices, not bits to combine: 1 | 2 gives 3, which names no mode.
        ModeViewOnly = 0,
        ModeUploadAndEditing = 1,
        ModeFileDropOnly = 2,
    };
    // QML by default also exposes the values of a scoped enum directly on the type, as in
    // ShareModel.ModeViewOnly, so the long prefixes keep names of different enums from clashing
    // there.
    Q_ENUM(SharePermissionsMode)

    static inline const QString placeholderLinkShareId = QStringLiteral("__placeholderLinkShareId__");
    // Rows are looked up by share id, so entries that stand for no share on the server need an id
    // too. These fixed strings fill that place and must stay distinct from each other and from the
    // ids the server gives out.
    static inline const QString internalLinkShareId = QStringLiteral("__internalLinkShareId__");
    static inline const QString secureFileDropPlaceholderLinkShareId = QStringLiteral(
        "__secureFileDropPlaceholderLinkShareId__");

    explicit ShareModel(QObject *parent = nullptr);
    // A bare nullptr as the first argument fits both constructors equally and does not compile;
    // cast it or leave it out.
    explicit ShareModel(FolderMan *folderMan, QObject *parent = nullptr);
    // Must be defined where ShareEditor is a complete type, since destroying the unique_ptr
    // deletes the editor. Defaulting it in this header would break files that see just the forward
    // declaration.
    ~ShareModel() override;

    // QML calls this after construction and before it assigns properties, so what is set up here
    // is in place when setAccountState() and setLocalPath() run. Plain C++ creation does not
    // trigger the call.
    void classBegin() override;
    // Empty, so no work is held back until the bindings are in place.
    void componentComplete() override { }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    // Delegates reach a role by the name given here; a role added to Roles also needs a name
    // before a delegate can use it that way.
    QHash<int, QByteArray> roleNames() const override;

    AccountState *accountState() const;
    QString localPath() const { return _localPath; }
    bool accountConnected() const;
    bool validCapabilities() const;
    bool sharingEnabled() const;
    bool publicLinkSharesEnabled() const;
    bool userGroupSharingEnabled() const;
    bool canShare() const;
    // Like the other getters that forward to the loader, this dereferences it unchecked, so
    // _loader must be set for as long as the model can be read.
    bool isShareDisabledEncryptedFolder() const { return _loader->isShareDisabledEncryptedFolder(); }
    bool fetchOngoing() const { return _loader->fetchOngoing(); }
    bool hasInitialShareFetchCompleted() const { return _loader->hasInitialShareFetchCompleted(); }
    bool serverAllowsResharing() const;
    QVariantList sharees() const;
    bool displayShareOwner() const { return _loader->displayShareOwner(); }
    QString shareOwnerDisplayName() const { return _loader->shareOwnerDisplayName(); }
    QString shareOwnerAvatar() const { return _loader->shareOwnerAvatar(); }
    bool sharedWithMeExpires() const { return _loader->sharedWithMeExpires(); }
    QString sharedWithMeRemainingTimeString() const { return _loader->sharedWithMeRemainingTimeString(); }

    /// What the model found for the item while loading.
    QString sharePath() const { return _loader->sharePath(); }
    int maxSharingPermissions() const { return _loader->maxSharingPermissions(); }
    QString privateLinkUrl() const { return _loader->privateLinkUrl(); }
    SharedItemType sharedItemType() const { return SharedItemType(int(_loader->itemType())); }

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
    // Also the change signal of canShare, whose name does not follow the usual pattern; without it
    // bindings on canShare go stale.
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
    // Carries the share id so that a view can show the error at the row it belongs to, unlike
    // serverError().
    void passwordSetError(const QString &shareId, int code, const QString &message);
    void requestPasswordForLinkShare();
    // Hands over the sharee because createNewUserGroupShareWithPassword() needs it along with the
    // password; the link variant above has nobody to name. Argument types are written with their
    // namespace since moc records them as spelled.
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
    // The FromQml slots take a QVariant, the same wrapping in which data() hands values to a view,
    // so QML can pass back what it read from a role.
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
    // Needs 64 bits: a signed 32-bit count of milliseconds overflows after about 24.8 days.
    void setShareExpireDate(const Kiv::SharePtr &share, qlonglong milliseconds);
    void setShareExpireDateFromQml(const QVariant &share, const QVariant &milliseconds);
    void setSharePassword(const Kiv::SharePtr &share, const QString &password);
    void setSharePasswordFromQml(const QVariant &share, const QString &password);
    void setShareNote(const Kiv::SharePtr &share, const QString &note);
    void setShareNoteFromQml(const QVariant &share, const QString &note);

private:
    void resetData();
    void updateData();
    void setupInternalLinkShare();
    void addFetchedShares(const QList<SharePtr> &shares);
    // This handler and the ones after it receive just the id, which is the key of _shareIdIndex
    // and what emitRowChanged() expects.
    void sharePermissionsSet(const QString &shareId);
    void sharePasswordSet(const QString &shareId);
    void shareNoteSet(const QString &shareId);
    void hideDownloadSet(const QString &shareId);
    void shareNameSet(const QString &shareId);
    void shareLabelSet(const QString &shareId);
    void shareExpireDateSet(const QString &shareId);
    QString displayStringForShare(const SharePtr &share, bool showShareWith) const;
    QString iconUrlForShare(const SharePtr &share) const;
    QString avatarUrlForShare(const SharePtr &share) const;
    bool expireDateEnforcedForShare(const SharePtr &share) const;
    qint64 enforcedMaxExpireDateForShare(const SharePtr &share) const;
    SharePtr makeSpecialShare(const QString &id, Share::ShareType type) const;
    void rebuildDuplicateNameGroups();
    void emitRowChanged(const QString &shareId, const QList<int> &roles);
    void connectShareSignals(const SharePtr &share);

    // Not owned. The pointer turns null by itself when the account state is destroyed, so check it
    // before each use.
    QPointer<AccountState> _accountState;
    QString _localPath;
    // The editor reads the loader: declared after it, it goes first.
    std::unique_ptr<ShareLoader> _loader;
    std::unique_ptr<ShareEditor> _editor;
    SharePtr _placeholderLinkShare;
    SharePtr _internalLinkShare;
    SharePtr _secureFileDropPlaceholderLinkShare;
    QList<SharePtr> _shares;
    // Qt keeps persistent indexes in step with the rows: an entry at row 2 reads row 3 after an
    // insert at row 0, and turns invalid when its row is removed. This works only if changes to
    // _shares are wrapped in the model's begin and end calls. A hash holds one entry per id, so a
    // second insert with the same id replaces the first.
    QHash<QString, QPersistentModelIndex> _shareIdIndex;
    QList<ShareePtr> _sharees;
    // Keyed by share object, so membership follows a share when its row moves.
    QHash<const Share *, QSharedPointer<QSet<const Share *>>> _duplicateNameGroups;
};

} // namespace Kiv
