#include "network/lscolxmlparser.h"

#include <QByteArray>
#include <QVarLengthArray>
#include <QStringList>
#include <QUrl>
#include <QXmlStreamReader>

#include <algorithm>
#include <cstring>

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

// An ETag goes into request headers (If-Match, If-Range): one with a control character in it (a line break
// would start a header of its own) makes the listing invalid.
bool isSafeEtag(QByteArrayView etag)
{
    const QByteArrayView trimmed = etag.trimmed();
    return std::none_of(trimmed.begin(), trimmed.end(), [](char c) { return uchar(c) < 0x20 || uchar(c) == 0x7f; });
}

QString unsafeEtagError(const QString &path)
{
    return QStringLiteral("The ETag of %1 in the reply holds a control character").arg(path);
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

class TextBuilder;

/// Reads the subset of XML a multistatus reply is written in straight from its UTF-8 bytes: elements
/// with namespace prefixes, attributes, text with the predefined and numeric character references,
/// comments and processing instructions. It gives up on anything else (a document type, CDATA,
/// another encoding, anything not well-formed); the full reader then reads the reply instead.
/// Byte equality without the three-way compare of QByteArrayView's operator==, which the reader does for every
/// name it meets.
template <typename Word>
inline Word load(const char *at)
{
    Word word;
    std::memcpy(&word, at, sizeof(word));
    return word;
}

Q_ALWAYS_INLINE bool same(QByteArrayView a, QByteArrayView b)
{
    const qsizetype size = a.size();
    if (size != b.size())
        return false;
    const char *x = a.data();
    const char *y = b.data();
    // Names are short: compared in two words that may overlap, never past either view, without a call.
    if (size >= 8) {
        if (size > 16)
            return std::memcmp(x, y, size_t(size)) == 0;
        return load<quint64>(x) == load<quint64>(y) && load<quint64>(x + size - 8) == load<quint64>(y + size - 8);
    }
    if (size >= 4)
        return load<quint32>(x) == load<quint32>(y) && load<quint32>(x + size - 4) == load<quint32>(y + size - 4);
    for (qsizetype i = 0; i < size; ++i) {
        if (x[i] != y[i])
            return false;
    }
    return true;
}

/// A view of a string literal without a length count at run time.
template <size_t N>
constexpr QByteArrayView literal(const char (&text)[N])
{
    return QByteArrayView(text, qsizetype(N - 1));
}

/// What a byte means inside a name: part of it, its end, a character no name holds, or the prefix's colon.
enum NameByte : unsigned char { NamePart, NameEnd, NameInvalid, NameColon };

struct NameBytes {
    NameByte of[256];
    constexpr NameBytes()
        : of()
    {
        for (int c = 0; c < 256; ++c)
            of[c] = NamePart;
        for (const char c : {' ', '\n', '\t', '\r', '/', '>', '='})
            of[uchar(c)] = NameEnd;
        for (const char c : {'<', '&', '"', '\'', '?', '!', '\0'})
            of[uchar(c)] = NameInvalid;
        of[uchar(':')] = NameColon;
    }
};
constexpr NameBytes nameBytes;

/// What a byte means in text: nothing to look at, the text's end, or something to check.
enum TextByte : unsigned char { TextPlain, TextEnd, TextCheck };

struct TextBytes {
    TextByte of[256];
    constexpr TextBytes()
        : of()
    {
        for (int c = 0; c < 256; ++c)
            of[c] = c < 0x20 ? TextCheck : TextPlain;
        of[uchar('\n')] = TextPlain;
        of[uchar('\t')] = TextPlain;
        for (const char c : {'&', '>'})
            of[uchar(c)] = TextCheck;
        of[uchar('<')] = TextEnd;
    }
};
constexpr TextBytes textBytes;

/// Bytes an attribute value may hold without a closer look (not a quote, '<', '&', a control character).
struct AttributeBytes {
    bool plain[256];
    constexpr AttributeBytes()
        : plain()
    {
        for (int c = 0; c < 256; ++c)
            plain[c] = c >= 0x20;
        for (const char c : {'"', '\'', '<', '&'})
            plain[uchar(c)] = false;
    }
};
constexpr AttributeBytes attributeBytes;

class LeanReader {
public:
    enum Token { StartElement, EndElement, Characters, EndDocument, GaveUp };

    /// xml must be followed by a NUL byte (as a QByteArray's data is): the scans stop there without a bound check.
    explicit LeanReader(QByteArrayView xml)
        : _at(xml.data())
        , _begin(xml.data())
        , _end(xml.data() + xml.size())
    {
        _bindings.push_back({literal("xml"), literal("http://www.w3.org/XML/1998/namespace"), false});
    }

    bool gaveUp() const { return _gaveUp; }
    QByteArrayView name() const { return _name; }
    QByteArrayView namespaceUri() const { return _namespaceUri; }
    /// The current text: a view into the reply when stable(), else into a buffer the next token reuses.
    QByteArrayView text() const { return _text; }
    bool textIsStable() const { return _textIsStable; }

    template <size_t N>
    bool isDav(const char (&local)[N]) const
    {
        return _nameIsDav && same(_name, literal(local));
    }

    Token readNext();

    bool readNextStartElement()
    {
        for (;;) {
            // Text is passed over here: white space between elements needs no token of its own.
            if (!_pendingEnd)
                skipSpace();
            switch (readNext()) {
            case StartElement:
                return true;
            case EndElement:
            case EndDocument:
            case GaveUp:
                return false;
            case Characters:
                break;
            }
        }
    }

    void skipCurrentElement()
    {
        int depth = 1;
        while (depth > 0) {
            const Token token = readNext();
            if (token == StartElement)
                ++depth;
            else if (token == EndElement)
                --depth;
            else if (token == GaveUp || token == EndDocument)
                return;
        }
    }

    /// Appends the text up to the current element's end tag; a child element makes it give up unless
    /// includeChildren, when the texts of every element below count.
    void readElementText(bool includeChildren, TextBuilder *out);

private:
    struct Open {
        QByteArrayView qualifiedName;
        size_t bindings;
        // The start tag's resolved name: its end tag, of the same name under the same bindings, has it too.
        QByteArrayView namespaceUri;
        QByteArrayView name;
        bool dav;
    };
    struct Binding {
        QByteArrayView prefix;
        QByteArrayView uri;
        /// The URI is "DAV:", looked at once when bound rather than at every name.
        bool dav;
    };

    Token giveUp()
    {
        _gaveUp = true;
        return GaveUp;
    }
    static bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
    void skipSpace()
    {
        // White space ends a name, and nothing else below '!' does but the NUL after the reply: one look for most
        // bytes.
        while (_at < _end && uchar(*_at) <= ' ' && isSpace(*_at))
            ++_at;
    }
    /// colon: where the prefix ends in qualified, -1 for none.
    bool readName(QByteArrayView *qualified, qsizetype *colon);
    /// The innermost binding of a prefix (the default namespace's for a null one), or null.
    Q_ALWAYS_INLINE const Binding *binding(QByteArrayView prefix)
    {
        // A prefix has at least one byte: only the null one matches the default namespace's (or no) binding.
        for (int i = 0; i < _recentCount; ++i) {
            if (same(_recent[i].prefix, prefix))
                return _recent[i].binding;
        }
        return lookUp(prefix);
    }
    Q_NEVER_INLINE const Binding *lookUp(QByteArrayView prefix)
    {
        const Binding *found = nullptr;
        for (size_t i = _bindings.size(); i-- > 0;) {
            const Binding &candidate = _bindings[i];
            if (prefix.isNull() ? candidate.prefix.isNull() : same(candidate.prefix, prefix)) {
                found = &candidate;
                break;
            }
        }
        _recent[_recentCount < int(std::size(_recent)) ? _recentCount++ : _recentNext++ % std::size(_recent)] = {prefix,
            found};
        return found;
    }
    void bind(QByteArrayView prefix, QByteArrayView uri)
    {
        _bindings.push_back({prefix, uri, same(uri, literal("DAV:"))});
        _recentCount = 0;
    }
    /// Drops the bindings of the elements that end.
    void unbind(size_t kept)
    {
        if (_bindings.size() == kept)
            return;
        _bindings.resize(kept);
        _recentCount = 0;
    }
    /// An element's name, its prefix bound (the default namespace when without).
    bool resolveElement(QByteArrayView qualified, qsizetype colon);
    bool skipPast(const char *terminator);
    Token startTag();
    Token endTag();
    Token characters();
    bool decode(QByteArrayView raw);

    const char *_at;
    const char *_begin;
    const char *_end;
    std::vector<Open> _open;
    std::vector<Binding> _bindings;
    bool _rootSeen = false;
    bool _pendingEnd = false;
    bool _gaveUp = false;
    QByteArrayView _name;
    QByteArrayView _namespaceUri;
    bool _nameIsDav = false;
    QByteArrayView _text;
    bool _textIsStable = true;
    QByteArray _decoded;
    /// The prefixed attributes of the start tag being read, reused from tag to tag.
    std::vector<QByteArrayView> _prefixedAttributes;
    /// Prefixes looked up since the bindings last changed: in a reply every response declares its own
    /// namespaces, and its elements look the same few up again and again.
    struct Recent {
        QByteArrayView prefix;
        const Binding *binding;
    };
    Recent _recent[4];
    int _recentCount = 0;
    size_t _recentNext = 0;
};

/// A text made of pieces: a view of the reply while it is one stable piece, else its own bytes.
class TextBuilder {
public:
    void append(QByteArrayView piece, bool stable)
    {
        if (!_owning && _view.isNull() && stable) {
            _view = piece;
            return;
        }
        if (piece.isEmpty() && !_view.isNull())
            return;
        if (!_owning) {
            _owned = _view.toByteArray();
            _owning = true;
        }
        _owned.append(piece);
        _view = QByteArrayView(""); // not null: something was appended
    }
    bool isEmpty() const { return _owning ? _owned.isEmpty() : _view.isEmpty(); }
    /// The text, kept in the listing's buffers when it has bytes of its own.
    QByteArrayView take(std::vector<QByteArray> *owned)
    {
        if (!_owning)
            return _view.isNull() ? QByteArrayView("") : _view;
        owned->push_back(std::move(_owned));
        return owned->back();
    }

private:
    QByteArrayView _view;
    QByteArray _owned;
    bool _owning = false;
};

Q_ALWAYS_INLINE bool LeanReader::readName(QByteArrayView *qualified, qsizetype *colon)
{
    const char *start = _at;
    const char *colonAt = nullptr;
    // The NUL after the reply is NameInvalid: it ends the scan.
    while (nameBytes.of[uchar(*_at)] == NamePart)
        ++_at;
    if (nameBytes.of[uchar(*_at)] == NameColon) {
        colonAt = _at++;
        // Every byte that ends a name or has no place in one is below 0x40: eight at a time while all are above.
        while (_end - _at >= 8) {
            const quint64 word = load<quint64>(_at);
            if (((word | (word << 1)) & 0x8080808080808080ULL) != 0x8080808080808080ULL)
                break;
            _at += 8;
        }
        while (nameBytes.of[uchar(*_at)] == NamePart)
            ++_at;
    }
    if (nameBytes.of[uchar(*_at)] != NameEnd || _at == start || _at >= _end)
        return false;
    const char first = *start;
    if ((first >= '0' && first <= '9') || first == '-' || first == '.' || first == ':' || _at[-1] == ':')
        return false;
    *qualified = QByteArrayView(start, _at - start);
    *colon = colonAt ? colonAt - start : -1;
    return true;
}

bool LeanReader::resolveElement(QByteArrayView qualified, qsizetype colon)
{
    const Binding *bound = binding(colon < 0 ? QByteArrayView() : qualified.first(colon));
    _name = colon < 0 ? qualified : qualified.sliced(colon + 1);
    if (!bound) {
        // Without a prefix and without a default namespace: in none.
        _namespaceUri = QByteArrayView();
        _nameIsDav = false;
        return colon < 0;
    }
    _namespaceUri = bound->uri;
    _nameIsDav = bound->dav;
    return colon < 0 || !bound->uri.isEmpty();
}

bool LeanReader::skipPast(const char *terminator)
{
    const QByteArrayView rest(_at, _end - _at);
    const qsizetype found = rest.indexOf(QByteArrayView(terminator));
    if (found < 0)
        return false;
    _at += found + qstrlen(terminator);
    return true;
}

LeanReader::Token LeanReader::readNext()
{
    if (_gaveUp)
        return GaveUp;
    if (_pendingEnd) {
        _pendingEnd = false;
        unbind(_open.back().bindings);
        _open.pop_back();
        return EndElement;
    }
    for (;;) {
        if (_at >= _end) {
            if (!_rootSeen || !_open.empty())
                return giveUp();
            return EndDocument;
        }
        if (*_at != '<') {
            const Token token = characters();
            if (token == Characters && _open.empty()) {
                for (const char c : _text) {
                    if (!isSpace(c))
                        return giveUp();
                }
                continue;
            }
            return token;
        }
        if (_end - _at < 2)
            return giveUp();
        const char next = _at[1];
        if (next == '/')
            return endTag();
        if (next == '?') {
            const bool declaration = QByteArrayView(_at, _end - _at).startsWith("<?xml") && _end - _at > 5
                && isSpace(_at[5]);
            const char *start = _at;
            if (declaration && start != _begin)
                return giveUp();
            if (!skipPast("?>"))
                return giveUp();
            if (declaration) {
                const QByteArray text = QByteArrayView(start, _at - start).toByteArray().toLower();
                const qsizetype encoding = text.indexOf("encoding");
                if (encoding >= 0 && !text.contains("utf-8"))
                    return giveUp();
            }
            continue;
        }
        if (next == '!') {
            if (!QByteArrayView(_at, _end - _at).startsWith("<!--"))
                return giveUp();
            _at += 4;
            if (!skipPast("-->"))
                return giveUp();
            continue;
        }
        return startTag();
    }
}

LeanReader::Token LeanReader::startTag()
{
    if (_open.empty() && _rootSeen)
        return giveUp();
    ++_at;
    QByteArrayView qualified;
    qsizetype colon = -1;
    if (!readName(&qualified, &colon))
        return giveUp();
    const size_t outerBindings = _bindings.size();
    _prefixedAttributes.clear();
    bool selfClosing = false;
    for (;;) {
        const char *beforeSpace = _at;
        skipSpace();
        if (_at >= _end)
            return giveUp();
        if (*_at == '>') {
            ++_at;
            break;
        }
        if (*_at == '/') {
            if (_end - _at < 2 || _at[1] != '>')
                return giveUp();
            _at += 2;
            selfClosing = true;
            break;
        }
        if (_at == beforeSpace)
            return giveUp(); // attributes are separated by white space
        QByteArrayView attribute;
        qsizetype attributeColon = -1;
        if (!readName(&attribute, &attributeColon))
            return giveUp();
        skipSpace();
        if (_at >= _end || *_at != '=')
            return giveUp();
        ++_at;
        skipSpace();
        if (_at >= _end || (*_at != '"' && *_at != '\''))
            return giveUp();
        const char quote = *_at++;
        const char *valueStart = _at;
        for (;; ++_at) {
            if (attributeBytes.plain[uchar(*_at)])
                continue;
            if (*_at == quote && _at < _end)
                break;
            // The other quote passes; anything else (the NUL after the reply too) ends the fast path.
            if (*_at != '"' && *_at != '\'')
                return giveUp();
        }
        const QByteArrayView value(valueStart, _at - valueStart);
        ++_at;
        if (same(attribute, literal("xmlns"))) {
            bind(QByteArrayView(), value);
        } else if (attributeColon == 5 && same(attribute.first(5), literal("xmlns"))) {
            const QByteArrayView prefix = attribute.sliced(6);
            if (value.isEmpty() || same(prefix, literal("xml")) || same(prefix, literal("xmlns")))
                return giveUp();
            bind(prefix, value);
        } else if (attributeColon >= 0) {
            _prefixedAttributes.push_back(attribute.first(attributeColon));
        }
    }
    // An attribute's prefix must be bound too, possibly by a declaration after it in the same tag.
    for (const QByteArrayView prefix : _prefixedAttributes) {
        const Binding *bound = binding(prefix);
        if (!bound || bound->uri.isEmpty())
            return giveUp();
    }
    if (!resolveElement(qualified, colon))
        return giveUp();
    _open.push_back({qualified, outerBindings, _namespaceUri, _name, _nameIsDav});
    _rootSeen = true;
    _pendingEnd = selfClosing;
    return StartElement;
}

LeanReader::Token LeanReader::endTag()
{
    _at += 2;
    QByteArrayView qualified;
    // Mostly the end tag names the open element: compared at once instead of read byte by byte.
    const QByteArrayView expected = _open.empty() ? QByteArrayView() : _open.back().qualifiedName;
    if (!expected.isEmpty() && _end - _at > expected.size() && same(QByteArrayView(_at, expected.size()), expected)
        && nameBytes.of[uchar(_at[expected.size()])] == NameEnd) {
        qualified = QByteArrayView(_at, expected.size());
        _at += expected.size();
    } else {
        qsizetype colon = -1;
        if (!readName(&qualified, &colon))
            return giveUp();
    }
    skipSpace();
    if (_at >= _end || *_at != '>' || _open.empty() || !same(_open.back().qualifiedName, qualified))
        return giveUp();
    ++_at;
    _namespaceUri = _open.back().namespaceUri;
    _name = _open.back().name;
    _nameIsDav = _open.back().dav;
    unbind(_open.back().bindings);
    _open.pop_back();
    return EndElement;
}

LeanReader::Token LeanReader::characters()
{
    const char *start = _at;
    bool plain = true;
    for (;; ++_at) {
        const uchar c = uchar(*_at);
        const TextByte kind = textBytes.of[c];
        if (kind == TextPlain)
            continue;
        if (kind == TextEnd || _at >= _end)
            break;
        if (c == '&' || c == '\r')
            plain = false;
        else if (c < 0x20 && c != '\n' && c != '\t')
            return giveUp();
        else if (c == '>' && _at - start >= 2 && _at[-1] == ']' && _at[-2] == ']')
            return giveUp();
    }
    const QByteArrayView raw(start, _at - start);
    _textIsStable = plain;
    if (plain) {
        _text = raw;
        return Characters;
    }
    if (!decode(raw))
        return giveUp();
    _text = _decoded;
    return Characters;
}

bool LeanReader::decode(QByteArrayView raw)
{
    _decoded.clear();
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\r') {
            _decoded.append('\n');
            if (i + 1 < raw.size() && raw[i + 1] == '\n')
                ++i;
            continue;
        }
        if (c != '&') {
            _decoded.append(c);
            continue;
        }
        const qsizetype semicolon = raw.indexOf(';', i);
        if (semicolon < 0)
            return false;
        const QByteArrayView reference = raw.sliced(i + 1, semicolon - i - 1);
        i = semicolon;
        static const std::pair<const char *, char> predefined[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'},
            {"quot", '"'}, {"apos", '\''}};
        bool known = false;
        for (const auto &[entity, character] : predefined) {
            if (reference == QByteArrayView(entity)) {
                _decoded.append(character);
                known = true;
                break;
            }
        }
        if (known)
            continue;
        if (reference.size() < 2 || reference[0] != '#')
            return false;
        const bool hex = reference[1] == 'x';
        const QByteArrayView digits = reference.sliced(hex ? 2 : 1);
        if (digits.isEmpty())
            return false;
        bool ok = false;
        const uint code = digits.toUInt(&ok, hex ? 16 : 10);
        const bool allowed = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF)
            || (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
        if (!ok || !allowed || digits.startsWith('+') || digits.startsWith('-'))
            return false;
        const char32_t codePoint = code;
        _decoded.append(QString::fromUcs4(&codePoint, 1).toUtf8());
    }
    return true;
}

