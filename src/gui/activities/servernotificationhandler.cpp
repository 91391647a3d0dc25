/*
 * Asks the server for the notification list, using a stored ETag to avoid handling an unchanged
 * list twice, and converts the JSON into activities. startFetchNotifications() connects two slots:
 * the ETag slot records the header, and the JSON slot judges the status, compares ETags and builds
 * the lists. The ETag slot has to run first, because the comparison reads what it stored. Once a
 * request is sent, every path through the JSON slot ends in finish().
 */
#include "servernotificationhandler.h"

#include "account/account.h"
#include "accounts/accountstate.h"
#include "network/abstractcredentials.h"
#include "network/jsonapijob.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcServerNotification, "corvane.gui.servernotification", QtInfoMsg)

namespace Kiv {

namespace {

// Exclusive upper bound for the age of a call: at 119 seconds it still counts as ringing, at 120
// it no longer does.
constexpr qint64 callRingingSeconds = 120;

/// A link of a notification made absolute on the account's server; an empty link stays empty.
QUrl completedLink(const QString &text, const QUrl &accountUrl)
{
    QUrl link(text, QUrl::TolerantMode);
    if (link.isEmpty())
        return link;
    // A link without a host is relative to the server: "/apps/x" takes the account's scheme and
    // host here and its port below. A port of -1 is Qt's value for "none given", so copying -1
    // from the account leaves the link without a port.
    if (link.host().isEmpty()) {
        link.setScheme(accountUrl.scheme());
        link.setHost(accountUrl.host());
    }
    if (link.port() == -1)
        link.setPort(accountUrl.port());
    return link;
}

} // namespace

const QString ServerNotificationHandler::notificationsPath = QStringLiteral(
    "ocs/v2.php/apps/notifications/api/v2/notifications");

ServerNotificationHandler::ServerNotificationHandler(AccountState *accountState, QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
{
}

// Checks everything the request depends on before creating the job. The two early exits schedule
// deletion themselves because finish() would also emit jobFinished, which a caller that got false
// must not receive.
bool ServerNotificationHandler::startFetchNotifications()
{
    const AccountPtr account = _accountState ? _accountState->account() : AccountPtr();
    if (!_accountState || !_accountState->isConnected() || !account || !account->credentials()
        || !account->credentials()->ready()) {
        deleteLater();
        return false;
    }

    // Only capabilities that are known and lack notifications stop the fetch. While they are not
    // yet valid, the request is sent anyway.
    if (account->capabilities().isValid() && !account->capabilities().notificationsAvailable()) {
        qCInfo(lcServerNotification) << "Account" << account->displayName() << "does not have notifications enabled.";
        deleteLater();
        return false;
    }

    // The job is a child of the handler, so it cannot outlive the object its signals are connected
    // to.
    _notificationJob = new JsonApiJob(account, notificationsPath, this);
    connect(_notificationJob.data(), &JsonApiJob::jsonReceived, this,
        &ServerNotificationHandler::slotNotificationsReceived);
    connect(_notificationJob.data(), &JsonApiJob::etagResponseHeaderReceived, this,
        &ServerNotificationHandler::slotEtagResponseHeaderReceived);
    // A copy is kept because slotEtagResponseHeaderReceived() overwrites the account state's ETag
    // before the reply is judged. Comparing with the account state at that point would make each
    // new ETag look like the old one.
    _sentEtag = _accountState->notificationsEtag();
    _notificationJob->addRawHeader(QByteArrayLiteral("If-None-Match"), _sentEtag);
    _notificationJob->start();
    return true;
}

// Ignores the header of any reply other than 200, so a failed request neither replaces the stored
// ETag nor takes part in the later comparison.
void ServerNotificationHandler::slotEtagResponseHeaderReceived(const QByteArray &value, int statusCode)
{
    if (statusCode != 200)
        return;
    qCInfo(lcServerNotification) << "New Notification ETag Response Header received " << value;
    _replyEtag = value;
    if (_accountState)
        _accountState->setNotificationsEtag(value);
}

// deleteLater() only takes effect once control is back in the event loop, so the handler still
// exists while jobFinished is delivered.
void ServerNotificationHandler::finish()
{
    deleteLater();
    emit jobFinished();
}

// Emits the two lists only for a 200 reply with news. For 304, a failure or an unchanged ETag,
// jobFinished comes alone, so receivers can tell "nothing new" from a list that is really empty.
void ServerNotificationHandler::slotNotificationsReceived(const QJsonDocument &json, int statusCode)
{
    if (statusCode == 304) {
        qCInfo(lcServerNotification) << "Status code " << statusCode << " Not Modified - No new notifications.";
        finish();
        return;
    }
    if (statusCode != 200) {
        qCWarning(lcServerNotification) << "Notifications failed with status code " << statusCode;
        finish();
        return;
    }

    // A reply is old news only when it names the very ETag that was sent; a server that sends no
    // ETag at all gets every list shown.
    if (!_replyEtag.isEmpty() && _replyEtag == _sentEtag) {
        qCInfo(lcServerNotification) << "Notifications ETag header is the same as before, no new notifications.";
        finish();
        return;
    }

    const AccountPtr account = _accountState ? _accountState->account() : AccountPtr();
    const QUrl accountUrl = account ? account->url() : QUrl();

    // A missing key or a wrong type at any level gives an empty object or array in Qt's JSON
    // classes. A malformed 200 reply therefore ends as two empty lists.
    const QJsonArray notifications
        = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toArray();
    ActivityList list;
    ActivityList callList;

    for (const QJsonValue &element : notifications) {
        // Shadows the parameter of the same name: inside the loop, json is the single notification
        // and no longer the whole reply.
        const QJsonObject json = element.toObject();
        Activity activity = Activity::fromJson(json, account);
        // Set after fromJson() so that these values win over whatever it filled in. An id that is
        // missing or not a number becomes 0.
        activity.type = Activity::NotificationType;
        activity.id = json.value(QStringLiteral("notification_id")).toInteger();

        if (json.contains(QStringLiteral("subjectRichParameters"))) {
            const QJsonObject parameters = json.value(QStringLiteral("subjectRichParameters")).toObject();
            for (auto it = parameters.constBegin(); it != parameters.constEnd(); ++it) {
                const QJsonObject parameterJson = it.value().toObject();
                Activity::RichSubjectParameter parameter;
                parameter.type = parameterJson.value(QStringLiteral("type")).toString();
                parameter.id = parameterJson.value(QStringLiteral("id")).toString();
                parameter.name = parameterJson.value(QStringLiteral("name")).toString();
                activity.subjectRichParameters.insert(it.key(), QVariant::fromValue(parameter));
            }
        }

        // Without the key, the value the activity already has is kept. A key that holds something
        // other than a boolean counts as true.
        if (json.contains(QStringLiteral("shouldNotify")))
            activity.shouldNotify = json.value(QStringLiteral("shouldNotify")).toBool(true);

        const bool isChat = activity.objectType == QLatin1String("chat");
        const bool isCall = activity.objectType == QLatin1String("call");
        const bool isRoom = activity.objectType == QLatin1String("room");
        ActivityLink replyLink;
        const bool hasReplyLink = isChat || isCall || isRoom;
        if (hasReplyLink) {
            // An object_id of "abc/42" splits into the conversation token "abc" and, for a chat,
            // the message ID "42". Splitting an empty text still gives one empty part, so first()
            // has an element to return.
            const QStringList objectIdParts
                = json.value(QStringLiteral("object_id")).toString().split(QLatin1Char('/'));
            replyLink.label = tr("Reply");
            replyLink.verb = QByteArrayLiteral("REPLY");
            replyLink.primary = true;

            activity.confabNotificationData.conversationToken = objectIdParts.first();
            if (isChat && objectIdParts.size() > 1) {
                activity.confabNotificationData.messageId = objectIdParts.last();
            } else {
                qCInfo(lcServerNotification)
                    << "Replying directly to Confab conversation" << activity.confabNotificationData.conversationToken
                    << "will not be possible because the notification doesn't contain the message ID.";
            }

            // The entry stored under "user" supplies the ID for the avatar address. For a call it
            // also makes the reply link secondary, so that the link goes behind the notification's
            // own links instead of in front of them.
            const auto user = activity.subjectRichParameters.constFind(QStringLiteral("user"));
            if (user != activity.subjectRichParameters.constEnd()) {
                if (isCall)
                    replyLink.primary = false;
                activity.confabNotificationData.userAvatar = accountUrl.toString()
                    + QStringLiteral("/index.php/avatar/") + user->value<Activity::RichSubjectParameter>().id
                    + QStringLiteral("/128");
            }

            // A call still rings when it came in less than two minutes ago.
            if (isCall && activity.dateTime.secsTo(QDateTime::currentDateTime()) < callRingingSeconds)
                callList.append(activity);

            if (replyLink.primary)
                activity.links.prepend(replyLink);
            else
                activity.links.append(replyLink);
        }

        activity.link = completedLink(json.value(QStringLiteral("link")).toString(), accountUrl);
        list.append(activity);
    }

    // The full list goes out before the calls, and both before jobFinished. Each is emitted even
    // when it is empty.
    emit newNotificationList(list);
    emit newIncomingCallsList(callList);
    finish();
}

} // namespace Kiv
