#pragma once

#include "vandrasynclib.h"

#include "optional.h"

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QUrl>

namespace Kiv {

enum class ClearAtType {
    Period = 0, ///< after a number of seconds
    EndOf = 1, ///< at the end of the "day" or "week"
    Timestamp = 2, ///< at a point in time
};

/// When a status message clears itself.
struct VANDRASYNC_EXPORT ClearAt {
    ClearAtType _type = ClearAtType::Period;
    /// Seconds since the epoch (Timestamp).
    qint64 _timestamp = 0;
    /// Seconds (Period).
    int _period = 0;
    /// "day" or "week" (EndOf).
    QString _endof;
};

/// A user's status on the server: online state and an optional message with emoji.
class VANDRASYNC_EXPORT UserStatus {
    Q_GADGET
    Q_PROPERTY(QString id READ id)
    Q_PROPERTY(QString message READ message)
    Q_PROPERTY(QString icon READ icon)
    Q_PROPERTY(Kiv::UserStatus::OnlineStatus state READ state)
    Q_PROPERTY(bool messagePredefined READ messagePredefined)
    Q_PROPERTY(QUrl stateIcon READ stateIcon)

public:
    /// DoNotDisturb is 1: callers test that value to hold back notifications and calls.
    enum class OnlineStatus : quint8 {
        Online = 0,
        DoNotDisturb = 1,
        Away = 2,
        Busy = 3,
        Offline = 4,
        Invisible = 5,
    };
    Q_ENUM(OnlineStatus)

    UserStatus();
    UserStatus(const QString &id, const QString &message, const QString &icon, OnlineStatus state,
        bool messagePredefined, const Optional<ClearAt> &clearAt = {});

    QString id() const;
    QString message() const;
    QString icon() const;
    OnlineStatus state() const;
    bool messagePredefined() const;
    Optional<ClearAt> clearAt() const;
    /// Image of the online state, from the theme.
    QUrl stateIcon() const;

    void setId(const QString &id);
    void setMessage(const QString &message);
    void setIcon(const QString &icon);
    void setState(OnlineStatus state);
    void setMessagePredefined(bool value);
    void setClearAt(const Optional<ClearAt> &clearAt);

    /// The server's word for a state ("online", "dnd", ...) and back; unknown words give Online.
    static QString stateToServerString(OnlineStatus state);
    static OnlineStatus stateFromServerString(const QString &word);

private:
    QString _id;
    QString _message;
    QString _icon;
    OnlineStatus _state = OnlineStatus::Online;
    bool _messagePredefined = false;
    Optional<ClearAt> _clearAt;
};

} // namespace Kiv

Q_DECLARE_METATYPE(Kiv::UserStatus)
Q_DECLARE_METATYPE(Kiv::ClearAt)
