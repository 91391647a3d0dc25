/*
 * Sends one OCS request and turns the reply into either jobFinished or ocsError. A subclass sets
 * path, verb, parameters and extra pass codes first; start() then encodes the parameters into the
 * query or the body and sends them. When the reply is in, finished() finds the status code and
 * compares it with _passStatusCodes, the list that decides which signal goes out. Both log
 * messages name the request through requestUrlWithoutQuery() and parametersForLog(), which keep
 * passwords out of the log.
 */
#include "accounts/ocsjob.h"

#include "config/logger.h"
#include "utility.h"

#include <QBuffer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>
#include <QUrlQuery>

Q_LOGGING_CATEGORY(lcOcs, "corvane.gui.sharing.ocs", QtInfoMsg)

namespace Kiv {

OcsJob::OcsJob(const AccountPtr &account)
    : AbstractNetworkJob(account, QString())
{
    _passStatusCodes.append(100);
    _passStatusCodes.append(200);
    _passStatusCodes.append(304);
    setIgnoreCredentialFailure(true);
}

OcsJob::~OcsJob() = default;

void OcsJob::setVerb(const QByteArray &verb)
{
    _verb = verb;
}

void OcsJob::addParam(const QString &name, const QString &value)
{
    // Setting a name again replaces its value. The hash has no fixed order, so the parameters may
    // go out in any order.
    _params.insert(name, value);
}

void OcsJob::addPassStatusCode(int code)
{
    _passStatusCodes.append(code);
}

void OcsJob::appendToPath(const QString &id)
{
    // The id is appended as it is: "shares" and "5" give "shares/5". Call it after the path has
    // been set.
    setPath(path() + QLatin1Char('/') + id);
}

void OcsJob::addRawHeader(const QByteArray &headerName, const QByteArray &value)
{
    _request.setRawHeader(headerName, value);
}

static QString percentEncoded(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

void OcsJob::start()
{
    // These two are set last and replace headers of the same name given through addRawHeader().
    _request.setRawHeader("Ocs-APIREQUEST", "true");
    _request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");

    // The job owns the body: it must outlive the reply, redirects included.
    auto *buffer = new QBuffer(this);

    QUrlQuery query;
    if (_verb == "GET") {
        // QUrlQuery keeps delimiters such as "+" as they are, so keys and values are encoded
        // beforehand: "a&b" goes in as "a%26b" and stays one value.
        for (auto it = _params.constBegin(); it != _params.constEnd(); ++it)
            query.addQueryItem(percentEncoded(it.key()), percentEncoded(it.value()));
    } else if (_verb == "POST" || _verb == "PUT") {
        QByteArray body;
        for (auto it = _params.constBegin(); it != _params.constEnd(); ++it) {
            if (!body.isEmpty())
                body.append('&');
            body.append(QUrl::toPercentEncoding(it.key()));
            body.append('=');
            body.append(QUrl::toPercentEncoding(it.value()));
        }
        buffer->setData(body);
    }
    query.addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
    // The data has to be in place before this, since QBuffer ignores setData() once it is open.
    // For GET and the other verbs the buffer is simply empty.
    buffer->open(QIODevice::ReadOnly);

    const QUrl url = Utility::concatUrlPath(account()->url(), path(), query);
    sendRequest(_verb, url, _request, buffer);
    AbstractNetworkJob::start();
}

int OcsJob::jsonReturnCode(const QJsonDocument &json, QString &message)
{
    // Missing or wrongly typed levels turn into empty objects, so a document without the expected
    // structure yields code 0 and an empty message instead of failing.
    const QJsonObject meta
        = json.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("meta")).toObject();
    const QJsonValue code = meta.value(QLatin1String("statuscode"));
    message = meta.value(QLatin1String("message")).toString();
    return code.isDouble() ? code.toInt() : 0;
}

QUrl OcsJob::requestUrlWithoutQuery() const
{
    // A GET carries its parameters in the query, where a password would show unmasked; the log
    // lists them through parametersForLog() instead.
    return Utility::concatUrlPath(account()->url(), path());
}

QString OcsJob::parametersForLog() const
{
    QStringList parts;
    for (auto it = _params.constBegin(); it != _params.constEnd(); ++it) {
        const bool secret = it.key().contains(QLatin1String("password"), Qt::CaseInsensitive);
        parts.append(it.key() + QLatin1Char('=') + (secret ? Logger::secretMask() : it.value()));
    }
    return parts.join(QLatin1Char('&'));
}

bool OcsJob::finished()
{
    QNetworkReply *r = reply();
    const QByteArray body = r ? r->readAll() : QByteArray();

    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(body, &error);
    QString message;
    int statusCode = 0;
    // A 304 usually has no body, which counts as a parse error; the HTTP status 304 is then used
    // and passes, with an empty document for jobFinished. Without a reply the code is 0.
    if (error.error != QJsonParseError::NoError) {
        statusCode = r ? r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
        qCWarning(lcOcs) << "Could not parse reply to" << _verb << requestUrlWithoutQuery() << parametersForLog()
                         << error.errorString() << "in" << body.size() << "bytes";
    } else {
        statusCode = jsonReturnCode(json, message);
    }

    if (_passStatusCodes.contains(statusCode)) {
        // Goes out before jobFinished, so a receiver already has the ETag when it handles the
        // document.
        if (r && r->hasRawHeader("ETag"))
            emit etagResponseHeaderReceived(r->rawHeader("ETag"), statusCode);
        emit jobFinished(json, statusCode);
    } else {
        qCWarning(lcOcs) << "Reply to" << _verb << requestUrlWithoutQuery() << parametersForLog()
                         << "has unexpected status code:" << statusCode << message;
        emit ocsError(statusCode, message);
    }
    return true;
}

} // namespace Kiv
