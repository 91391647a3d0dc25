#pragma once

#include "activitydata.h"

#include <QObject>
#include <QPointer>
#include <QString>

class QJsonDocument;

namespace Kiv {

class AccountState;
class JsonApiJob;

/// Fetches an account's server notifications once and hands them over as activities: all
/// notifications, and the incoming calls that still ring. One handler per fetch; it deletes itself
/// after answering, or at once when it cannot start.
class ServerNotificationHandler : public QObject {
    Q_OBJECT

public:
    static const QString notificationsPath;

    /// The account state must outlive the handler.
    explicit ServerNotificationHandler(AccountState *accountState, QObject *parent = nullptr);

    /// True when a request was sent. On false the handler is already scheduled for deletion and
    /// emits nothing.
    bool startFetchNotifications();

signals:
    void newNotificationList(const Kiv::ActivityList &notifications);
    void newIncomingCallsList(const Kiv::ActivityList &calls);
    void jobFinished();

public slots:
    void slotNotificationsReceived(const QJsonDocument &json, int statusCode);
    void slotEtagResponseHeaderReceived(const QByteArray &value, int statusCode);

private:
    void finish();

    QPointer<JsonApiJob> _notificationJob;
    AccountState *_accountState = nullptr;
    /// The ETag sent as "If-None-Match", and the one this reply carried (null when none).
    QByteArray _sentEtag;
    QByteArray _replyEtag;
};

} // namespace Kiv