void LeanReader::readElementText(bool includeChildren, TextBuilder *out)
{
    int depth = 1;
    while (depth > 0) {
        switch (readNext()) {
        case Characters:
            out->append(_text, _textIsStable);
            break;
        case StartElement:
            if (!includeChildren) {
                _gaveUp = true;
                return;
            }
            ++depth;
            break;
        case EndElement:
            --depth;
            break;
        case EndDocument:
        case GaveUp:
            return;
        }
    }
}

int statusCode(QByteArrayView statusLine)
{
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    // The usual "HTTP/1.1 200 OK" without a closer look.
    if (statusLine.size() >= 12 && same(statusLine.first(9), literal("HTTP/1.1 ")) && isDigit(statusLine[9])
        && isDigit(statusLine[10]) && isDigit(statusLine[11]) && (statusLine.size() == 12 || statusLine[12] == ' '))
        return (statusLine[9] - '0') * 100 + (statusLine[10] - '0') * 10 + (statusLine[11] - '0');
    statusLine = statusLine.trimmed();
    qsizetype at = statusLine.indexOf(' ');
    if (at < 0)
        return 0;
    while (at < statusLine.size() && statusLine.at(at) == ' ')
        ++at;
    qsizetype end = at;
    while (end < statusLine.size() && statusLine.at(end) != ' ')
        ++end;
    const QByteArrayView number = statusLine.sliced(at, end - at);
    // The three digits a status has, without the general conversion; anything else takes that.
    if (number.size() == 3 && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return (number[0] - '0') * 100 + (number[1] - '0') * 10 + (number[2] - '0');
    return number.toInt();
}

Result<QList<DavResponse>> readResponses(const QByteArray &xml, bool rich);

} // namespace

