#pragma once

#include "vandrasynclib.h"

#include "services/userstatus.h"

#include <QList>
#include <QObject>

namespace Kiv {

/// Reads and changes the user's status on the server. Every request answers with its signal, or
/// with error() when it failed.
class VANDRASYNC_EXPORT UserStatusConnector : public QObject {
    Q_OBJECT

public:
    enum class Error {
        CouldNotFetchUserStatus = 0,
        CouldNotFetchPredefinedUserStatuses = 1,
        UserStatusNotSupported = 2,
        EmojisNotSupported = 3,
        CouldNotSetUserStatus = 4,
        CouldNotClearMessage = 5,
    };
    Q_ENUM(Error)

    explicit UserStatusConnector(QObject *parent = nullptr);
    ~UserStatusConnector() override;

    virtual void fetchUserStatus() = 0;
    virtual void fetchPredefinedStatuses() = 0;
    /// Sends the online state and the message (predefined by id, or custom with emoji) with its clear-at.
    virtual void setUserStatus(const UserStatus &userStatus) = 0;
    virtual void clearMessage() = 0;
    virtual bool supportsBusyStatus() const = 0;
    /// The status as last fetched or set.
    virtual UserStatus userStatus() const = 0;

signals:
    void userStatusFetched(const Kiv::UserStatus &userStatus);
    void predefinedStatusesFetched(const QList<Kiv::UserStatus> &statuses);
    void userStatusSet();
    void messageCleared();
    void error(Kiv::UserStatusConnector::Error error);
    /// The fetched status differs from the one known before.
    void serverUserStatusChanged();
};

} // namespace Kiv
