#pragma once

#include "activities/activitylink.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QSharedPointer>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class QJsonObject;
class QMimeType;

namespace Kiv {

class Account;
using AccountPtr = QSharedPointer<Account>;

// The value records behind the tray's activity list. All are plain copyable gadgets, so they travel
// inside QVariant, queued signals and QML.

/// Chat data of a chat, call or room notification.
struct ConfabNotificationData {
    Q_GADGET
    QML_VALUE_TYPE(confabNotificationData)
    QML_UNCREATABLE("ConfabNotificationData")
    Q_PROPERTY(QString conversationToken MEMBER conversationToken)
    Q_PROPERTY(QString messageId MEMBER messageId)
    Q_PROPERTY(QString messageSent MEMBER messageSent)
    Q_PROPERTY(QString userAvatar MEMBER userAvatar)

public:
    QString conversationToken;
    QString messageId;
    /// The text of a reply the user sent from the tray.
    QString messageSent;
    QString userAvatar;

    friend bool operator==(const ConfabNotificationData &left, const ConfabNotificationData &right)
    {
        return left.conversationToken == right.conversationToken && left.messageId == right.messageId
            && left.messageSent == right.messageSent && left.userAvatar == right.userAvatar;
    }
    friend bool operator!=(const ConfabNotificationData &left, const ConfabNotificationData &right)
    {
        return !(left == right);
    }
};

struct PreviewData {
    Q_GADGET
    Q_PROPERTY(QString source MEMBER source)
    Q_PROPERTY(QString link MEMBER link)
    Q_PROPERTY(QString mimeType MEMBER mimeType)
    Q_PROPERTY(int fileId MEMBER fileId)
    Q_PROPERTY(QString view MEMBER view)
    Q_PROPERTY(bool isMimeTypeIcon MEMBER isMimeTypeIcon)
    Q_PROPERTY(QString filename MEMBER filename)

public:
    QString source;
    QString link;
    QString mimeType;
    int fileId = 0;
    QString view;
    /// The source is a generic file-type icon, not a thumbnail.
    bool isMimeTypeIcon = false;
    QString filename;
};

/// One placeholder of a rich subject ("{user}", "{file}", ...); known as Activity::RichSubjectParameter.
/// It stands outside Activity because the meta-object compiler does not take nested gadgets.
struct ActivityRichSubjectParameter {
    Q_GADGET
    Q_PROPERTY(QString type MEMBER type)
    Q_PROPERTY(QString id MEMBER id)
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(QString path MEMBER path)
    Q_PROPERTY(QUrl link MEMBER link)

public:
    QString type;
    QString id;
    QString name;
    QString path;
    QUrl link;
};

/// One entry of the tray's activity list: a server activity or notification, a sync result, a
/// per-file sync result or error, or one of the two placeholder rows.
class Activity {
    Q_GADGET
    QML_VALUE_TYPE(activity)
    QML_UNCREATABLE("Activity")
    Q_PROPERTY(Kiv::Activity::Type type MEMBER type)
    Q_PROPERTY(Kiv::ConfabNotificationData confabNotificationData MEMBER confabNotificationData)
    Q_PROPERTY(QVariantMap subjectRichParameters MEMBER subjectRichParameters)

public:
    enum Type {
        DummyFetchingActivityType = 0,
        OpenSettingsNotificationType = 1,
        NotificationType = 2,
        SyncResultType = 3,
        SyncFileItemType = 4,
        ActivityType = 5,
        DummyMoreActivitiesAvailableType = 6,
    };
    Q_ENUM(Type)

    using RichSubjectParameter = ActivityRichSubjectParameter;

    /// Parses one activity object of the server's activity app. Every key is optional; nothing fails.
    static Activity fromJson(const QJsonObject &json, const AccountPtr &account);

    Type type = ActivityType;
    /// Activity or notification id; -1 for the more-activities row, -2 for the fetching row, a
    /// negative hash for sync errors.
    qint64 id = 0;
    QString fileAction;
    int objectId = 0;
    ConfabNotificationData confabNotificationData;
    QString objectType;
    QString objectName;
    QString subject;
    QString subjectRich;
    /// Placeholder key to RichSubjectParameter (as QVariant).
    QVariantMap subjectRichParameters;
    /// subjectRich with every placeholder replaced by its parameter's name.
    QString subjectDisplay;
    QString message;
    /// Alias of the sync folder (sync entries only).
    QString folder;
    QString file;
    QString renamedFile;
    bool isMultiObjectActivity = false;
    QUrl link;
    QDateTime dateTime;
    /// Milliseconds since the epoch after which the entry is dropped; -1 never.
    qint64 expireAtMsecs = -1;
    /// Display name of the account the entry belongs to.
    QString accName;
    QString icon;
    bool isCurrentUserFileActivity = false;
    QList<PreviewData> previews;
    /// A sync result shows its file's type icon, worked out from the file when the row is shown.
    bool fileTypePreview = false;
    /// A SyncFileItem::Status value (4 conflict, 5 ignored, 8/9 invalid name, 10 case clash, ...).
    int syncFileItemStatus = 0;
    /// A SyncResult::Status value (7 error).
    int syncResultStatus = 0;
    QList<ActivityLink> links;
    bool shouldNotify = true;
};

/// Equal when type, id and account name are equal; nothing else is compared.
bool operator==(const Activity &left, const Activity &right);
inline bool operator!=(const Activity &left, const Activity &right)
{
    return !(left == right);
}
/// The later entry sorts first, so an ascending sort lists the newest first.
bool operator<(const Activity &left, const Activity &right);

using ActivityList = QList<Activity>;

/// Server-relative path of the generic file-type icon of a MIME type.
QString fileTypeIconPath(const QMimeType &mimeType);

/// Makes a link from the server absolute on the account's server: a link without a host gets the
/// account's scheme, host and port. Path, query and fragment of the link stay as they are.
QUrl completeServerUrl(const QUrl &accountUrl, const QString &link);

} // namespace Kiv

Q_DECLARE_METATYPE(Kiv::Activity)
Q_DECLARE_METATYPE(Kiv::ActivityList)
Q_DECLARE_METATYPE(Kiv::PreviewData)
Q_DECLARE_METATYPE(Kiv::ActivityRichSubjectParameter)
Q_DECLARE_METATYPE(Kiv::ConfabNotificationData)
