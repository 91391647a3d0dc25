#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

Q_MOC_INCLUDE("accounts/accountstate.h")

class QJsonDocument;

namespace Kiv {

class AccountState;
class JsonApiJob;

/// Watches one incoming chat call while its notification window is shown, and says when the
/// window should close (stopNotifying): the user joined the call, the call has no participants
/// left, or a minute passed. While checking it asks the server every 5 s, never twice at once.
class CallStateChecker : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString token READ token WRITE setToken NOTIFY tokenChanged)
    Q_PROPERTY(Kiv::AccountState *accountState READ accountState WRITE setAccountState NOTIFY accountStateChanged)
    Q_PROPERTY(bool checking READ checking WRITE setChecking NOTIFY checkingChanged)

public:
    static constexpr int statusCheckIntervalMs = 5000;
    static constexpr int notificationTimeoutMs = 60000;

    explicit CallStateChecker(QObject *parent = nullptr);

    QString token() const { return _token; }
    AccountState *accountState() const { return _accountState; }
    bool checking() const { return _checking; }

    /// Seams for tests: the poll and time-out intervals.
    void setStatusCheckInterval(int msec) { _statusCheckTimer.setInterval(msec); }
    void setNotificationTimeout(int msec) { _notificationTimer.setInterval(msec); }

signals:
    void tokenChanged();
    void accountStateChanged();
    void checkingChanged();
    void stopNotifying();

public slots:
    void setToken(const QString &token);
    void setAccountState(Kiv::AccountState *accountState);
    void setChecking(bool checking);
    void slotStatusCheckTimerElapsed();
    void slotNotificationTimerElapsed();
    void slotCallStateReceived(const QJsonDocument &json, int statusCode);
    void reset();

private:
    void startCallStateCheck();
    bool isNewCallApi() const;

    QPointer<AccountState> _accountState;
    QString _token;
    QTimer _statusCheckTimer;
    QTimer _notificationTimer;
    QPointer<JsonApiJob> _stateCheckJob;
    bool _checking = false;
};

} // namespace Kiv
