/*
 * Holds one user status as a plain value: the setters store what they are given without checking
 * it, and the getters return it unchanged. Only the state carries logic, being mapped to a theme
 * image for display and to and from the server's word. The two word mappings must stay in step,
 * since a state whose word is not read back turns into Online.
 */
#include "services/userstatus.h"

#include "config/theme.h"

namespace Kiv {

UserStatus::UserStatus() = default;

UserStatus::UserStatus(const QString &id, const QString &message, const QString &icon, OnlineStatus state,
    bool messagePredefined, const Optional<ClearAt> &clearAt)
    : _id(id)
    , _message(message)
    , _icon(icon)
    , _state(state)
    , _messagePredefined(messagePredefined)
    , _clearAt(clearAt)
{
}

QString UserStatus::id() const
{
    return _id;
}

QString UserStatus::message() const
{
    return _message;
}

QString UserStatus::icon() const
{
    return _icon;
}

UserStatus::OnlineStatus UserStatus::state() const
{
    return _state;
}

bool UserStatus::messagePredefined() const
{
    return _messagePredefined;
}

Optional<ClearAt> UserStatus::clearAt() const
{
    return _clearAt;
}

QUrl UserStatus::stateIcon() const
{
    const auto theme = Theme::instance();
    switch (_state) {
    case OnlineStatus::Away:
        return theme->statusAwayImageSource();
    case OnlineStatus::DoNotDisturb:
        return theme->statusDoNotDisturbImageSource();
    case OnlineStatus::Busy:
        return theme->statusBusyImageSource();
    // Both share one image, so the icon cannot tell them apart; state() can.
    case OnlineStatus::Invisible:
    case OnlineStatus::Offline:
        return theme->statusInvisibleImageSource();
    case OnlineStatus::Online:
        // Online leaves the switch for the last return, which also catches a value outside the
        // enum, such as a cast 9.
        break;
    }
    return theme->statusOnlineImageSource();
}

void UserStatus::setId(const QString &id)
{
    _id = id;
}

void UserStatus::setMessage(const QString &message)
{
    _message = message;
}

void UserStatus::setIcon(const QString &icon)
{
    _icon = icon;
}

void UserStatus::setState(OnlineStatus state)
{
    _state = state;
}

void UserStatus::setMessagePredefined(bool value)
{
    _messagePredefined = value;
}

void UserStatus::setClearAt(const Optional<ClearAt> &clearAt)
{
    _clearAt = clearAt;
}

QString UserStatus::stateToServerString(OnlineStatus state)
{
    switch (state) {
    case OnlineStatus::Away:
        return QStringLiteral("away");
    case OnlineStatus::DoNotDisturb:
        return QStringLiteral("dnd");
    case OnlineStatus::Busy:
        return QStringLiteral("busy");
    case OnlineStatus::Invisible:
        return QStringLiteral("invisible");
    case OnlineStatus::Offline:
        return QStringLiteral("offline");
    // With no default label, compilers can warn here when a new enumerator is not handled.
    case OnlineStatus::Online:
        break;
    }
    return QStringLiteral("online");
}

// Matching is exact and case-sensitive: "dnd" gives DoNotDisturb, while "DND" or an empty word
// passes every test and ends as Online.
UserStatus::OnlineStatus UserStatus::stateFromServerString(const QString &word)
{
    if (word == QLatin1String("away"))
        return OnlineStatus::Away;
    if (word == QLatin1String("dnd"))
        return OnlineStatus::DoNotDisturb;
    if (word == QLatin1String("busy"))
        return OnlineStatus::Busy;
    if (word == QLatin1String("invisible"))
        return OnlineStatus::Invisible;
    if (word == QLatin1String("offline"))
        return OnlineStatus::Offline;
    return OnlineStatus::Online;
}

} // namespace Kiv
