/*
 * Reads and changes the user's status with one JSON job per request, and keeps the last known
 * status in _userStatus. Fetches parse the reply's ocs/data part and publish it by signal. Setting
 * a status takes two requests in a row: the online state first, then, once that succeeded, the
 * message, both read from _pendingStatus. Each kind of request has its own QPointer, which blocks
 * a second request of that kind while the first job exists. Failures end in error() with a code
 * for the operation.
 */
#include "services/ocsuserstatusconnector.h"

#include "account/account.h"
#include "config/datetimeprovider.h"
#include "network/jsonapijob.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTimeZone>
#include <QUrlQuery>

Q_LOGGING_CATEGORY(lcOcsUserStatusConnector, "corvane.sync.userstatus", QtInfoMsg)

namespace Kiv {

namespace {

const QString basePath = QStringLiteral("ocs/v2.php/apps/user_status/api/v1");
constexpr int ocsSuccess = 200;

// Reads both shapes in which the server gives a clear time: an object for predefined statuses, a
// plain number of epoch seconds for the current status. Null, a missing value, zero, a negative
// number or an unknown type gives an empty result, meaning that no clear time is known.
Optional<ClearAt> clearAtFromJson(const QJsonValue &value)
{
    if (value.isObject()) {
        // Predefined statuses: {"type": "period", "time": 3600} or {"type": "end-of", "time": "day"}.
        const auto object = value.toObject();
        const auto type = object.value(QStringLiteral("type")).toString();
        ClearAt clearAt;
        if (type == QLatin1String("period")) {
            clearAt._type = ClearAtType::Period;
            clearAt._period = object.value(QStringLiteral("time")).toInt();
            return clearAt;
        }
        if (type == QLatin1String("end-of")) {
            clearAt._type = ClearAtType::EndOf;
            clearAt._endof = object.value(QStringLiteral("time")).toString();
            return clearAt;
        }
        return {};
    }
    if (value.isDouble() && value.toDouble() > 0) {
        ClearAt clearAt;
        clearAt._type = ClearAtType::Timestamp;
        clearAt._timestamp = qint64(value.toDouble());
        return clearAt;
    }
    return {};
}

// The clear time is not compared, so a reply that differs in nothing else does not count as a
// changed status; userStatusFetched still carries the new time.
bool sameStatus(const UserStatus &a, const UserStatus &b)
{
    return a.state() == b.state() && a.message() == b.message() && a.icon() == b.icon() && a.id() == b.id()
        && a.messagePredefined() == b.messagePredefined();
}

} // namespace

OcsUserStatusConnector::OcsUserStatusConnector(AccountPtr account, QObject *parent)
    : UserStatusConnector(parent)
    , _account(account)
    , _dateTimeProvider(std::make_unique<DateTimeProvider>())
{
    // Registered under both spellings, because Qt looks up the argument types of queued signals by
    // name, and a signature may be written with or without the namespace.
    qRegisterMetaType<Kiv::UserStatus>("Kiv::UserStatus");
    qRegisterMetaType<Kiv::UserStatus>("UserStatus");
}

OcsUserStatusConnector::~OcsUserStatusConnector() = default;

void OcsUserStatusConnector::setDateTimeProvider(std::unique_ptr<DateTimeProvider> provider)
{
    // A null provider is ignored, so _dateTimeProvider stays non-null and clearAtToTimestamp can
    // use it unchecked.
    if (provider)
        _dateTimeProvider = std::move(provider);
}

bool OcsUserStatusConnector::hasPendingRequests() const
{
    // A QPointer turns null when its job is deleted, so no slot has to reset these members. While
    // an answer is being handled its job still exists and still counts as pending.
    return _getUserStatusJob || _getPredefinedStatusesJob || _setOnlineStatusJob || _setMessageJob || _clearMessageJob;
}

bool OcsUserStatusConnector::userStatusSupported() const
{
    const auto account = _account.toStrongRef();
    return account && account->capabilities().userStatus();
}

bool OcsUserStatusConnector::supportsBusyStatus() const
{
    const auto account = _account.toStrongRef();
    return account && account->capabilities().userStatusSupportsBusy();
}

UserStatus OcsUserStatusConnector::userStatus() const
{
    return _userStatus;
}

// Returns null when the account is already gone, so callers must check before they connect or
// start the job. The path is appended to basePath and has to begin with a slash.
JsonApiJob *OcsUserStatusConnector::makeJob(const QString &path)
{
    const auto account = _account.toStrongRef();
    if (!account)
        return nullptr;
    // Not a child of the connector: the job holds the account, and when it holds the last reference,
    // deleting the job ends the account and with it this connector, which would delete the job again.
    // The job deletes itself once finished; the QPointer members notice that.
    return new JsonApiJob(account, basePath + path);
}

void OcsUserStatusConnector::fetchUserStatus()
{
    if (!userStatusSupported()) {
        emit error(Error::UserStatusNotSupported);
        return;
    }
    // The running job's answer is broadcast by signal, so it also serves a second caller and no
    // further request is needed.
    if (_getUserStatusJob)
        return;
    _getUserStatusJob = makeJob(QStringLiteral("/user_status"));
    if (!_getUserStatusJob) {
        emit error(Error::CouldNotFetchUserStatus);
        return;
    }
    connect(_getUserStatusJob, &JsonApiJob::jsonReceived, this, &OcsUserStatusConnector::onUserStatusFetched);
    _getUserStatusJob->start();
}

void OcsUserStatusConnector::onUserStatusFetched(const QJsonDocument &json, int statusCode)
{
    UserStatus status;
    if (statusCode == 404) {
        // The server keeps no status for a user who never set one: that user is online.
        status.setState(UserStatus::OnlineStatus::Online);
    } else if (statusCode != ocsSuccess || !json.isObject()) {
        qCInfo(lcOcsUserStatusConnector) << "Fetching the user status failed with status" << statusCode;
        emit error(Error::CouldNotFetchUserStatus);
        return;
    } else {
        // A missing key yields an empty object or value at each step, so an incomplete reply leads
        // to empty fields here and not to a crash.
        const auto data
            = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
        status.setState(UserStatus::stateFromServerString(data.value(QStringLiteral("status")).toString()));
        status.setMessage(data.value(QStringLiteral("message")).toString());
        status.setIcon(data.value(QStringLiteral("icon")).toString());
        status.setId(data.value(QStringLiteral("messageId")).toString());
        status.setMessagePredefined(data.value(QStringLiteral("messageIsPredefined")).toBool());
        status.setClearAt(clearAtFromJson(data.value(QStringLiteral("clearAt"))));
    }

    // The first successful fetch counts as a change even if it equals the default-constructed
    // _userStatus, which was no answer from the server.
    const bool changed = !_hasFetchedStatus || !sameStatus(status, _userStatus);
    // Stored before the signals go out, so that a slot calling userStatus() already sees the new
    // value.
    _userStatus = status;
    _hasFetchedStatus = true;
    emit userStatusFetched(_userStatus);
    if (changed)
        emit serverUserStatusChanged();
}

void OcsUserStatusConnector::fetchPredefinedStatuses()
{
    if (!userStatusSupported()) {
        emit error(Error::UserStatusNotSupported);
        return;
    }
    if (_getPredefinedStatusesJob)
        return;
    _getPredefinedStatusesJob = makeJob(QStringLiteral("/predefined_statuses"));
    if (!_getPredefinedStatusesJob) {
        emit error(Error::CouldNotFetchPredefinedUserStatuses);
        return;
    }
    connect(_getPredefinedStatusesJob, &JsonApiJob::jsonReceived, this,
        &OcsUserStatusConnector::onPredefinedStatusesFetched);
    _getPredefinedStatusesJob->start();
}

void OcsUserStatusConnector::onPredefinedStatusesFetched(const QJsonDocument &json, int statusCode)
{
    // For a reply without this structure the lookup ends in an undefined value, which the
    // isArray() test below turns into an error.
    const auto data = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data"));
    if (statusCode != ocsSuccess || !data.isArray()) {
        qCInfo(lcOcsUserStatusConnector) << "Fetching the predefined statuses failed with status" << statusCode;
        emit error(Error::CouldNotFetchPredefinedUserStatuses);
        return;
    }
    QList<UserStatus> statuses;
    const auto array = data.toArray();
    for (const auto &entry : array) {
        const auto object = entry.toObject();
        // An entry supplies no online state, so Online is filled in; passing such a status
        // unchanged to setUserStatus() therefore also sends "online". The true marks it as
        // predefined, which together with a non-empty id makes sendMessage() send the id in place
        // of the text.
        statuses.append(UserStatus(object.value(QStringLiteral("id")).toString(),
            object.value(QStringLiteral("message")).toString(), object.value(QStringLiteral("icon")).toString(),
            UserStatus::OnlineStatus::Online, true, clearAtFromJson(object.value(QStringLiteral("clearAt")))));
    }
    emit predefinedStatusesFetched(statuses);
}

// Turns a relative clear time into the absolute one the server expects. With now at 1000, a period
// of 3600 gives 4600. A timestamp passes through unchanged, and an end-of word other than "day" or
// "week" gives 0.
qint64 OcsUserStatusConnector::clearAtToTimestamp(const ClearAt &clearAt) const
{
    const auto now = _dateTimeProvider->currentDateTime();
    switch (clearAt._type) {
    case ClearAtType::Period:
        return now.toSecsSinceEpoch() + clearAt._period;
    case ClearAtType::EndOf: {
        // Qt counts Monday as 1 and Sunday as 7. On a Wednesday "week" adds 7 - 3 = 4 days and
        // lands on Sunday; on a Sunday it adds 0 and stays on the same day.
        auto date = now.date();
        if (clearAt._endof == QLatin1String("week"))
            date = date.addDays(7 - date.dayOfWeek()); // Sunday ends the week
        else if (clearAt._endof != QLatin1String("day"))
            return 0;
        // The last second of the day is taken in the time zone of "now", so the day ends by the
        // clock that also supplied the date.
        return QDateTime(date, QTime(23, 59, 59), now.timeZone()).toSecsSinceEpoch();
    }
    case ClearAtType::Timestamp:
        return clearAt._timestamp;
    }
    return 0;
}

void OcsUserStatusConnector::setUserStatus(const UserStatus &userStatus)
{
    if (!userStatusSupported()) {
        emit error(Error::UserStatusNotSupported);
        return;
    }
    // One change at a time: sendMessage() reads _pendingStatus again after the first answer, so
    // replacing it in between would pair the state of one call with the message of another.
    if (_setOnlineStatusJob || _setMessageJob)
        return;
    _pendingStatus = userStatus;
    sendOnlineStatus();
}

// First of the two steps of setUserStatus(). It sends the state alone; the answer decides in
// onOnlineStatusSent() whether the message follows.
void OcsUserStatusConnector::sendOnlineStatus()
{
    _setOnlineStatusJob = makeJob(QStringLiteral("/user_status/status"));
    if (!_setOnlineStatusJob) {
        emit error(Error::CouldNotSetUserStatus);
        return;
    }
    _setOnlineStatusJob->setVerb(SimpleApiJob::Put);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("statusType"), UserStatus::stateToServerString(_pendingStatus.state()));
    _setOnlineStatusJob->addQueryParams(query);
    connect(_setOnlineStatusJob, &JsonApiJob::jsonReceived, this,
        [this](const QJsonDocument &, int statusCode) { onOnlineStatusSent(statusCode); });
    _setOnlineStatusJob->start();
}