class DavListingBuilder {
public:
    /// False when the lean reader gave up.
    static bool readLean(const QByteArray &xml, DavListing *listing, QString *error);
    /// The full reader's result in the listing form.
    static Result<DavListing> fromResponses(const QByteArray &xml, const QList<DavResponse> &responses);

private:
    static bool readPropstat(LeanReader &reader, DavListing *listing, DavListing::Entry *entry);
};

bool DavListingBuilder::readPropstat(LeanReader &reader, DavListing *listing, DavListing::Entry *entry)
{
    // The properties go to the listing at once, and out again when the status says they were not answered.
    const size_t before = listing->_properties.size();
    bool sawResourceType = false;
    bool collection = false;
    int status = 200; // a propstat without status counts as answered
    while (reader.readNextStartElement()) {
        if (reader.isDav("prop")) {
            while (reader.readNextStartElement()) {
                DavListing::Property property;
                property.name = reader.name();
                const bool resourcetype = same(property.name, literal("resourcetype"));
                if (resourcetype) {
                    // Of a property answered twice the last counts.
                    sawResourceType = true;
                    collection = false;
                }
                // The leaf's text until a child element comes, then the children's texts joined.
                TextBuilder text;
                int children = 0;
                for (bool done = false; !done;) {
                    switch (reader.readNext()) {
                    case LeanReader::EndElement:
                        done = true;
                        break;
                    case LeanReader::Characters:
                        if (children == 0)
                            text.append(reader.text(), reader.textIsStable());
                        break;
                    case LeanReader::StartElement: {
                        if (children > 0)
                            text.append(",", false);
                        else
                            text = TextBuilder();
                        ++children;
                        if (resourcetype) {
                            collection = collection || same(reader.name(), literal("collection"));
                            text.append(reader.name(), true);
                            TextBuilder ignored;
                            reader.readElementText(true, &ignored);
                        } else {
                            reader.readElementText(true, &text);
                        }
                        break;
                    }
                    case LeanReader::EndDocument:
                    case LeanReader::GaveUp:
                        return false;
                    }
                    if (reader.gaveUp())
                        return false;
                }
                property.value = text.take(&listing->_owned);
                listing->_properties.push_back(property);
            }
        } else if (reader.isDav("status")) {
            TextBuilder text;
            reader.readElementText(false, &text);
            status = statusCode(text.take(&listing->_owned));
        } else {
            reader.skipCurrentElement();
        }
        if (reader.gaveUp())
            return false;
    }
    if (reader.gaveUp())
        return false;
    if (status < 200 || status > 299) {
        listing->_properties.resize(before);
        return true;
    }
    if (sawResourceType)
        entry->isCollection = collection;
    entry->propertyCount += qsizetype(listing->_properties.size() - before);
    return true;
}

