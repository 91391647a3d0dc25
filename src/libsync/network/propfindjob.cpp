/*
 * Asks the server for chosen properties of one resource and hands them out as a map. start() sends
 * the XML that requestBody() builds from the property list, so setProperties() has to come first.
 * finished() parses the multistatus reply, picks the entry whose path matches the request and
 * emits result; every other outcome leads to finishedWithError. requestBody() is static and keeps
 * its last body per thread, so other jobs can use it too.
 */
#include "network/propfindjob.h"

#include "network/accessmanager.h"
#include "network/davnamespace.h"
#include "network/lscolxmlparser.h"

#include <QLoggingCategory>
#include <QNetworkReply>
#include <QXmlStreamWriter>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcPropfindJob, "corvane.sync.networkjob.propfind", QtInfoMsg)

QString withoutTrailingSlash(QString path)
{
    // The size check keeps the root: "/Docs//" becomes "/Docs", but "/" stays "/".
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}
} // namespace

PropfindJob::PropfindJob(const JobAccountPtr &account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void PropfindJob::setProperties(const QList<QByteArray> &properties)
{
    _properties = properties;
}

QByteArray PropfindJob::requestBody(const QList<QByteArray> &properties)
{
    // Discovery asks every folder for the same list: the last body is kept, per thread.
    thread_local QList<QByteArray> lastProperties;
    thread_local QByteArray lastBody;
    // An empty lastBody means that nothing was built on this thread yet. Without that check a
    // first call with an empty list would equal the initial lastProperties and return no XML at
    // all.
    if (!lastBody.isEmpty() && properties == lastProperties)
        return lastBody;
    static const QString dav = QStringLiteral("DAV:");
    QByteArray body;
    QXmlStreamWriter writer(&body);
    writer.writeStartDocument();
    // Written before the root element is opened, so both prefixes are declared on propfind and the
    // property elements can use them without declaring their own.
    writer.writeNamespace(dav, QStringLiteral("d"));
    writer.writeNamespace(QString::fromLatin1(Dav::serverNamespace), QString::fromLatin1(Dav::serverNamespacePrefix));
    writer.writeStartElement(dav, QStringLiteral("propfind"));
    writer.writeStartElement(dav, QStringLiteral("prop"));
    for (const QByteArray &property : properties) {
        // The namespace URI itself contains colons ("http://…", "DAV:"); the name follows the last one.
        const int colon = property.lastIndexOf(':');
        QString ns = colon < 0 ? dav : QString::fromUtf8(property.left(colon));
        // "DAV:getetag" is cut into "DAV" and "getetag", so the colon that belongs to the URI is
        // put back here. "DAV::getetag" already gives "DAV:", and a plain "getetag" took the
        // default above.
        if (ns == QLatin1String("DAV"))
            ns = dav;
        const QString name = QString::fromUtf8(colon < 0 ? property : property.mid(colon + 1));
        // An empty entry, or one that ends in a colon, has no local name, and an element without a
        // name would make the XML malformed.
        if (name.isEmpty())
            continue;
        writer.writeEmptyElement(ns, name);
    }
    writer.writeEndElement();
    writer.writeEndElement();
    writer.writeEndDocument();
    lastProperties = properties;
    lastBody = body;
    return body;
}

void PropfindJob::start()
{
    QNetworkRequest request;
    request.setAttribute(AccessManager::EngineTransferAttribute, true);
    request.setRawHeader("Depth", "0");
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/xml; charset=utf-8"));
    sendRequest("PROPFIND", makeDavUrl(path()), request, requestBody(_properties));
    AbstractNetworkJob::start();
}

bool PropfindJob::finished()
{
    QNetworkReply *r = reply();
    const int httpStatus = r ? r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    qCInfo(lcPropfindJob) << "PROPFIND of" << path() << "finished, HTTP status" << httpStatus;

    if (r && r->error() == QNetworkReply::NoError && httpStatus == 207) {
        // peek() leaves the body in the reply, so a receiver of finishedWithError can still read
        // it.
        const auto parsed = LsColXMLParser::parse(r->peek(r->bytesAvailable()));
        if (!parsed.isValid()) {
            qCWarning(lcPropfindJob) << "Could not parse the PROPFIND reply of" << path() << ":" << parsed.error();
        } else if (!parsed->isEmpty()) {
            // The resource itself; a server that answers with more than it was asked for lists it first.
            const QString wanted = withoutTrailingSlash(r->url().path(QUrl::FullyDecoded));
            // The first entry is the fallback when no path matches. Both sides are compared
            // decoded and without trailing slashes, because a collection's path ends in "/" even
            // when the request URL does not.
            const DavResponse *found = &parsed->first();
            for (const DavResponse &response : *parsed) {
                if (withoutTrailingSlash(response.path) == wanted) {
                    found = &response;
                    break;
                }
            }
            emit result(found->richProperties);
            // Leaving here keeps finishedWithError from following a result.
            return true;
        } else {
            qCWarning(lcPropfindJob) << "PROPFIND reply of" << path() << "lists nothing";
        }
    } else if (r && r->error() == QNetworkReply::NoError) {
        qCWarning(lcPropfindJob) << "PROPFIND of" << path() << "answered with HTTP status" << httpStatus
                                 << "instead of 207";
    } else {
        qCWarning(lcPropfindJob) << "PROPFIND of" << path() << "failed:" << errorString();
    }
    // The common end of all failures; r is null when the job ended without a reply, so receivers
    // have to check it.
    emit finishedWithError(r);
    return true;
}

} // namespace Kiv
