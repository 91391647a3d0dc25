#pragma once

#include "fakeserver.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <functional>
#include <optional>

namespace Kiv::Test {

/// A WebDAV file tree served by a FakeServer below "/remote.php/dav/files/<user>", with what a plain
/// WebDAV server lacks: file ids, sizes, permissions and listed checksums, ETags that change on
/// every folder above a change, and the chunked upload collection below "/remote.php/dav/uploads/<user>/<id>"
/// (MKCOL it, PUT the chunks, PROPFIND lists them, MOVE of "<id>/.file" assembles them in name order).
///
/// PUT, DELETE and the assembling MOVE honour "If-Match" and "If-None-Match" (for the MOVE: of the
/// destination) with 412. A change check set by the owner may refuse any change with 403. Paths are
/// relative to the user's root, "/" separated, no leading "/".
class FakeDav {
public:
    struct Entry {
        bool dir = false;
        QByteArray content;
        QByteArray etag;
        QByteArray fileId;
        /// "TYPE:hex" as listed; empty lists none.
        QByteArray checksum;
        qint64 mtime = 1765101600;
        /// Listed as "is-encrypted".
        bool encrypted = false;
        /// Listed as "permissions"; empty lists a folder's or a file's default ("RGDNVCK", "RGDNVW").
        QByteArray permissions{};
        /// More properties by qualified name ("vd:share-types", prefixes "d" and "vd") and inner XML,
        /// listed after the others. One with the name of a listed property replaces it; a null value
        /// leaves it out.
        QMap<QByteArray, QByteArray> properties{};
    };
    /// Called before a request is handled: a test changes the tree there to script a race, or answers
    /// in the server's place by returning a reply.
    using Hook = std::function<std::optional<Reply>(const RecordedRequest &)>;
    /// Asked before a request changes path (PUT, MKCOL, DELETE, either end of a MOVE, the file an
    /// upload assembles into); false refuses the request with 403.
    using ChangeCheck = std::function<bool(const RecordedRequest &, const QString &path)>;

    explicit FakeDav(FakeServer *server, const QString &user = QStringLiteral("alice"));

    QString root() const { return QStringLiteral("/remote.php/dav/files/") + _user; }
    QString uploadsRoot() const { return QStringLiteral("/remote.php/dav/uploads/") + _user; }

    void addFile(const QString &path, const QByteArray &content);
    void edit(const QString &path, const QByteArray &content);
    void mkdir(const QString &path);
    void remove(const QString &path);
    /// Moves path and everything below it; file ids and the moved items' ETags stay.
    void move(const QString &from, const QString &to);
    void setChecksum(const QString &path, const QByteArray &checksum);
    void setPermissions(const QString &path, const QByteArray &permissions)
    {
        _entries[path].permissions = permissions;
    }
    /// See Entry::properties.
    void setProperty(const QString &path, const QByteArray &name, const QByteArray &value)
    {
        _entries[path].properties.insert(name, value);
    }
    /// New ETags for path and every folder above it, as a change the tree does not show brings.
    void touch(const QString &path);
    bool contains(const QString &path) const { return _entries.contains(path); }
    Entry entry(const QString &path) const { return _entries.value(path); }
    /// The leading digits of a file id, listed as "fileid" (the full id is listed as "id").
    static QByteArray numericId(const QByteArray &fileId);
    /// A PROPFIND answer of responses, declaring the prefixes this server lists with ("d", "vd"), for a
    /// test that answers a listing itself.
    static QByteArray multistatus(const QByteArray &responses);
    /// One found (200) response of a multistatus: href as it goes on the wire, properties as inner XML.
    static QByteArray davResponse(const QString &href, const QByteArray &properties);
    const QMap<QString, Entry> &entries() const { return _entries; }
    /// To change what is stored behind the server's back.
    QMap<QString, Entry> &entries() { return _entries; }
    /// Direct children of a folder, by path.
    QStringList children(const QString &folder) const;

    /// Off: no file ids (and no sizes or default permissions), as on a plain WebDAV server.
    void setFileIds(bool on) { _fileIds = on; }
    /// Off: folders are listed without an ETag.
    void setFolderEtags(bool on) { _folderEtags = on; }
    /// Off: a Range request gets the whole file with 200.
    void setRangeSupported(bool on) { _rangeSupported = on; }
    void setHook(const Hook &hook) { _hook = hook; }
    void setChangeCheck(const ChangeCheck &check) { _changeCheck = check; }

    /// Upload collections by id: chunk name -> data.
    const QMap<QString, QMap<QString, QByteArray>> &uploads() const { return _uploads; }
    /// Body bytes received by PUT (chunks included) since the last reset.
    qint64 receivedBytes() const { return _receivedBytes; }
    void resetReceivedBytes() { _receivedBytes = 0; }

private:
    Reply handle(const RecordedRequest &request);
    Reply handleUpload(const RecordedRequest &request, const QString &path);
    QString relative(const QString &serverPath, const QString &base) const;
    QByteArray newEtag() { return "e" + QByteArray::number(++_counter); }
    QByteArray newId() { return QByteArray::number(++_counter).rightJustified(8, '0') + "oc1"; }
    void makeParents(const QString &path);
    void touchAbove(const QString &path);
    qint64 sizeOf(const QString &path) const;
    /// 412 when the request's conditions fail against the entry at path (absent when not there).
    bool conditionsHold(const RecordedRequest &request, const QString &path) const;
    bool mayChange(const RecordedRequest &request, const QString &path) const
    {
        return !_changeCheck || _changeCheck(request, path);
    }
    /// Writes a file as PUT and the assembling MOVE do; the reply carries ETag and file id.
    Reply store(const RecordedRequest &request, const QString &path, const QByteArray &content);
    QByteArray response(const QString &path) const;
    Reply propfind(const RecordedRequest &request, const QString &path) const;

    FakeServer *_server;
    QString _user;
    QMap<QString, Entry> _entries;
    QMap<QString, QMap<QString, QByteArray>> _uploads;
    bool _fileIds = true;
    bool _folderEtags = true;
    bool _rangeSupported = true;
    Hook _hook;
    ChangeCheck _changeCheck;
    qint64 _receivedBytes = 0;
    int _counter = 0;
};

} // namespace Kiv::Test
