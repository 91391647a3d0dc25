#pragma once

#include "vandrasynclib.h"

#include <QByteArray>
#include <QList>
#include <QSharedPointer>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

class QMimeType;

namespace Kiv {

class DirectEditor;

/// Which kinds of push notification the server's "notify_push" app sends.
enum class PushNotificationType {
    None = 0,
    Files = 1,
    Activities = 2,
    Notifications = 4,
};
Q_DECLARE_FLAGS(PushNotificationTypes, PushNotificationType)
Q_DECLARE_OPERATORS_FOR_FLAGS(PushNotificationTypes)

/// The server's capabilities: the map at "ocs/data/capabilities" of "ocs/v1.php/cloud/capabilities".
/// A value; a default-constructed one (or one from an empty map) is not valid and answers every
/// query with "not offered".
///
/// Keys read (all below the capabilities object):
///   core/pollinterval, core/webdav-root, core/status/version
///   files_sharing/api_enabled, files_sharing/resharing, files_sharing/default_permissions,
///   files_sharing/public/{enabled,password/enforced,password/askForOptionalPassword,
///                         expire_date/enforced,expire_date/days},
///   files_sharing/sharebymail/password/enforced,
///   files_sharing/public/expire_date_internal/{enforced,days},
///   files_sharing/public/expire_date_remote/{enforced,days}
///   files/locking, files/blacklisted_files, files/forbidden_filename{_characters,_basenames,s,_extensions},
///   files/undelete, files/versioning, files/bigfilechunking, files/chunked_upload/max_size,
///   files/chunked_upload/max_parallel_count
///   files/directEditing/{url,etag}
///   end-to-end-encryption/{enabled,api-version}
///   notify_push/{type,endpoints/websocket}
///   activity/apiv2, notifications/ocs-endpoints, user_status/{enabled,supports_emoji,supports_busy},
///   groupfolders/hasGroupFolders, glimmet/enabled
class VANDRASYNC_EXPORT Capabilities {
public:
    Capabilities();
    explicit Capabilities(const QVariantMap &capabilities);

    bool isValid() const;
    QVariantMap raw() const;

    // Sharing
    bool shareAPI() const;
    bool sharePublicLink() const;
    bool sharePublicLinkAllowUpload() const;
    bool sharePublicLinkSupportsUploadOnly() const;
    bool sharePublicLinkAskOptionalPassword() const;
    bool sharePublicLinkEnforcePassword() const;
    bool sharePublicLinkEnforceExpireDate() const;
    int sharePublicLinkExpireDateDays() const;
    bool shareEmailPasswordEnabled() const;
    bool shareEmailPasswordEnforced() const;
    bool shareInternalEnforceExpireDate() const;
    int shareInternalExpireDateDays() const;
    bool shareRemoteEnforceExpireDate() const;
    int shareRemoteExpireDateDays() const;
    bool shareResharing() const;
    /// Permissions a new share gets; 0 when the server names none.
    int shareDefaultPermissions() const;

    // Files
    bool filesLockAvailable() const;
    bool filesLockTypeAvailable() const;
    bool bulkUpload() const;
    bool chunkingNg() const;
    /// Bytes; 0 when the server sets no limit of its own.
    qint64 maxChunkSize() const;
    /// 0 when the server does not say.
    int maxConcurrentChunkUploads() const;
    bool versioningEnabled() const;
    bool undeleteEnabled() const;
    QStringList blacklistedFiles() const;
    QStringList forbiddenFilenameCharacters() const;
    QStringList forbiddenFilenameBasenames() const;
    QStringList forbiddenFilenames() const;
    QStringList forbiddenFilenameExtensions() const;
    QUrl directEditingUrl() const;
    QString directEditingEtag() const;

    // Server
    QString serverVersion() const;
    /// Milliseconds; 0 when not given.
    int remotePollInterval() const;

    // End-to-end encryption
    bool clientSideEncryptionAvailable() const;
    double clientSideEncryptionVersion() const;

    // Apps
    bool hasActivities() const;
    bool notificationsAvailable() const;
    bool userStatus() const;
    bool userStatusSupportsEmoji() const;
    bool userStatusSupportsBusy() const;
    bool groupFoldersAvailable() const;
    bool cvGlimmetEnabled() const;

    // Push notifications
    PushNotificationTypes availablePushNotifications() const;
    QUrl pushNotificationsWebSocketUrl() const;

    // Direct editing. The capabilities own the editors; copies share them.
    void addDirectEditor(DirectEditor *directEditor);
    QList<DirectEditor *> directEditors() const;
    /// The editor that handles the type, or null.
    DirectEditor *getDirectEditorForMimetype(const QMimeType &mimeType) const;
    /// The editor that can also open the type, or null.
    DirectEditor *getDirectEditorForOptionalMimetype(const QMimeType &mimeType) const;

private:
    QVariant value(const QString &path) const;

    QVariantMap _capabilities;
    QList<QSharedPointer<DirectEditor>> _directEditors;
};

} // namespace Kiv