bool DavListingBuilder::readLean(const QByteArray &xml, DavListing *listing, QString *error)
{
    if (!QByteArrayView(xml).isValidUtf8() || xml.startsWith("\xEF\xBB\xBF"))
        return false;
    // The reader needs the NUL a QByteArray keeps after its bytes: raw data may have none.
    listing->_xml = xml;
    if (!listing->_xml.data_ptr().isMutable())
        listing->_xml = QByteArray(xml.constData(), xml.size());
    LeanReader reader(listing->_xml);
    if (!reader.readNextStartElement())
        return false;
    if (!reader.isDav("multistatus"))
        return false;
    // About what a response and a property take in a listing, so the lists rarely grow.
    listing->_entries.reserve(size_t(xml.size() / 512));
    listing->_properties.reserve(size_t(xml.size() / 64));
    while (reader.readNextStartElement()) {
        if (!reader.isDav("response")) {
            reader.skipCurrentElement();
            continue;
        }
        DavListing::Entry entry;
        entry.firstProperty = qsizetype(listing->_properties.size());
        TextBuilder href;
        int responseStatus = 0;
        while (reader.readNextStartElement()) {
            if (reader.isDav("href")) {
                href = TextBuilder();
                reader.readElementText(false, &href);
            } else if (reader.isDav("propstat")) {
                if (!readPropstat(reader, listing, &entry))
                    return false;
            } else if (reader.isDav("status")) {
                TextBuilder text;
                reader.readElementText(false, &text);
                responseStatus = statusCode(text.take(&listing->_owned));
            } else {
                reader.skipCurrentElement();
            }
        }
        if (reader.gaveUp())
            return false;
        if (href.isEmpty()) {
            *error = QStringLiteral("A response of the reply has no href");
            return true;
        }
        if ((responseStatus != 0 && (responseStatus < 200 || responseStatus > 299))) {
            listing->_properties.resize(size_t(entry.firstProperty));
            continue;
        }
        const QByteArrayView hrefBytes = href.take(&listing->_owned);
        const QByteArrayView trimmed = hrefBytes.trimmed();
        QString path;
        if (trimmed.startsWith('/') && trimmed.size() == hrefBytes.size() && uchar(trimmed.back()) < 0x80
            && !trimmed.contains('%'))
            path = QString::fromUtf8(trimmed);
        else
            path = LsColXMLParser::hrefToPath(QString::fromUtf8(hrefBytes));
        if (entry.isCollection) {
            if (!path.endsWith(QLatin1Char('/')))
                path.append(QLatin1Char('/'));
        } else {
            while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
                path.chop(1);
        }
        entry.path = std::move(path);
        listing->_entries.push_back(std::move(entry));
    }
    return !reader.gaveUp() && reader.readNext() == LeanReader::EndDocument;
}

