/*
 * Holds an editable copy of a user's status for the status dialog and exchanges it with the server
 * through a connector. Choosing a user index obtains the connector from a source shared by all
 * instances, connects its signals and requests the current and the predefined statuses. Message,
 * emoji and clear time are changed only in the local copy until setUserStatus() sends it, whereas
 * a new online state is sent at once. The connector answers through signals, which end in updated
 * properties, an error text or finished().
 */
#include "userstatusselectormodel.h"

#include "config/datetimeprovider.h"
#include "config/theme.h"

#include <QLoggingCategory>
#include <QMetaEnum>

#include <cmath>

Q_LOGGING_CATEGORY(lcUserStatusDialogModel, "corvane.gui.userstatusdialogmodel", QtInfoMsg)

namespace Kiv {

namespace {

// A static inside the function is created on first use, so it does not depend on the order in
// which globals are initialised.
UserStatusSelectorModel::UserStatusConnectorSource &userStatusConnectorSource()
{
    static UserStatusSelectorModel::UserStatusConnectorSource source;
    return source;
}

} // namespace

// Has to be set before setUserIndex() is called, since the source is asked only there. Models that
// already have a connector keep it.
void UserStatusSelectorModel::setUserStatusConnectorSource(UserStatusConnectorSource source)
{
    userStatusConnectorSource() = std::move(source);
}

UserStatusSelectorModel::UserStatusSelectorModel(QObject *parent)
    : QObject(parent)
    , _dateTimeProvider(std::make_unique<DateTimeProvider>())
    , _clearStages({ClearStageType::DontClear, ClearStageType::HalfHour, ClearStageType::OneHour,
          ClearStageType::FourHour, ClearStageType::Today, ClearStageType::Week})
{
}

UserStatusSelectorModel::~UserStatusSelectorModel() = default;

// Null is ignored, so there is always a provider for clearAtToString(), which uses it unchecked.
void UserStatusSelectorModel::setDateTimeProvider(std::unique_ptr<DateTimeProvider> provider)
{
    if (provider)
        _dateTimeProvider = std::move(provider);
}

// Swaps the connector for that of another user. A negative index is refused before anything
// changes, so the former user stays selected.
void UserStatusSelectorModel::setUserIndex(int index)
{
    if (index < 0) {
        qCWarning(lcUserStatusDialogModel) << "Invalid user index: " << index;
        return;
    }

    // Without this, a late answer for the former user could overwrite the new one's status. If the
    // source hands out the same connector again, leftover connections would also run each slot
    // twice.
    if (_userStatusConnector) {
        disconnect(_userStatusConnector.data(), &UserStatusConnector::userStatusFetched, this,
            &UserStatusSelectorModel::onUserStatusFetched);
        disconnect(_userStatusConnector.data(), &UserStatusConnector::predefinedStatusesFetched, this,
            &UserStatusSelectorModel::onPredefinedStatusesFetched);
        disconnect(_userStatusConnector.data(), &UserStatusConnector::error, this, &UserStatusSelectorModel::onError);
        disconnect(_userStatusConnector.data(), &UserStatusConnector::userStatusSet, this,
            &UserStatusSelectorModel::onUserStatusSet);
        disconnect(_userStatusConnector.data(), &UserStatusConnector::messageCleared, this,
            &UserStatusSelectorModel::onUserStatusSet);
    }
    _userStatusConnector.clear();

    _userIndex = index;
    // At this moment there is no connector, so busyStatusSupported() gives false; init() announces
    // the value anew once one is in place.
    emit userIndexChanged();
    qCDebug(lcUserStatusDialogModel) << "Loading user status connector for user with index: " << index;
    const auto &source = userStatusConnectorSource();
    // Without a source the connector stays null. The methods that send then do nothing, while
    // local edits still work.
    _userStatusConnector = source ? source(index) : nullptr;
    init();
}

void UserStatusSelectorModel::init()
{
    if (!_userStatusConnector) {
        qCWarning(lcUserStatusDialogModel) << "No user status connector set";
        return;
    }

    connect(_userStatusConnector.data(), &UserStatusConnector::userStatusFetched, this,
        &UserStatusSelectorModel::onUserStatusFetched);
    connect(_userStatusConnector.data(), &UserStatusConnector::predefinedStatusesFetched, this,
        &UserStatusSelectorModel::onPredefinedStatusesFetched);
    connect(_userStatusConnector.data(), &UserStatusConnector::error, this, &UserStatusSelectorModel::onError);
    connect(_userStatusConnector.data(), &UserStatusConnector::userStatusSet, this,
        &UserStatusSelectorModel::onUserStatusSet);
    // Clearing a message ends in the same slot as setting a status, so both lead to finished().
    connect(_userStatusConnector.data(), &UserStatusConnector::messageCleared, this,
        &UserStatusSelectorModel::onUserStatusSet);

    // The fetches come after the connections, so that even an answer given during the call is
    // received.
    _userStatusConnector->fetchUserStatus();
    _userStatusConnector->fetchPredefinedStatuses();
    emit busyStatusSupportedChanged();
}

// Takes over every field from the server, replacing local edits that have not been sent. The clear
// time has its own signal because its display text is a separate property.
void UserStatusSelectorModel::onUserStatusFetched(const UserStatus &status)
{
    _userStatus.setState(status.state());
    _userStatus.setMessage(status.message());
    _userStatus.setMessagePredefined(status.messagePredefined());
    _userStatus.setId(status.id());
    _userStatus.setClearAt(status.clearAt());
    _userStatus.setIcon(status.icon());
    emit userStatusChanged();
    emit clearAtDisplayStringChanged();
}

void UserStatusSelectorModel::onPredefinedStatusesFetched(const QList<UserStatus> &statuses)
{
    _predefinedStatuses = statuses;
    emit predefinedStatusesChanged();
}

void UserStatusSelectorModel::onUserStatusSet()
{
    emit finished();
}

void UserStatusSelectorModel::onError(UserStatusConnector::Error error)
{
    qCWarning(lcUserStatusDialogModel) << "Error:"
                                       << QMetaEnum::fromType<UserStatusConnector::Error>().valueToKey(int(error));

    // There is no default branch, so compilers that check enum switches can point out a newly
    // added error that has no text yet.
    switch (error) {
    case UserStatusConnector::Error::CouldNotFetchUserStatus:
        setError(tr("Could not fetch status. Make sure you are connected to the server."));
        return;
    case UserStatusConnector::Error::CouldNotFetchPredefinedUserStatuses:
        setError(tr("Could not fetch predefined statuses. Make sure you are connected to the server."));
        return;
    case UserStatusConnector::Error::UserStatusNotSupported:
        setError(tr("Status feature is not supported. You will not be able to set your status."));
        return;
    case UserStatusConnector::Error::EmojisNotSupported:
        setError(tr("Emojis are not supported. Some status functionality may not work."));
        return;
    case UserStatusConnector::Error::CouldNotSetUserStatus:
        setError(tr("Could not set status. Make sure you are connected to the server."));
        return;
    case UserStatusConnector::Error::CouldNotClearMessage:
        setError(tr("Could not clear status message. Make sure you are connected to the server."));
        return;
    }
}

void UserStatusSelectorModel::setError(const QString &message)
{
    _errorMessage = message;
    emit errorMessageChanged();
}

// Goes through setError() so that the change signal is emitted and a displayed error disappears.
void UserStatusSelectorModel::clearError()
{
    setError(QString());
}

bool UserStatusSelectorModel::busyStatusSupported() const
{
    return _userStatusConnector && _userStatusConnector->supportsBusyStatus();
}

QUrl UserStatusSelectorModel::onlineIcon() const
{
    return Theme::instance()->statusOnlineImageSource();
}

QUrl UserStatusSelectorModel::awayIcon() const
{
    return Theme::instance()->statusAwayImageSource();
}

QUrl UserStatusSelectorModel::dndIcon() const
{
    return Theme::instance()->statusDoNotDisturbImageSource();
}

QUrl UserStatusSelectorModel::busyIcon() const
{
    return Theme::instance()->statusBusyImageSource();
}

QUrl UserStatusSelectorModel::invisibleIcon() const
{
    return Theme::instance()->statusInvisibleImageSource();
}

// Unlike the other setters this one sends immediately, and the status object it passes on includes
// the message, emoji and clear time as they currently stand in the model. Choosing the current
// state again sends nothing.
void UserStatusSelectorModel::setOnlineStatus(UserStatus::OnlineStatus status)
{
    if (!_userStatusConnector || status == _userStatus.state())
        return;
    _userStatus.setState(status);
    _userStatusConnector->setUserStatus(_userStatus);
    emit userStatusChanged();
}

// Changes the local copy only. Text typed by the user no longer matches a predefined status, so
// the mark is removed; the same holds for the emoji below.
void UserStatusSelectorModel::setUserStatusMessage(const QString &message)
{
    _userStatus.setMessage(message);
    _userStatus.setMessagePredefined(false);
    emit userStatusChanged();
}

void UserStatusSelectorModel::setUserStatusEmoji(const QString &emoji)
{
    _userStatus.setIcon(emoji);
    _userStatus.setMessagePredefined(false);
    emit userStatusChanged();
}

// Copies everything but the online state, so choosing a predefined message leaves the user online,
// away or busy as before. Nothing is sent yet.
void UserStatusSelectorModel::setPredefinedStatus(const UserStatus &status)
{
    _userStatus.setMessagePredefined(true);
    _userStatus.setId(status.id());
    _userStatus.setMessage(status.message());
    _userStatus.setIcon(status.icon());
    _userStatus.setClearAt(status.clearAt());
    emit userStatusChanged();
    emit clearAtDisplayStringChanged();
}

// Translates the chosen stage into a clear time. Periods are in seconds, so four hours are 14400,
// while today and this week name the end of a day or week instead. For DontClear the optional
// stays empty, which means no clearing.
void UserStatusSelectorModel::setClearAt(ClearStageType stage)
{
    Optional<ClearAt> clearAt;
    switch (stage) {
    case ClearStageType::DontClear:
        break;
    case ClearStageType::HalfHour:
        clearAt = ClearAt{ClearAtType::Period, 0, 1800, QString()};
        break;
    case ClearStageType::OneHour:
        clearAt = ClearAt{ClearAtType::Period, 0, 3600, QString()};
        break;
    case ClearStageType::FourHour:
        clearAt = ClearAt{ClearAtType::Period, 0, 14400, QString()};
        break;
    case ClearStageType::Today:
        clearAt = ClearAt{ClearAtType::EndOf, 0, 0, QStringLiteral("day")};
        break;
    case ClearStageType::Week:
        clearAt = ClearAt{ClearAtType::EndOf, 0, 0, QStringLiteral("week")};
        break;
    }
    _userStatus.setClearAt(clearAt);
    emit clearAtDisplayStringChanged();
}

// The old error is cleared before sending, so that a text shown afterwards belongs to this
// attempt.
void UserStatusSelectorModel::setUserStatus()
{
    if (!_userStatusConnector)
        return;
    clearError();
    _userStatusConnector->setUserStatus(_userStatus);
}

// Asks the server to clear the message but leaves the local copy as it is.
void UserStatusSelectorModel::clearUserStatus()
{
    if (!_userStatusConnector)
        return;
    clearError();
    _userStatusConnector->clearMessage();
}

// DontClear leaves the switch and shares the final return with any value outside the enum.
QString UserStatusSelectorModel::clearStageTypeToString(ClearStageType stage) const
{
    switch (stage) {
    case ClearStageType::DontClear:
        break;
    case ClearStageType::HalfHour:
        return tr("30 minutes");
    case ClearStageType::OneHour:
        return tr("1 hour");
    case ClearStageType::FourHour:
        return tr("4 hours");
    case ClearStageType::Today:
        return tr("Today");
    case ClearStageType::Week:
        return tr("This week");
    }
    return tr("Don't clear");
}

// Gives QML a list of maps, each pairing the label to show with the stage to hand back to
// setClearAt().
QVariantList UserStatusSelectorModel::clearStageTypes() const
{
    QVariantList stages;
    for (const ClearStageType stage : _clearStages) {
        stages.append(QVariantMap{{QStringLiteral("display"), clearStageTypeToString(stage)},
            {QStringLiteral("clearStageType"), QVariant::fromValue(stage)}});
    }
    return stages;
}

QString UserStatusSelectorModel::clearAtDisplayString() const
{
    return clearAtToString(_userStatus);
}

// Serves statuses other than the edited one, for example an entry of the predefined list.
QString UserStatusSelectorModel::clearAtReadable(const UserStatus &status) const
{
    return clearAtToString(status);
}

// Works for all three kinds of clear time. A period is shown at its full length, while a timestamp
// is shown as the time left from now.
QString UserStatusSelectorModel::clearAtToString(const UserStatus &status) const
{
    const Optional<ClearAt> clearAt = status.clearAt();
    if (!clearAt)
        return tr("Don't clear");

    switch (clearAt->_type) {
    case ClearAtType::Period:
        return timeDifferenceToString(clearAt->_period);
    case ClearAtType::EndOf:
        // Any end other than "day" reads as this week.
        return clearAt->_endof == QLatin1String("day") ? tr("Today") : tr("This week");
    case ClearAtType::Timestamp: {
        // The clock comes from the replaceable provider. A timestamp already past gives a negative
        // difference, which reads as less than a minute.
        const qint64 now = _dateTimeProvider->currentDateTime().toSecsSinceEpoch();
        return timeDifferenceToString(static_cast<int>(clearAt->_timestamp - now));
    }
    }
    return tr("Don't clear");
}

// Picks the largest fitting unit and rounds up, so the text never promises less time than is left.
// 1800 gives 30 minutes, 3599 gives 60 minutes, 3600 gives 1 hour, 5400 gives 2 hours and 90000
// gives 2 days. Dividing by 60.0 rather than 60 keeps the fraction that the rounding needs.
QString UserStatusSelectorModel::timeDifferenceToString(int seconds) const
{
    if (seconds < 60)
        return tr("Less than a minute");
    if (seconds < 3600)
        return tr("%n minute(s)", "", static_cast<int>(std::ceil(seconds / 60.0)));
    if (seconds < 86400)
        return tr("%n hour(s)", "", static_cast<int>(std::ceil(seconds / 3600.0)));
    return tr("%n day(s)", "", static_cast<int>(std::ceil(seconds / 86400.0)));
}

} // namespace Kiv
