#pragma once

#include "vandrasynclib.h"

#include "result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantMap>

#include <vector>

namespace Kiv {

/// One <d:response> of a WebDAV multistatus reply.
struct VANDRASYNC_EXPORT DavResponse {
    /// The href, fully decoded to a path (a full URL is reduced to its path). A collection's path
    /// always ends in "/", a file's never.
    QString path;
    bool isCollection = false;
    /// Properties the server answered with a 2xx propstat, keyed by local name, as text: a leaf's
    /// text; for "resourcetype" the local names of its children ("collection" for a folder, "" for a
    /// file); for any other property with child elements the children's texts joined by ","
    /// (for example share-types "0,3").
    QMap<QString, QString> properties;
    /// The same properties in structured form: a leaf is a QString; a property with child elements
    /// is a QVariantList of its children, each a QString, or, when the child carries XML
    /// attributes, a QVariantMap with the text under "tag" and each attribute under its local name.
    QVariantMap richProperties;
};

/// A multistatus reply read in the listing form (DavResponse::properties, without the structured
/// form), cheaply: entries keep their properties as UTF-8 views into the reply, or into buffers of
/// the listing where a value had to be decoded or joined. Valid as long as the listing lives.
class VANDRASYNC_EXPORT DavListing {
public:
    struct Property {
        /// The local name.
        QByteArrayView name;
        /// The text, as DavResponse::properties has it.
        QByteArrayView value;
    };
    struct Entry {
        /// As DavResponse::path.
        QString path;
        bool isCollection = false;
        qsizetype firstProperty = 0;
        qsizetype propertyCount = 0;
    };

    /// The responses in document order, or an error text, as LsColXMLParser::parse.
    static Result<DavListing> parse(const QByteArray &xml);

    const std::vector<Entry> &entries() const { return _entries; }
    /// The properties of every entry; an entry's are its propertyCount ones from firstProperty on, in the
    /// order answered.
    const std::vector<Property> &propertyList() const { return _properties; }
    /// The entry's property of that local name (the last one answered), or null when it has none.
    const QByteArrayView *property(const Entry &entry, QByteArrayView name) const;
    /// The same for a literal name, without counting its length at run time.
    template <size_t N>
    const QByteArrayView *property(const Entry &entry, const char (&name)[N]) const
    {
        return property(entry, QByteArrayView(name, qsizetype(N - 1)));
    }
    /// The entry's properties as DavResponse::properties has them.
    QMap<QString, QString> properties(const Entry &entry) const;

private:
    friend class DavListingBuilder;

    QByteArray _xml;
    std::vector<Entry> _entries;
    std::vector<Property> _properties;
    /// Decoded or joined values; their bytes stay put when the list grows.
    std::vector<QByteArray> _owned;
};

/// Parser of a WebDAV multistatus (HTTP 207) body, as a PROPFIND answers it. Namespace aware: the
/// structure must be in "DAV:"; properties of any namespace are keyed by their local name.
class VANDRASYNC_EXPORT LsColXMLParser {
public:
    enum Form {
        WithRichProperties,
        /// DavResponse::richProperties stays empty: enough for listings, and cheaper.
        PlainProperties,
    };

    /// The responses in document order, or an error text (malformed XML, no multistatus root).
    static Result<QList<DavResponse>> parse(const QByteArray &xml);
    static Result<QList<DavResponse>> parse(const QByteArray &xml, Form form);

    /// Turns an href (a path or a full URL, percent-encoded) into a fully decoded path.
    static QString hrefToPath(const QString &href);
};

} // namespace Kiv
