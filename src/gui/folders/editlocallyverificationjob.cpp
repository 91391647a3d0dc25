#include "folders/editlocallyverificationjob.h"

#include "account/account.h"
#include "network/abstractnetworkjob.h"

#include <QDir>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

namespace Kiv {

Q_LOGGING_CATEGORY(lcEditLocallyVerificationJob, "corvane.gui.editlocallyverificationjob", QtInfoMsg)

namespace {
const QLatin1String verificationPath("/ocs/v2.php/apps/files/api/v1/openlocaleditor/%1");
}

EditLocallyVerificationJob::EditLocallyVerificationJob(const AccountStatePtr &accountState, const QString &relPath,
    const QString &token, QObject *parent)
    : QObject(parent)
    , _accountState(accountState)
    , _relPath(relPath)
    , _token(token)
{
}

EditLocallyVerificationJob::~EditLocallyVerificationJob()
{
    // An answer that arrives after the job is gone is dropped with the request.
    if (_reply) {
        _reply->abort();
        _reply->deleteLater();
    }
}

bool EditLocallyVerificationJob::isTokenValid(const QString &token)
{
    if (token.isEmpty())
        return false;
    static const QRegularExpression tokenRegex(QStringLiteral("^[a-zA-Z0-9]{128}$"));
    return tokenRegex.match(token).hasMatch();
}

bool EditLocallyVerificationJob::isRelPathValid(const QString &relPath)
{
    if (relPath.isEmpty())
        return false;
    const QString path = relPath.startsWith(QLatin1Char('/')) ? relPath : QLatin1Char('/') + relPath;
    if (path != QDir::cleanPath(path))
        return false;
    // cleanPath keeps a leading "..", and a backslash or an encoded form hides one from it: no
    // segment may name a parent, whichever separator or encoding it comes in.
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    const QString decoded = QUrl::fromPercentEncoding(relPath.toUtf8());
    const QStringList segments = decoded.split(separators);
    return std::none_of(segments.cbegin(), segments.cend(),
        [](const QString &segment) { return segment == QLatin1String("..") || segment == QLatin1String("."); });
}

void EditLocallyVerificationJob::start()
{
    if (!isTokenValid(_token)) {
        qCWarning(lcEditLocallyVerificationJob)
            << "Edit locally request is missing a valid token, will not open file. ";
        emit error(tr("Invalid token received."), tr("Please try again."));
        return;
    }
    if (!isRelPathValid(_relPath)) {
        qCWarning(lcEditLocallyVerificationJob) << "Provided relPath was:" << _relPath << "which is not canonical.";
        emit error(tr("Invalid file path was provided."), tr("Please try again."));
        return;
    }
    const AccountPtr account = _accountState ? _accountState->account() : AccountPtr();
    if (!account) {
        qCWarning(lcEditLocallyVerificationJob) << "No account found to edit file " << _relPath << " locally.";
        emit error(tr("Could not find an account for local editing."), tr("Please try again."));
        return;
    }

    const QString encodedToken = QString::fromUtf8(QUrl::toPercentEncoding(_token));
    const QString encodedRelPath = QLatin1Char('/') + QString::fromUtf8(QUrl::toPercentEncoding(_relPath));

    // The request path carries the token, and the network jobs log the paths they request; so the
    // request is sent here, straight through the account's access manager (which adds the
    // account's credentials for its own origin only), and only the outcome is logged.
    QUrl url = account->url();
    url.setPath(url.path().endsWith(QLatin1Char('/')) ? url.path().chopped(1) + verificationPath.arg(encodedToken)
                                                      : url.path() + verificationPath.arg(encodedToken),
        QUrl::StrictMode);
    // The encoded path goes into the query as it is: "/" stays plain, the "%2F" between components
    // is decoded by the server, which so receives the path itself.
    url.setQuery(QStringLiteral("path=%1&format=json").arg(encodedRelPath), QUrl::StrictMode);

    QNetworkRequest request(url);
    request.setRawHeader("OCS-APIREQUEST", "true");
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    if (const int timeout = AbstractNetworkJob::httpTimeout(); timeout > 0)
        request.setTransferTimeout(timeout * 1000);
    // Shared: the account may replace its access manager (new credentials) while the request runs.
    _networkAccessManager = account->sharedNetworkAccessManager();
    QNetworkReply *reply = _networkAccessManager->post(request, QByteArray());
    _reply = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        qCInfo(lcEditLocallyVerificationJob)
            << "Verification of the request to edit" << _relPath << "answered with HTTP status" << status;
        responseReceived(status);
    });
}

void EditLocallyVerificationJob::responseReceived(int statusCode)
{
    if (statusCode == 200) {
        emit finished();
        return;
    }
    emit error(tr("Could not start editing locally."),
        tr("An error occurred trying to verify the request to edit locally."));
}

} // namespace Kiv
