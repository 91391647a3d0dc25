#pragma once

#include "vandrasynclib.h"

#include "network/jobaccount.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;

namespace Kiv {

/// Base of every request the library makes for an account.
///
/// Shape of a job: construct with new, configure, start(); the job sends its request with
/// sendRequest(), and when the reply finishes the base calls finished() once. A subclass emits its
/// result there and returns true, and the base deletes the job (deleteLater). A time-out aborts
/// the reply, so finished() still runs once, with timedOut() true and errorString()
/// "Connection timed out".
///
/// Redirects (301, 302, 303, 307, 308) are followed by the job itself when followRedirects() is
/// on (the default), up to maxRedirects(): the new request goes through the account's access
/// manager again, which leaves the credentials off when the target is another origin. A redirect
/// from https to http is not followed; the job then finishes with the redirect reply.
///
/// A reply that the credentials no longer accept (401) makes the account handle invalid
/// credentials, unless setIgnoreCredentialFailure(true).
class VANDRASYNC_EXPORT AbstractNetworkJob : public QObject {
    Q_OBJECT

public:
    explicit AbstractNetworkJob(const JobAccountPtr &account, const QString &path, QObject *parent = nullptr);
    ~AbstractNetworkJob() override;

    virtual void start();
    /// Ends the job without a result: deleted now, or as soon as it returns when it is delivering its reply.
    /// Its reply goes with it, and its hold on the account.
    void end();

    JobAccountPtr account() const { return _account; }

    void setPath(const QString &path);
    QString path() const { return _path; }

    void setReply(QNetworkReply *reply);
    QNetworkReply *reply() const;

    void setIgnoreCredentialFailure(bool ignore);
    bool ignoreCredentialFailure() const { return _ignoreCredentialFailure; }

    void setFollowRedirects(bool follow);
    bool followRedirects() const { return _followRedirects; }
    static constexpr int maxRedirects() { return 10; }
    /// Redirects followed so far.
    int redirectCount() const { return _redirectCount; }

    /// The "Date" header of the reply.
    QByteArray responseTimestamp() const { return _responseTimestamp; }
    /// The "X-Request-ID" this job sent.
    QByteArray requestId() const;

    /// Milliseconds.
    qint64 timeoutMsec() const;
    void setTimeout(qint64 msec);
    /// Starts the time-out again from now (done for every sent request and every received byte).
    void resetTimeout();
    bool timedOut() const { return _timedout; }

    /// Text for the user: "Connection timed out", the server's "OC-ErrorString" header, or the
    /// reply's error with the HTTP status and reason.
    QString errorString() const;
    /// errorString() with the server's exception message from the body appended. Reads the body;
    /// pass body to get it back.
    virtual QString errorStringParsingBody(QByteArray *body = nullptr);
    /// The server's exception class from the body, or empty.
    QString errorStringParsingBodyException(const QByteArray &body) const;

    /// Seconds a job waits for its reply; 0 means the built-in default of 300 s. The application
    /// sets it from the configuration at start-up.
    static int httpTimeout();
    static void setHttpTimeout(int seconds);
    static constexpr int defaultHttpTimeout = 300;

    /// A text explaining an SSL failure with a host that enforces strict transport security; empty
    /// otherwise.
    static QString hstsErrorStringFromReply(QNetworkReply *reply);

signals:
    /// The request failed without an HTTP status (connection, TLS, time-out).
    void networkError(QNetworkReply *reply);
    void networkActivity();
    /// A redirect is about to be followed; redirectCount numbers them 0, 1, 2, ...
    /// A receiver may call setFollowRedirects(false) to stop it.
    void redirected(QNetworkReply *reply, const QUrl &targetUrl, int redirectCount);
    /// The time-out struck; url is the requested URL.
    void timeout(const QUrl &url);

protected:
    /// Sends through the account's access manager; the job keeps the reply and the body (for
    /// redirects). The body is not owned.
    QNetworkReply *sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request = QNetworkRequest(),
        QIODevice *requestBody = nullptr);
    QNetworkReply *sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request,
        const QByteArray &requestBody);

    /// Called once when the final reply finished. Return true to have the job deleted.
    virtual bool finished() = 0;
    /// Called for every new reply, redirects included.
    virtual void newReplyHook(QNetworkReply *) { }

    QUrl makeAccountUrl(const QString &relativePath) const;
    QUrl makeDavUrl(const QString &relativePath) const;

    /// Builds the base error text of a reply.
    static QString networkReplyErrorString(const QNetworkReply &reply);

    JobAccountPtr _account;

protected slots:
    virtual void onTimedOut();

private:
    void slotFinished(QNetworkReply *finishedReply);
    void adoptReply(QNetworkReply *reply);
    void releaseOwnedBody();

    QString _path;
    // The manager that sent the current request: the account may replace its own (new credentials,
    // a connection check) while the request runs, and deleting a manager deletes its replies
    // without a finished signal, which left the job waiting for its time-out and ending unreported.
    QSharedPointer<QNetworkAccessManager> _networkAccessManager;
    QPointer<QNetworkReply> _reply;
    QPointer<QIODevice> _requestBody;
    QIODevice *_ownedBody = nullptr;
    QByteArray _responseTimestamp;
    QTimer _timer;
    qint64 _timeoutMsec = 0;
    bool _ignoreCredentialFailure = false;
    bool _followRedirects = true;
    bool _timedout = false;
    bool _finished = false;
    bool _delivering = false;
    int _redirectCount = 0;
};

} // namespace Kiv
