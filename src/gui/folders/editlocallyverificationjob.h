#pragma once

#include "accounts/accountstate.h"

#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

namespace Kiv {

/// Checks an edit-locally request: the token's form (128 ASCII letters and digits), a canonical file
/// path, a known account, and finally the server's confirmation (POST to the local-editor endpoint).
/// Ends with exactly one finished or error; it does not delete itself, its creator releases it.
/// The token is never logged.
class EditLocallyVerificationJob : public QObject {
    Q_OBJECT

public:
    EditLocallyVerificationJob(const AccountStatePtr &accountState, const QString &relPath, const QString &token,
        QObject *parent = nullptr);
    ~EditLocallyVerificationJob() override;

    static bool isTokenValid(const QString &token);
    static bool isRelPathValid(const QString &relPath);

signals:
    void finished();
    void error(const QString &message, const QString &informativeText);

public slots:
    void start();
    void responseReceived(int statusCode);

private:
    const AccountStatePtr _accountState;
    const QString _relPath;
    const QString _token;
    QSharedPointer<QNetworkAccessManager> _networkAccessManager;
    QPointer<QNetworkReply> _reply;
};

} // namespace Kiv
