/*
 * Fetches status.php and decides from the answer whether a usable server is there. start() sends
 * the request; finished() then sorts the outcome step by step: timeout, transport or HTTP failure,
 * unreadable JSON, a server that is not installed, and at last success. A step that fails ends the
 * run with one signal, so the later steps can rely on a valid reply and a JSON object.
 */
#include "network/checkserverjob.h"

#include "network/urlforlog.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QLoggingCategory>
#include <QNetworkReply>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcCheckServerJob, "corvane.sync.networkjob.checkserver", QtInfoMsg)

const QString statusPhp = QStringLiteral("status.php");
} // namespace

CheckServerJob::CheckServerJob(const JobAccountPtr &account, QObject *parent)
    : AbstractNetworkJob(account, statusPhp, parent)
{
}

QString CheckServerJob::version(const QJsonObject &info)
{
    return info.value(QLatin1String("version")).toString();
}

QString CheckServerJob::versionString(const QJsonObject &info)
{
    return info.value(QLatin1String("versionstring")).toString();
}

bool CheckServerJob::installed(const QJsonObject &info)
{
    // A missing key or a value that is not a JSON boolean, such as the string "true", counts as
    // not installed.
    return info.value(QLatin1String("installed")).toBool();
}

void CheckServerJob::start()
{
    sendRequest("GET", makeAccountUrl(path()));
    AbstractNetworkJob::start();
}

bool CheckServerJob::finished()
{
    if (timedOut()) {
        // The base has announced it with timeout(url); that ends the run.
        qCInfo(lcCheckServerJob) << "status.php of" << account()->url() << "timed out";
        return true;
    }
    QNetworkReply *r = reply();
    const int httpStatus = r ? r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    if (!r || r->error() != QNetworkReply::NoError || httpStatus != 200) {
        qCWarning(lcCheckServerJob) << "status.php of" << account()->url() << "failed:" << errorString();
        emit instanceNotFound(r);
        return true;
    }

    QJsonParseError parseError;
    // peek() leaves the body in the reply, so a receiver of instanceNotFound can still read it.
    const QJsonDocument json = QJsonDocument::fromJson(r->peek(r->bytesAvailable()), &parseError);
    if (parseError.error != QJsonParseError::NoError || !json.isObject()) {
        qCWarning(lcCheckServerJob) << "status.php did not answer with a JSON object:" << parseError.errorString();
        emit instanceNotFound(r);
        return true;
    }
    const QJsonObject info = json.object();
    if (!installed(info)) {
        qCWarning(lcCheckServerJob) << "status.php says the server is not installed";
        emit instanceNotFound(r);
        return true;
    }

    // Where the server really lives: the final URL without "status.php". Unredirected, the
    // account URL stays as it is, so callers can compare it.
    QUrl found = account()->url();
    // After a redirect the base is taken from the final URL: the path "/cloud/status.php" loses
    // the file name to become "/cloud/", then the trailing slash to become "/cloud". The query
    // belonged to the probe and goes too.
    if (redirectCount() > 0) {
        found = r->url();
        QString p = found.path();
        if (p.endsWith(statusPhp))
            p.chop(statusPhp.size());
        while (p.endsWith(QLatin1Char('/')))
            p.chop(1);
        found.setPath(p);
        found.setQuery(QString());
        qCInfo(lcCheckServerJob) << "status.php was redirected to" << urlForLog(r->url());
    }
    qCInfo(lcCheckServerJob) << "Found server at" << found << "version" << versionString(info) << "maintenance"
                             << info.value(QLatin1String("maintenance")).toBool();
    emit instanceFound(found, info);
    return true;
}

} // namespace Kiv
