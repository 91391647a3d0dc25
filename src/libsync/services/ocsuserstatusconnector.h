#pragma once

#include "vandrasynclib.h"

#include "services/userstatusconnector.h"

#include <QJsonDocument>
#include <QPointer>
#include <QSharedPointer>
#include <QWeakPointer>

#include <memory>

namespace Kiv {

class Account;
class DateTimeProvider;
class JsonApiJob;
using AccountPtr = QSharedPointer<Account>;

/// User status through the server's OCS user-status API, below
/// "ocs/v2.php/apps/user_status/api/v1":
///   GET    user_status                 the current status
///   GET    predefined_statuses         the server's predefined messages
///   PUT    user_status/status          statusType=<online|away|dnd|busy|invisible|offline>
///   PUT    user_status/message/predefined   messageId=<id>[&clearAt=<epoch seconds>]
///   PUT    user_status/message/custom  statusIcon=<emoji>&message=<text>[&clearAt=<epoch seconds>]
///   DELETE user_status/message         clears the message
/// Without the "user_status" capability every request ends in error(UserStatusNotSupported).
///
/// The connector belongs to its account, so it holds the account weakly.
class VANDRASYNC_EXPORT OcsUserStatusConnector : public UserStatusConnector {
    Q_OBJECT

public:
    explicit OcsUserStatusConnector(AccountPtr account, QObject *parent = nullptr);
    ~OcsUserStatusConnector() override;

    void fetchUserStatus() override;
    void fetchPredefinedStatuses() override;
    void setUserStatus(const UserStatus &userStatus) override;
    void clearMessage() override;
    bool supportsBusyStatus() const override;
    UserStatus userStatus() const override;

    /// Seam for tests: the source of "now" for clear-at times. Takes ownership.
    void setDateTimeProvider(std::unique_ptr<DateTimeProvider> provider);

    /// The epoch second at which a clear-at ends, counted from now.
    qint64 clearAtToTimestamp(const ClearAt &clearAt) const;
    /// Whether a request of this connector is still out.
    bool hasPendingRequests() const;

private:
    JsonApiJob *makeJob(const QString &path);
    bool userStatusSupported() const;
    void onUserStatusFetched(const QJsonDocument &json, int statusCode);
    void onPredefinedStatusesFetched(const QJsonDocument &json, int statusCode);
    void sendOnlineStatus();
    void onOnlineStatusSent(int statusCode);
    void sendMessage();
    void onMessageSent(int statusCode);

    QWeakPointer<Account> _account;
    std::unique_ptr<DateTimeProvider> _dateTimeProvider;
    UserStatus _userStatus;
    UserStatus _pendingStatus;
    bool _hasFetchedStatus = false;
    QPointer<JsonApiJob> _getUserStatusJob;
    QPointer<JsonApiJob> _getPredefinedStatusesJob;
    QPointer<JsonApiJob> _setOnlineStatusJob;
    QPointer<JsonApiJob> _setMessageJob;
    QPointer<JsonApiJob> _clearMessageJob;
};

} // namespace Kiv
