/*
 * An in-memory WebDAV server for one user: a flat map from slash-free relative paths to entries,
 * with the empty path as the root folder, answers requests that FakeServer routes to handle().
 * Tests change the same map directly through addFile(), edit(), move() and the like. Changes to
 * the tree renew the etags of the folders above, so a client that compares etags from the root
 * down finds them. Chunked uploads collect apart from the tree and enter it through store(), the
 * same path a plain PUT takes.
 */
#include "fakedav.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>

namespace Kiv::Test {

namespace {
// Gives the form used as a map key: "/a/b/" becomes "a/b", and "/" becomes the empty path of the
// root.
QString clean(QString path)
{
    while (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

QString parentOf(const QString &path)
{
    return path.contains(QLatin1Char('/')) ? path.left(path.lastIndexOf(QLatin1Char('/'))) : QString();
}

// HTTP dates need English day and month names, hence the C locale whatever the system's is: 0
// gives "Thu, 01 Jan 1970 00:00:00 GMT".
QByteArray httpDate(qint64 secs)
{
    return QLocale::c()
               .toString(QDateTime::fromSecsSinceEpoch(secs, Qt::UTC), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss"))
               .toLatin1()
        + " GMT";
}

// Entries keep their etags bare; the quotes are added for headers, properties and comparisons with
// what a client sent.
QByteArray quoted(const QByteArray &etag)
{
    return '"' + etag + '"';
}
} // namespace

FakeDav::FakeDav(FakeServer *server, const QString &user)
    : _server(server)
    , _user(user)
{
    // The root must exist from the start, since store() and MKCOL refuse a path whose parent has
    // no entry.
    _entries.insert(QString(), Entry{true, {}, newEtag(), newId(), {}});
    // The user's name is escaped and must end at a slash or at the end of the path, so a server
    // for "user" does not answer for "user2".
    const QRegularExpression any(
        QStringLiteral("^/remote\\.php/dav/(files|uploads)/%1(/.*)?$").arg(QRegularExpression::escape(user)));
    // The handler captures this, so the object must outlive the requests the server passes to it.
    server->route("*", any, [this](const RecordedRequest &request) { return handle(request); });
}

// Adding over an existing path replaces the whole entry and gives it a new file id; edit() keeps
// the id.
void FakeDav::addFile(const QString &path, const QByteArray &content)
{
    makeParents(path);
    Entry entry{false, content, newEtag(), newId(), {}};
    _entries.insert(path, entry);
    touchAbove(path);
}

void FakeDav::edit(const QString &path, const QByteArray &content)
{
    Entry &entry = _entries[path];
    entry.content = content;
    entry.etag = newEtag();
    // The old checksum would not match the new content. The time moves on by 60 seconds, so the
    // change also shows in whole-second timestamps.
    entry.checksum.clear();
    entry.mtime += 60;
    touchAbove(path);
}

void FakeDav::mkdir(const QString &path)
{
    // makeParents() creates every folder before the last slash, so the added "/x" makes it create
    // path itself; no entry "x" appears.
    makeParents(path + QStringLiteral("/x"));
    touchAbove(path);
}

void FakeDav::remove(const QString &path)
{
    // Works on a copy of the keys because the loop removes entries. The slash in the prefix keeps
    // "ab" when "a" is removed.
    const QStringList keys = _entries.keys();
    for (const QString &key : keys) {
        if (key == path || key.startsWith(path + QLatin1Char('/')))
            _entries.remove(key);
    }
    touchAbove(path);
}

void FakeDav::move(const QString &from, const QString &to)
{
    makeParents(to);
    const QStringList keys = _entries.keys();
    for (const QString &key : keys) {
        // Only the start of the key changes: moving "a" to "b" turns "a/x" into "b/x". The entry
        // is taken over whole, so file id and etag survive the move, by which a client can
        // recognise it.
        if (key == from || key.startsWith(from + QLatin1Char('/')))
            _entries.insert(to + key.mid(from.size()), _entries.take(key));
    }
    touchAbove(from);
    touchAbove(to);
}

QStringList FakeDav::children(const QString &folder) const
{
    QStringList result;
    for (auto it = _entries.cbegin(); it != _entries.cend(); ++it) {
        // The root's key is empty, and so is its parent, so without the first test it would be
        // listed as its own child.
        if (!it.key().isEmpty() && it.key() != folder && parentOf(it.key()) == folder)
            result.append(it.key());
    }
    return result;
}

void FakeDav::setChecksum(const QString &path, const QByteArray &checksum)
{
    _entries[path].checksum = checksum;
}

// Gives path a new etag while its content stays the same, as when only metadata changed.
void FakeDav::touch(const QString &path)
{
    _entries[path].etag = newEtag();
    touchAbove(path);
}

// Returns the leading digits of an id: "12ab" gives "12", and an id without leading digits gives
// an empty result.
QByteArray FakeDav::numericId(const QByteArray &fileId)
{
    int digits = 0;
    while (digits < fileId.size() && fileId.at(digits) >= '0' && fileId.at(digits) <= '9')
        ++digits;
    return fileId.left(digits);
}

// Cuts off base by its length without comparing it, so the caller must know that serverPath begins
// with it.
QString FakeDav::relative(const QString &serverPath, const QString &base) const
{
    return clean(serverPath.mid(base.size()));
}

void FakeDav::makeParents(const QString &path)
{
    // Goes from the top down: for "a/b/c.txt" it makes "a" and then "a/b", never the last part.
    // Existing entries keep their etags and ids.
    for (int slash = path.indexOf(QLatin1Char('/')); slash > 0; slash = path.indexOf(QLatin1Char('/'), slash + 1)) {
        if (!_entries.contains(path.left(slash)))
            _entries.insert(path.left(slash), Entry{true, {}, newEtag(), newId(), {}});
    }
}

void FakeDav::touchAbove(const QString &path)
{
    // Goes from the bottom up: for "a/b/c.txt" it renews "a/b", then "a", and after the loop the
    // root. The entry at path itself is not touched.
    for (int slash = path.lastIndexOf(QLatin1Char('/')); slash > 0;
         slash = path.lastIndexOf(QLatin1Char('/'), slash - 1))
        _entries[path.left(slash)].etag = newEtag();
    _entries[QString()].etag = newEtag();
}

// A folder's size is the sum of all files below it, and the empty path sums the whole tree.
qint64 FakeDav::sizeOf(const QString &path) const
{
    qint64 size = 0;
    for (auto it = _entries.cbegin(); it != _entries.cend(); ++it) {
        if (path.isEmpty() || it.key() == path || it.key().startsWith(path + QLatin1Char('/')))
            size += it->content.size();
    }
    return size;
}

// If-Match fails for a missing entry, even with "*"; If-None-Match with "*" fails for any existing
// one, so it allows creation only. The header is compared as a single etag, not as a list.
bool FakeDav::conditionsHold(const RecordedRequest &request, const QString &path) const
{
    const auto it = _entries.constFind(path);
    const bool exists = it != _entries.constEnd();
    if (request.hasHeader("if-match")) {
        const QByteArray wanted = request.header("if-match").trimmed();
        if (!exists || (wanted != "*" && wanted != quoted(it->etag)))
            return false;
    }
    if (request.hasHeader("if-none-match")) {
        const QByteArray unwanted = request.header("if-none-match").trimmed();
        if (exists && (unwanted == "*" || unwanted == quoted(it->etag)))
            return false;
    }
    return true;
}

// Shared by PUT and the final MOVE of a chunked upload. All refusals come before the first change,
// so a refused request leaves the tree as it was.
Reply FakeDav::store(const RecordedRequest &request, const QString &path, const QByteArray &content)
{
    const QString parent = parentOf(path);
    if (!_entries.contains(parent) || !_entries.value(parent).dir)
        return Reply::text(409, "no parent");
    if (!mayChange(request, path))
        return Reply::text(403, "locked folder");
    if (_entries.contains(path) && _entries.value(path).dir)
        return Reply::text(405, "a folder");
    if (!conditionsHold(request, path))
        return Reply::text(412);
    // Must be read before the next line, because operator[] inserts the missing entry.
    const bool created = !_entries.contains(path);
    Entry &entry = _entries[path];
    entry.dir = false;
    entry.content = content;
    entry.etag = newEtag();
    // An overwritten file keeps its id, so it remains the same file to the client.
    if (created)
        entry.fileId = newId();
    // Stored as the client sent it, without checking it against the content.
    entry.checksum = request.header("oc-checksum");
    if (request.hasHeader("x-oc-mtime"))
        entry.mtime = request.header("x-oc-mtime").toLongLong();
    touchAbove(path);
    Reply reply = Reply::text(created ? 201 : 204);
    reply.header("ETag", quoted(entry.etag));
    if (_fileIds)
        reply.header("OC-FileId", entry.fileId);
    if (request.hasHeader("x-oc-mtime"))
        reply.header("X-OC-MTime", "accepted");
    return reply;
}

QByteArray FakeDav::response(const QString &path) const
{
    const Entry &entry = _entries[path];
    QString href = root() + QLatin1Char('/') + path;
    if (entry.dir && !path.isEmpty())
        href += QLatin1Char('/');
    QList<QPair<QByteArray, QByteArray>> props;
    auto add = [&props](const QByteArray &name, const QByteArray &value) { props.append(qMakePair(name, value)); };
    add("d:resourcetype", entry.dir ? "<d:collection/>" : "");
    add("d:getlastmodified", httpDate(entry.mtime));
    // With _folderEtags off, folders are listed without an etag, and files keep theirs.
    if (!entry.dir || _folderEtags)
        add("d:getetag", quoted(entry.etag));
    if (_fileIds) {
        add("vd:fileid", numericId(entry.fileId));
        add("vd:id", entry.fileId);
        add("vd:permissions",
            !entry.permissions.isEmpty() ? entry.permissions : QByteArray(entry.dir ? "RGDNVCK" : "RGDNVW"));
        add("vd:size", QByteArray::number(sizeOf(path)));
        add("vd:is-encrypted", entry.encrypted ? "1" : "0");
    } else if (!entry.permissions.isEmpty()) {
        add("vd:permissions", entry.permissions);
    }
    if (!entry.dir) {
        add("d:getcontentlength", QByteArray::number(entry.content.size()));
        if (!entry.checksum.isEmpty())
            add("vd:checksums", "<vd:checksum>" + entry.checksum + "</vd:checksum>");
    }
    // Properties set on the entry win over the computed ones: a null value removes the property
    // from the answer, another value replaces it or adds a new one.
    for (auto it = entry.properties.cbegin(); it != entry.properties.cend(); ++it) {
        const auto listed = std::find_if(props.begin(), props.end(),
            [&](const auto &prop) { return prop.first == it.key(); });
        if (listed == props.end()) {
            if (!it.value().isNull())
                add(it.key(), it.value());
        } else if (it.value().isNull())
            props.erase(listed);
        else
            listed->second = it.value();
    }
    QByteArray xml;
    for (const auto &[name, value] : std::as_const(props))
        xml += '<' + name + '>' + value + "</" + name + '>';
    // Everything but the slashes is percent-encoded, which leaves plain ASCII for the href.
    return davResponse(QString::fromLatin1(QUrl::toPercentEncoding(href, "/")), xml);
}

QByteArray FakeDav::multistatus(const QByteArray &responses)
{
    return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:vd=\"http://vandra.invalid/ns\">" + responses
        + "</d:multistatus>";
}

// Both arguments go into the XML unescaped, so the caller must pass an encoded href and
// well-formed properties.
QByteArray FakeDav::davResponse(const QString &href, const QByteArray &properties)
{
    return "<d:response><d:href>" + href.toUtf8() + "</d:href><d:propstat><d:prop>" + properties
        + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

Reply FakeDav::propfind(const RecordedRequest &request, const QString &path) const
{
    if (!_entries.contains(path))
        return Reply::text(404);
    QByteArray body = response(path);
    // Any depth other than "0" lists one level, "infinity" included. The request's body is not
    // read, so the answer has the same properties whatever was asked for.
    if (_entries[path].dir && request.header("depth") != "0") {
        for (const QString &child : children(path))
            body += response(child);
    }
    return Reply::xml(multistatus(body));
}

Reply FakeDav::handle(const RecordedRequest &request)
{
    // The hook sees each request first and may answer in place of the tree; without a reply from
    // it, normal handling goes on.
    if (_hook) {
        if (const std::optional<Reply> scripted = _hook(request))
            return *scripted;
    }
    if (request.path.startsWith(uploadsRoot()))
        return handleUpload(request, relative(request.path, uploadsRoot()));
    const QString path = relative(request.path, root());
    const QByteArray &method = request.method;
    if (method == "PROPFIND")
        return propfind(request, path);
    if (method == "GET") {
        const auto it = _entries.constFind(path);
        if (it == _entries.constEnd() || it->dir)
            return Reply::text(404);
        const QByteArray range = request.header("range");
        // Only open-ended ranges count, as a resumed download sends them. Other forms, or an
        // If-Range with an outdated etag, get the whole file with status 200, so the client starts
        // over.
        const bool rangeApplies = _rangeSupported && range.startsWith("bytes=") && range.endsWith('-')
            && (!request.hasHeader("if-range") || request.header("if-range") == quoted(it->etag));
        Reply reply;
        if (rangeApplies) {
            // Takes the digits between "bytes=" and the final "-": "bytes=100-" has 10 characters,
            // so 3 are read from position 6.
            const qint64 from = range.mid(6, range.size() - 7).toLongLong();
            if (from >= it->content.size())
                return Reply::text(416);
            reply = Reply::text(206, it->content.mid(from));
            // The last position is inclusive: a file of 10 bytes read from 4 gives "bytes 4-9/10".
            reply.header("Content-Range",
                "bytes " + QByteArray::number(from) + '-' + QByteArray::number(it->content.size() - 1) + '/'
                    + QByteArray::number(it->content.size()));
        } else {
            reply = Reply::text(200, it->content);
        }
        reply.header("ETag", quoted(it->etag));
        return reply;
    }
    if (method == "PUT") {
        // Counted before store() decides, so the bodies of refused uploads are included.
        _receivedBytes += request.body.size();
        return store(request, path, request.body);
    }
    if (method == "DELETE") {
        if (!_entries.contains(path) || path.isEmpty())
            return Reply::text(404);
        if (!mayChange(request, path))
            return Reply::text(403, "locked folder");
        if (!conditionsHold(request, path))
            return Reply::text(412);
        remove(path);
        return Reply::text(204);
    }
    if (method == "MKCOL") {
        if (!_entries.contains(parentOf(path)) || !_entries.value(parentOf(path)).dir)
            return Reply::text(409);
        if (!mayChange(request, path))
            return Reply::text(403, "locked folder");
        if (_entries.contains(path))
            return Reply::text(405);
        _entries.insert(path, Entry{true, {}, newEtag(), newId(), {}});
        touchAbove(path);
        Reply reply = Reply::text(201);
        if (_fileIds)
            reply.header("OC-FileId", _entries[path].fileId);
        return reply;
    }
    if (method == "MOVE") {
        // The header may hold a full URL; path() drops the host and decodes the percent-encoding,
        // which gives a path comparable to the map's keys.
        const QString to = relative(QUrl(QString::fromUtf8(request.header("destination"))).path(), root());
        if (!_entries.contains(path))
            return Reply::text(404);
        if (!mayChange(request, path) || !mayChange(request, to))
            return Reply::text(403, "locked folder");
        // An existing target is refused whatever the Overwrite header says.
        if (_entries.contains(to))
            return Reply::text(412);
        move(path, to);
        Reply reply = Reply::text(201);
        reply.header("ETag", quoted(_entries[to].etag));
        return reply;
    }
    return Reply::text(405);
}

Reply FakeDav::handleUpload(const RecordedRequest &request, const QString &path)
{
    // Splits "id/name" at the first slash; an empty name means the upload folder itself.
    const QString id = path.section(QLatin1Char('/'), 0, 0);
    const QString name = path.section(QLatin1Char('/'), 1);
    const QByteArray &method = request.method;
    if (id.isEmpty())
        return Reply::text(403);
    if (method == "MKCOL" && name.isEmpty()) {
        if (_uploads.contains(id))
            return Reply::text(405);
        _uploads.insert(id, {});
        return Reply::text(201);
    }
    // From here on the upload must have been opened with MKCOL, so a chunk for an unknown or
    // finished upload gets 404.
    if (!_uploads.contains(id))
        return Reply::text(404);
    if (method == "PUT" && !name.isEmpty() && !name.contains(QLatin1Char('/'))) {
        _receivedBytes += request.body.size();
        // A chunk sent again under the same name replaces the earlier one, so retries do not
        // double its content.
        _uploads[id].insert(name, request.body);
        return Reply::text(201);
    }
    if (method == "PROPFIND" && name.isEmpty()) {
        const QString base = uploadsRoot() + QLatin1Char('/') + id + QLatin1Char('/');
        QByteArray body = "<d:response><d:href>" + QUrl::toPercentEncoding(base, "/")
            + "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop>"
              "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
        // Lists the stored chunks with their sizes, from which a client can tell what an
        // interrupted upload still lacks.
        if (request.header("depth") != "0") {
            const auto &chunks = _uploads[id];
            for (auto it = chunks.cbegin(); it != chunks.cend(); ++it) {
                body += "<d:response><d:href>" + QUrl::toPercentEncoding(base + it.key(), "/")
                    + "</d:href><d:propstat><d:prop><d:resourcetype/><d:getcontentlength>"
                    + QByteArray::number(it->size())
                    + "</d:getcontentlength></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
            }
        }
        return Reply::xml("<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">" + body + "</d:multistatus>");
    }
    // Moving the name ".file" finishes the upload. The chunks are joined in the container's order
    // of names, not by their time of arrival, so clients must choose names that sort correctly.
    if (method == "MOVE" && name == QLatin1String(".file")) {
        QByteArray content;
        const auto &chunks = _uploads[id];
        for (auto it = chunks.cbegin(); it != chunks.cend(); ++it)
            content += *it;
        if (request.hasHeader("oc-total-length") && request.header("oc-total-length").toLongLong() != content.size())
            return Reply::text(400, "the chunks do not add up to the total length");
        const QString to = relative(QUrl(QString::fromUtf8(request.header("destination"))).path(), root());
        Reply reply = store(request, to, content);
        // On a refusal, such as 412 for a changed target, the chunks stay and the client can try
        // the MOVE again.
        if (reply.status < 300)
            _uploads.remove(id);
        return reply;
    }
    if (method == "DELETE" && name.isEmpty()) {
        _uploads.remove(id);
        return Reply::text(204);
    }
    return Reply::text(405);
}

} // namespace Kiv::Test
