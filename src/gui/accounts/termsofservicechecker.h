#pragma once

#include <QObject>
#include <QPointer>
#include <QSharedPointer>

class QJsonDocument;

namespace Kiv {

class Account;
class JsonApiJob;
using AccountPtr = QSharedPointer<Account>;

/// Asks the server's terms-of-service app ("ocs/v2.php/apps/terms_of_service/terms") whether the
/// user has accepted the terms. Every check ends with done, also when the request fails (then
/// needToSign keeps its last answer), so whoever waits for it never waits for ever.
class TermsOfServiceChecker : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool needToSign READ needToSign NOTIFY needToSignChanged)

public:
    explicit TermsOfServiceChecker(QObject *parent = nullptr);
    explicit TermsOfServiceChecker(const AccountPtr &account, QObject *parent = nullptr);
    ~TermsOfServiceChecker() override;

    bool needToSign() const;
    /// Whether the last check got an answer to evaluate; false after a request without answer.
    bool lastCheckAnswered() const { return _lastCheckAnswered; }
    void checkServerTermsOfService();

    /// Milliseconds each request may take (57 s); the seam for tests.
    static int requestTimeout();
    static void setRequestTimeout(int msec);

signals:
    void needToSignChanged();
    void done();

public slots:
    /// A check, unless one is running: every request of a sync run may meet the refusal.
    void start();

private slots:
    void slotServerTermsOfServiceRecieved(const QJsonDocument &reply);

private:
    AccountPtr _account;
    QPointer<JsonApiJob> _job;
    bool _needToSign = false;
    bool _lastCheckAnswered = false;
};

} // namespace Kiv