Result<DavListing> DavListingBuilder::fromResponses(const QByteArray &xml, const QList<DavResponse> &responses)
{
    DavListing listing;
    listing._xml = xml;
    listing._entries.reserve(size_t(responses.size()));
    for (const DavResponse &response : responses) {
        DavListing::Entry entry;
        entry.path = response.path;
        entry.isCollection = response.isCollection;
        entry.firstProperty = qsizetype(listing._properties.size());
        for (auto it = response.properties.cbegin(); it != response.properties.cend(); ++it) {
            listing._owned.push_back(it.key().toUtf8());
            const QByteArrayView name = listing._owned.back();
            listing._owned.push_back(it.value().toUtf8());
            listing._properties.push_back({name, listing._owned.back()});
            ++entry.propertyCount;
        }
        listing._entries.push_back(std::move(entry));
    }
    return Result<DavListing>(std::move(listing));
}

Result<DavListing> DavListing::parse(const QByteArray &xml)
{
    DavListing listing;
    QString error;
    if (DavListingBuilder::readLean(xml, &listing, &error)) {
        if (!error.isEmpty())
            return error;
        for (const Entry &entry : listing.entries()) {
            if (const QByteArrayView *etag = listing.property(entry, "getetag"); etag && !isSafeEtag(*etag))
                return unsafeEtagError(entry.path);
        }
        return Result<DavListing>(std::move(listing));
    }
    const auto parsed = readResponses(xml, false);
    if (!parsed.isValid())
        return parsed.error();
    return DavListingBuilder::fromResponses(xml, *parsed);
}

