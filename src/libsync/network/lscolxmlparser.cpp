#include "network/lscolxmlparser.h"

#include <QByteArray>
#include <QVarLengthArray>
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

/// The names of the properties the jobs ask for: every entry shares these strings instead of
/// allocating its own.
QString propertyName(QStringView name)
{
    static const QString known[] = {QStringLiteral("resourcetype"), QStringLiteral("getlastmodified"),
        QStringLiteral("getcontentlength"), QStringLiteral("getetag"), QStringLiteral("size"), QStringLiteral("fileid"),
        QStringLiteral("id"), QStringLiteral("permissions"), QStringLiteral("checksums"),
        QStringLiteral("is-encrypted"), QStringLiteral("share-types"), QStringLiteral("collection"),
        QStringLiteral("checksum")};
    for (const QString &candidate : known) {
        if (candidate == name)
            return candidate;
    }
    return name.toString();
}

struct PropertyValue {
    QString text;
    QVariant rich;
    QStringList childNames;
};

// Reads one property element up to its end tag; the reader stands on its start tag.
PropertyValue readProperty(QXmlStreamReader &reader, bool rich)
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
            if (leafText.isEmpty())
                leafText = reader.text().toString();
            else
                leafText += reader.text();
        } else if (token == QXmlStreamReader::StartElement) {
            const QString name = propertyName(reader.name());
            const QXmlStreamAttributes attributes = rich ? reader.attributes() : QXmlStreamAttributes();
            const QString text = reader.readElementText(QXmlStreamReader::IncludeChildElements);
            value.childNames.append(name);
            childTexts.append(text);
            if (!rich)
                continue;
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
        if (rich)
            value.rich = leafText;
    } else {
        value.text = childTexts.size() == 1 ? childTexts.first() : childTexts.join(QLatin1Char(','));
        if (rich)
            value.rich = children;
    }
    return value;
}

int statusCode(QStringView statusLine)
{
    // "HTTP/1.1 200 OK": the number after the first run of spaces.
    statusLine = statusLine.trimmed();
    qsizetype at = statusLine.indexOf(QLatin1Char(' '));
    if (at < 0)
        return 0;
    while (at < statusLine.size() && statusLine.at(at) == QLatin1Char(' '))
        ++at;
    qsizetype end = at;
    while (end < statusLine.size() && statusLine.at(end) != QLatin1Char(' '))
        ++end;
    return statusLine.mid(at, end - at).toInt();
}

void readPropstat(QXmlStreamReader &reader, DavResponse *response, bool rich)
{
    QVarLengthArray<std::pair<QString, PropertyValue>, 16> props;
    int status = 200; // a propstat without status counts as answered
    while (reader.readNextStartElement()) {
        if (isDav(reader, "prop")) {
            while (reader.readNextStartElement()) {
                QString name = propertyName(reader.name());
                props.append({std::move(name), readProperty(reader, rich)});
            }
        } else if (isDav(reader, "status")) {
            status = statusCode(reader.readElementText());
        } else {
            reader.skipCurrentElement();
        }
    }
    if (status < 200 || status > 299)
        return;
    for (auto &[name, value] : props) {
        if (name == QLatin1String("resourcetype")) {
            const QString types = value.childNames.size() == 1 ? value.childNames.first()
                                                               : value.childNames.join(QLatin1Char(','));
            response->properties.insert(name, types);
            if (rich)
                response->richProperties.insert(name, types);
            response->isCollection = value.childNames.contains(QLatin1String("collection"));
        } else {
            response->properties.insert(name, value.text);
            if (rich)
                response->richProperties.insert(name, value.rich);
        }
    }
}

} // namespace

QString LsColXMLParser::hrefToPath(const QString &href)
{
    const QString trimmed = href.trimmed();
    // A plain path (the usual form) needs no URL parsing, and without escapes no decoding either.
    if (trimmed.startsWith(QLatin1Char('/')))
        return trimmed.contains(QLatin1Char('%')) ? QUrl::fromPercentEncoding(trimmed.toUtf8()) : trimmed;
    const QUrl url(trimmed, QUrl::StrictMode);
    if (url.isValid() && !url.scheme().isEmpty())
        return url.path(QUrl::FullyDecoded);
    return QUrl::fromPercentEncoding(trimmed.toUtf8());
}

Result<QList<DavResponse>> LsColXMLParser::parse(const QByteArray &xml)
{
    return parse(xml, WithRichProperties);
}

Result<QList<DavResponse>> LsColXMLParser::parse(const QByteArray &xml, Form form)
{
    const bool rich = form == WithRichProperties;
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
                readPropstat(reader, &response, rich);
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
        responses.append(std::move(response));
    }
    if (reader.hasError())
        return reader.errorString();
    return responses;
}

} // namespace Kiv
