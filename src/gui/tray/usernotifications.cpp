/*
 * Turns an account's server notifications into desktop messages, call dialogs and activity
 * entries, and sends the user's actions and replies back. refresh starts a fetch, whose results
 * reach buildNotificationDisplay and buildIncomingCallDialogs. The display methods share
 * _notified, the ids already announced, so that a notification is not announced again at each
 * fetch; canShowNotification is the gate that checks and expires it. Action requests are counted
 * in _requestsRunning, and refresh does nothing until the count is back at zero.
 */
#include "tray/usernotifications.h"

#include "account/account.h"
#include "accounts/accountmanager.h"
#include "activities/activitylistmodel.h"
#include "activities/confabreply.h"
#include "activities/notificationconfirmjob.h"
#include "activities/servernotificationhandler.h"
#include "config/configfile.h"
#include "config/logger.h"
#include "utility.h"
#include "widgets/guiutility.h"

#include <QNetworkReply>

#include <memory>
#include <utility>

namespace Kiv {

// The activity model and the host are used without a null check, so both must be given and must
// outlive the calls made here. The account manager may be null.
UserNotifications::UserNotifications(AccountStatePtr accountState, ActivityListModel *activityModel,
    AccountManager *accountManager, Host *host, QObject *parent)
    : QObject(parent)
    , _accountState(std::move(accountState))
    , _activityModel(activityModel)
    , _accountManager(accountManager)
    , _host(host)
{
}

qint64 UserNotifications::idOfText(const QString &text)
{
    // The fixed seed gives equal texts equal ids. The low 32 bits are read as signed and negated
    // after widening, so even the smallest value cannot overflow: a hash of 5 gives -5, while one
    // with all 32 low bits set reads as -1 and gives 1.
    return -static_cast<qint64>(static_cast<qint32>(qHash(text, 0)));
}

void UserNotifications::refresh()
{
    // A running request remembers a row of the activity model, and a fetch can change those rows.
    // The refresh is dropped, not queued.
    if (_requestsRunning != 0) {
        qCWarning(lcActivity) << "Notification request counter not zero.";
        return;
    }
    if (_isFetchRunning) {
        qCDebug(lcActivity) << "Notification fetch is already running.";
        return;
    }
    auto handler = new ServerNotificationHandler(_accountState.data());
    connect(handler, &ServerNotificationHandler::newNotificationList, this,
        &UserNotifications::buildNotificationDisplay);
    connect(handler, &ServerNotificationHandler::newIncomingCallsList, this,
        &UserNotifications::buildIncomingCallDialogs);
    connect(handler, &ServerNotificationHandler::jobFinished, this, [this] { _isFetchRunning = false; });
    // When no fetch was started the flag stays false, so the next refresh may try again.
    _isFetchRunning = handler->startFetchNotifications();
}

void UserNotifications::buildNotificationDisplay(const ActivityList &list)
{
    // Comes before the filtering, so the model is tidied even when there is nothing new to
    // announce.
    _activityModel->removeOutdatedNotifications(list);

    ActivityList toNotify;
    for (const auto &activity : list) {
        if (!activity.shouldNotify) {
            qCDebug(lcActivity) << "No notification should be sent for activity with id=" << activity.id
                                << " objectType=" << activity.objectType;
            continue;
        }
        if (_notified.contains(activity.id)) {
            qCInfo(lcActivity) << "Ignoring already notified activity with id=" << activity.id
                               << " objectType=" << activity.objectType;
            continue;
        }
        toNotify.append(activity);
    }

    if (toNotify.isEmpty())
        return;
    // Several new activities share one message: five of them give a single text with the count 5.
    // Only a lone chat activity takes the chat path.
    if (toNotify.size() > 1) {
        showDesktopNotification(toNotify);
        return;
    }
    const Activity &activity = toNotify.first();
    if (activity.objectType == QLatin1String("chat"))
        showDesktopConfabNotification(activity);
    else
        showDesktopNotification(activity);
}

// Expiry happens at the next gate check, not when the hour ends. buildNotificationDisplay reads
// _notified before any gate, so an old id is still skipped there until another notification has
// passed through here.
void UserNotifications::forgetOldNotified()
{
    // An hour without desktop notifications forgets what was notified. A timer that never ran
    // counts as older than that.
    if (_guiLogTimerStart < 0 || _host->clockMs() - _guiLogTimerStart > notifiedMemoryMs)
        _notified.clear();
}

bool UserNotifications::isDesktopNotificationsAllowed() const
{
    return _accountState->isDesktopNotificationsAllowed();
}

bool UserNotifications::canShowNotification(qint64 notificationId)
{
    // With notifications switched off the method returns before the expiry, so the remembered ids
    // stay untouched.
    if (!ConfigFile().optionalServerNotifications() || !isDesktopNotificationsAllowed())
        return false;
    forgetOldNotified();
    return !_notified.contains(notificationId);
}

void UserNotifications::addNotificationOnce(const Activity &activity)
{
    if (_notified.contains(activity.id))
        return;
    // The id shares _notified with the desktop messages, so an activity added here is not
    // announced on the desktop either while it is remembered. The timer is not restarted.
    _notified.insert(activity.id);
    _activityModel->addNotificationToActivityList(activity);
}

void UserNotifications::postGuiLog(const QString &title, const QString &message)
{
    Logger::instance()->postGuiLog(title, message);
}

QString UserNotifications::accountNameForMessage(const QString &accName) const
{
    // The name only helps to tell accounts apart, so it is dropped when there is exactly one.
    // Without a manager it is kept.
    return _accountManager && _accountManager->accounts().size() == 1 ? QString() : accName;
}

void UserNotifications::showDesktopNotification(const QString &title, const QString &message, qint64 notificationId)
{
    if (!canShowNotification(notificationId))
        return;
    _notified.insert(notificationId);
    postGuiLog(title, message);
    restartGuiLogTimer();
}

void UserNotifications::showDesktopNotification(const Activity &activity)
{
    // An activity with links is listed before the gate, so its actions can be reached even when
    // the desktop message is held back.
    if (!activity.links.isEmpty())
        _activityModel->addNotificationToActivityList(activity);
    showDesktopNotification(activity.subject, accountNameForMessage(activity.accName), activity.id);
}

void UserNotifications::showDesktopNotification(const ActivityList &activityList)
{
    const QString text = tr("%n notification(s)", nullptr, activityList.size());
    // The group has no id of its own, so its text supplies one for the gate. That id is not
    // recorded here, only those of the activities below.
    const qint64 gateId = idOfText(text);
    // When the gate is closed, no id is recorded and nothing is listed, so the next fetch brings
    // the group up again.
    if (!canShowNotification(gateId))
        return;
    postGuiLog(text, accountNameForMessage(activityList.first().accName));
    // A grouped message is a desktop notification too: without the restart the next gate would
    // forget these ids and the following fetch would announce them again.
    restartGuiLogTimer();
    for (const auto &activity : activityList) {
        _notified.insert(activity.id);
        _activityModel->addNotificationToActivityList(activity);
    }
}

void UserNotifications::showDesktopConfabNotification(const Activity &activity)
{
    if (!canShowNotification(activity.id) || !ConfigFile().showChatNotifications())
        return;
    // The id must not be recorded before this call: showDesktopNotification checks the gate again
    // and would drop the message.
    if (activity.confabNotificationData.messageId.isEmpty()) {
        showDesktopNotification(activity.subject, activity.message, activity.id);
        return;
    }
    _notified.insert(activity.id);
    _activityModel->addNotificationToActivityList(activity);
    emit confabMessageRequested(activity.subject, activity.message, activity.confabNotificationData.conversationToken,
        activity.confabNotificationData.messageId, _accountState);
    restartGuiLogTimer();
}

void UserNotifications::buildIncomingCallDialogs(const ActivityList &list)
{
    const ConfigFile cfg;
    // One reason is enough to drop the whole list. Calls are not recorded in _notified, so a call
    // that is still in the next list is requested again.
    if (_host->onlineStatus() == UserStatus::OnlineStatus::DoNotDisturb || !cfg.optionalServerNotifications()
        || !cfg.showCallNotifications() || !isDesktopNotificationsAllowed()) {
        return;
    }
    for (const auto &activity : list) {
        if (activity.shouldNotify)
            emit callDialogRequested(activity, _accountState);
        else
            qCDebug(lcActivity) << "No notification should be sent for activity with id=" << activity.id
                                << " objectType=" << activity.objectType;
    }
}

bool UserNotifications::isAccountServerUrl(const QUrl &url, const AccountPtr &account)
{
    const QUrl accountUrl = account->url();
    // A missing port counts as the scheme's default, so an https address with port 443 written out
    // matches one without it.
    const auto defaultPort = [](const QUrl &u) { return u.port(u.scheme() == QLatin1String("https") ? 443 : 80); };
    return url.isValid() && url.scheme().compare(accountUrl.scheme(), Qt::CaseInsensitive) == 0
        && url.host().compare(accountUrl.host(), Qt::CaseInsensitive) == 0
        && defaultPort(url) == defaultPort(accountUrl);
}

void UserNotifications::sendNotificationRequest(const QString &accountName, const QString &link, const QByteArray &verb,
    int row)
{
    qCInfo(lcActivity) << "Server Notification Request " << verb << link << "on account" << accountName;

    static const QList<QByteArray> validVerbs{"GET", "PUT", "POST", "DELETE"};
    if (!validVerbs.contains(verb)) {
        qCWarning(lcActivity) << "Notification Links: Invalid verb:" << verb;
        return;
    }
    const AccountStatePtr accountState = _accountManager ? _accountManager->accountByDisplayName(accountName)
                                                         : AccountStatePtr();
    // An unknown account name, or no manager, ends here without a request.
    if (!accountState)
        return;

    // The link comes from the server's notification: the request carries the account's
    // credentials, so it goes only to that account's own server. Anything else opens in the
    // browser, without them.
    const QUrl url(link);
    if (!isAccountServerUrl(url, accountState->account())) {
        qCWarning(lcActivity) << "Notification action link is not on the account's server, opening it in the browser";
        Utility::openBrowser(url);
        return;
    }

    auto job = new NotificationConfirmJob(accountState->account());
    job->setUrlAndVerb(url, verb);
    // A failed job reports both a network error and a finish: the request ends once.
    auto ended = std::make_shared<bool>(false);
    // Both connections copy this lambda, but the copies share one flag. exchange returns the old
    // value: false for the first signal, which ends the request, and true for the second, which is
    // ignored. Otherwise one failed job would lower the counter twice and hide another that is
    // still running.
    const auto end = [this, row, ended](int statusCode) {
        if (!std::exchange(*ended, true))
            endNotificationRequest(row, statusCode);
    };
    connect(job, &AbstractNetworkJob::networkError, this, [end](QNetworkReply *reply) {
        // No reply, or a reply without a status, gives 0, which endNotificationRequest treats as a
        // failure.
        const int code = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
        end(code);
        qCWarning(lcActivity) << "Server notify job failed with code " << code;
    });
    connect(job, &NotificationConfirmJob::jobFinished, this, [end](const QString &reply, int replyCode) {
        end(replyCode);
        qCInfo(lcActivity) << "Server Notification reply code" << replyCode << reply;
    });
    job->start();
    // The early returns above never reach this line, so a refused link or verb does not block
    // refresh.
    ++_requestsRunning;
}

void UserNotifications::endNotificationRequest(int row, int statusCode)
{
    // Keeps the counter from going below zero, where refresh would see it as not zero and stop
    // fetching.
    if (_requestsRunning > 0)
        --_requestsRunning;
    if (statusCode == 100 || statusCode == 200 || statusCode == 202) {
        qCWarning(lcActivity) << "Notification Request to Server succeeded, rebuilding list.";
        // The row dates from when the request was sent. The list may have become shorter since, so
        // it is checked against the present size.
        if (row >= 0 && row < _activityModel->rowCount())
            _activityModel->removeActivityFromActivityList(row);
    } else {
        qCWarning(lcActivity) << "Notification Request to Server failed, leave notification visible.";
    }
}

void UserNotifications::sendReplyMessage(int activityIndex, const QString &conversationToken, const QString &message,
    const QString &replyTo)
{
    // As a child of this object, the reply is destroyed with it at the latest.
    auto reply = new ConfabReply(_accountState.data(), this);
    reply->sendReplyMessage(conversationToken, message, replyTo);
    connect(reply, &ConfabReply::replyMessageSent, this,
        [this, activityIndex](const QString &sent) { _activityModel->setReplyMessageSent(activityIndex, sent); });
}

} // namespace Kiv