const QByteArrayView *DavListing::property(const Entry &entry, QByteArrayView name) const
{
    for (qsizetype i = entry.firstProperty + entry.propertyCount - 1; i >= entry.firstProperty; --i) {
        if (same(_properties[size_t(i)].name, name))
            return &_properties[size_t(i)].value;
    }
    return nullptr;
}

QMap<QString, QString> DavListing::properties(const Entry &entry) const
{
    QMap<QString, QString> properties;
    for (qsizetype i = entry.firstProperty; i < entry.firstProperty + entry.propertyCount; ++i) {
        const Property &property = _properties[size_t(i)];
        properties.insert(propertyName(QString::fromUtf8(property.name)), QString::fromUtf8(property.value));
    }
    return properties;
}

namespace {

Result<QList<DavResponse>> readResponses(const QByteArray &xml, bool rich)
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
        QString path = LsColXMLParser::hrefToPath(href);
        if (response.isCollection) {
            if (!path.endsWith(QLatin1Char('/')))
                path.append(QLatin1Char('/'));
        } else {
            while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
                path.chop(1);
        }
        if (!isSafeEtag(response.properties.value(QStringLiteral("getetag")).toUtf8()))
            return unsafeEtagError(path);
        response.path = path;
        responses.append(std::move(response));
    }
    if (reader.hasError())
        return reader.errorString();
    return responses;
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
    if (form == WithRichProperties)
        return readResponses(xml, true);
    const auto listing = DavListing::parse(xml);
    if (!listing.isValid())
        return listing.error();
    QList<DavResponse> responses;
    responses.reserve(qsizetype(listing->entries().size()));
    for (const DavListing::Entry &entry : listing->entries())
        responses.append({entry.path, entry.isCollection, listing->properties(entry), {}});
    return responses;
}

} // namespace Kiv