void OcsUserStatusConnector::onOnlineStatusSent(int statusCode)
{
    if (statusCode != ocsSuccess) {
        qCInfo(lcOcsUserStatusConnector) << "Setting the online status failed with status" << statusCode;
        emit error(Error::CouldNotSetUserStatus);
        return;
    }
    // The server has accepted the state, so it is taken over now. If the message step fails
    // afterwards, _userStatus holds the new state with the old message, as the server does.
    _userStatus.setState(_pendingStatus.state());
    sendMessage();
}

// Second step, with three outcomes: delete the message, choose a predefined one by id, or send a
// custom text and icon. A status marked as predefined but without an id is treated as custom: with
// the text "Lunch" it goes to message/custom, and with neither text nor icon it clears the
// message.
void OcsUserStatusConnector::sendMessage()
{
    const auto &status = _pendingStatus;
    const bool predefined = status.messagePredefined() && !status.id().isEmpty();
    if (!predefined && status.message().isEmpty() && status.icon().isEmpty()) {
        // Nothing to say: the message is cleared.
        _setMessageJob = makeJob(QStringLiteral("/user_status/message"));
        if (!_setMessageJob) {
            emit error(Error::CouldNotSetUserStatus);
            return;
        }
        _setMessageJob->setVerb(SimpleApiJob::Delete);
    } else {
        // Checked before a job is made, because a job that is never started would not finish and
        // so would not delete itself. Predefined messages skip the check, since only their id is
        // sent. The online state has already been changed when this error is raised.
        if (!predefined && !status.icon().isEmpty()) {
            const auto account = _account.toStrongRef();
            if (!account || !account->capabilities().userStatusSupportsEmoji()) {
                emit error(Error::EmojisNotSupported);
                return;
            }
        }
        QUrlQuery query;
        if (predefined) {
            _setMessageJob = makeJob(QStringLiteral("/user_status/message/predefined"));
            query.addQueryItem(QStringLiteral("messageId"), status.id());
        } else {
            _setMessageJob = makeJob(QStringLiteral("/user_status/message/custom"));
            query.addQueryItem(QStringLiteral("statusIcon"), status.icon());
            query.addQueryItem(QStringLiteral("message"), status.message());
        }
        if (!_setMessageJob) {
            emit error(Error::CouldNotSetUserStatus);
            return;
        }
        // The clear time is converted just before sending, so a period counts from this moment and
        // not from when the user picked it. Without one the parameter is left out.
        const auto clearAt = status.clearAt();
        if (clearAt)
            query.addQueryItem(QStringLiteral("clearAt"), QString::number(clearAtToTimestamp(*clearAt)));
        _setMessageJob->setVerb(SimpleApiJob::Put);
        _setMessageJob->addQueryParams(query);
    }
    connect(_setMessageJob, &JsonApiJob::jsonReceived, this,
        [this](const QJsonDocument &, int statusCode) { onMessageSent(statusCode); });
    _setMessageJob->start();
}

