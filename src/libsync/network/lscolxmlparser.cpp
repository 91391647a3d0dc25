#include "network/lscolxmlparser.h"

#include <QByteArray>
#include <QStringList>
#include <QUrl>
#include <QXmlStreamReader>

namespace Kiv {

namespace {

const QString davNs = QStringLiteral("DAV:");

bool isDav(const QXmlStreamReader &reader, const char *name)
{
    return reader.namespaceUri() == davNs && reader.name() == QLatin1String(name);
}

struct PropertyValue
{
    QString text;
    QVariant rich;
    QStringList childNames;
};

// Reads one property element up to its end tag; the reader stands on its start tag.
PropertyValue readProperty(QXmlStreamReader &reader)
{
    PropertyValue value;
    QString leafText;
    QStringList childTexts;
    QVariantList children;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::EndElement)
            break;
        if (token == QXmlStreamReader::Characters) {
            leafText += reader.text();
        } else if (token == QXmlStreamReader::StartElement) {
            const QString name = reader.name().toString();
            const QXmlStreamAttributes attributes = reader.attributes();
            const QString text = reader.readElementText(QXmlStreamReader::IncludeChildElements);
            value.childNames.append(name);
            childTexts.append(text);
            if (attributes.isEmpty()) {
                children.append(text);
            } else {
                QVariantMap child;
                child.insert(QStringLiteral("tag"), text);
                for (const auto &attribute : attributes)
                    child.insert(attribute.name().toString(), attribute.value().toString());
                children.append(child);
            }
        }
    }
    if (value.childNames.isEmpty()) {
        value.text = leafText;
        value.rich = leafText;
    } else {
        value.text = childTexts.join(QLatin1Char(','));
        value.rich = children;
    }
    return value;
}

int statusCode(const QString &statusLine)
{
    // "HTTP/1.1 200 OK"
    const QStringList parts = statusLine.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return parts.size() >= 2 ? parts.at(1).toInt() : 0;
}

void readPropstat(QXmlStreamReader &reader, DavResponse *response)
{
    QMap<QString, PropertyValue> props;
    int status = 200; // a propstat without status counts as answered
    while (reader.readNextStartElement()) {
        if (isDav(reader, "prop")) {
            while (reader.readNextStartElement())
                props.insert(reader.name().toString(), readProperty(reader));
        } else if (isDav(reader, "status")) {
            status = statusCode(reader.readElementText());
        } else {
            reader.skipCurrentElement();
        }
    }
    if (status < 200 || status > 299)
        return;
    for (auto it = props.cbegin(); it != props.cend(); ++it) {
        if (it.key() == QLatin1String("resourcetype")) {
            response->properties.insert(it.key(), it->childNames.join(QLatin1Char(',')));
            response->richProperties.insert(it.key(), it->childNames.join(QLatin1Char(',')));
            response->isCollection = it->childNames.contains(QLatin1String("collection"));
        } else {
            response->properties.insert(it.key(), it->text);
            response->richProperties.insert(it.key(), it->rich);
        }
    }
}

} // namespace

QString LsColXMLParser::hrefToPath(const QString &href)
{
    const QString trimmed = href.trimmed();
    const QUrl url(trimmed, QUrl::StrictMode);
    if (url.isValid() && !url.scheme().isEmpty())
        return url.path(QUrl::FullyDecoded);
    return QUrl::fromPercentEncoding(trimmed.toUtf8());
}

Result<QList<DavResponse>> LsColXMLParser::parse(const QByteArray &xml)
{
    QXmlStreamReader reader(xml);
    if (!reader.readNextStartElement())
        return reader.hasError() ? reader.errorString() : QStringLiteral("Empty reply");
    if (!isDav(reader, "multistatus"))
        return QStringLiteral("The reply is not a WebDAV multistatus");

    QList<DavResponse> responses;
    while (reader.readNextStartElement()) {
        if (!isDav(reader, "response")) {
            reader.skipCurrentElement();
            continue;
        }
        DavResponse response;
        QString href;
        int responseStatus = 0;
        while (reader.readNextStartElement()) {
            if (isDav(reader, "href"))
                href = reader.readElementText();
            else if (isDav(reader, "propstat"))
                readPropstat(reader, &response);
            else if (isDav(reader, "status"))
                responseStatus = statusCode(reader.readElementText());
            else
                reader.skipCurrentElement();
        }
        if (reader.hasError())
            break;
        if (href.isEmpty())
            return QStringLiteral("A response of the reply has no href");
        // A response-level status other than 2xx (for example 404) names an entry that is not there.
        if (responseStatus != 0 && (responseStatus < 200 || responseStatus > 299))
            continue;
        QString path = hrefToPath(href);
        if (response.isCollection) {
            if (!path.endsWith(QLatin1Char('/')))
                path.append(QLatin1Char('/'));
        } else {
            while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
                path.chop(1);
        }
        response.path = path;
        responses.append(response);
    }
    if (reader.hasError())
        return reader.errorString();
    return responses;
}

} // namespace Kiv