void OcsUserStatusConnector::onMessageSent(int statusCode)
{
    if (statusCode != ocsSuccess) {
        qCInfo(lcOcsUserStatusConnector) << "Setting the status message failed with status" << statusCode;
        emit error(Error::CouldNotSetUserStatus);
        return;
    }
    // Takes over the whole pending status, with the clear time in the form the caller gave, for
    // example as a period, and not as the timestamp that was sent.
    _userStatus = _pendingStatus;
    emit userStatusSet();
}

void OcsUserStatusConnector::clearMessage()
{
    if (!userStatusSupported()) {
        emit error(Error::UserStatusNotSupported);
        return;
    }
    if (_clearMessageJob)
        return;
    _clearMessageJob = makeJob(QStringLiteral("/user_status/message"));
    if (!_clearMessageJob) {
        emit error(Error::CouldNotClearMessage);
        return;
    }
    _clearMessageJob->setVerb(SimpleApiJob::Delete);
    // The connector is the context object, so the lambda no longer runs once the connector is
    // destroyed, even if the job outlives it.
    connect(_clearMessageJob, &JsonApiJob::jsonReceived, this, [this](const QJsonDocument &, int statusCode) {
        if (statusCode != ocsSuccess) {
            qCInfo(lcOcsUserStatusConnector) << "Clearing the status message failed with status" << statusCode;
            emit error(Error::CouldNotClearMessage);
            return;
        }
        // Only the parts that belong to the message are reset; the online state stays, since the
        // request does not touch it.
        _userStatus.setMessage({});
        _userStatus.setIcon({});
        _userStatus.setId({});
        _userStatus.setMessagePredefined(false);
        _userStatus.setClearAt({});
        emit messageCleared();
    });
    _clearMessageJob->start();
}

} // namespace Kiv
