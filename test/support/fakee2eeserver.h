#pragma once

#include "fakedav.h"
#include "fakeserver.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>

namespace Kiv::Test {

/// A server for end-to-end encryption tests on FakeServer: the encryption endpoints of doc/e2ee.md
/// (keys, "encrypted" flag, lock, metadata) beside the WebDAV tree of one user that a FakeDav
/// serves. It checks what a real server checks: a signing request must name the user, changes
/// inside an encrypted folder need its lock token, and only an empty folder may be flagged.
/// Everything it stores can be read back (and changed, to tamper).
class FakeE2eeServer {
public:
    using Entry = FakeDav::Entry;

    explicit FakeE2eeServer(const QString &user = QStringLiteral("alice"));
    ~FakeE2eeServer();

    bool listen();
    QUrl url() const { return _server.url(); }
    FakeServer &http() { return _server; }
    QString user() const { return _user; }
    /// "/remote.php/dav/files/<user>"
    QString davRoot() const { return _dav.root(); }

    // WebDAV tree, keyed by path below the user's root ("" is the root, "a/b.txt").
    void addFolder(const QString &path) { _dav.mkdir(path); }
    void addFile(const QString &path, const QByteArray &content) { _dav.addFile(path, content); }
    QMap<QString, Entry> &entries() { return _entries; }
    /// Children of a folder (direct ones), by path.
    QStringList children(const QString &folder) const { return _dav.children(folder); }

    // Encryption state.
    QByteArray publicKey() const { return _certificates.value(_user); }
    /// Issues a certificate for another user (as if that user had set up) and publishes it.
    QByteArray addOtherUser(const QString &user, const QByteArray &csr);
    /// Publishes any certificate as the user's, as a server acting against its users can.
    void setPublicKey(const QString &user, const QByteArray &certificatePem)
    {
        _certificates.insert(user, certificatePem);
    }
    QByteArray privateKeyBlob() const { return _privateKeys.value(_user); }
    /// By full or numeric file id; the endpoints use the numeric one.
    QByteArray metadata(const QByteArray &fileId) const { return _metadata.value(numericId(fileId)); }
    void setMetadata(const QByteArray &fileId, const QByteArray &metadata)
    {
        _metadata.insert(numericId(fileId), metadata);
    }
    /// Every metadata store answers this status and stores nothing (0: stores work again).
    void setMetadataStoreFailure(int status) { _metadataStoreFailure = status; }
    bool isLocked(const QByteArray &fileId) const { return _locks.contains(numericId(fileId)); }
    static QByteArray numericId(const QByteArray &fileId);
    QByteArray fileIdOf(const QString &path) const { return _entries.value(path).fileId; }

    /// The signed document of stored metadata (users, counter, ciphertext), for reading and tampering.
    static QJsonObject signedDocument(const QByteArray &metadata);
    /// Stored metadata with its signed document replaced and the signature kept, as a server can.
    static QByteArray withSignedDocument(const QByteArray &metadata, const QJsonObject &document);

    /// Every byte the server stores (contents, names, metadata, keys), to grep for clear text.
    QByteArray storedBytes() const;

private:
    Reply ocs(int status, const QJsonObject &data = {}, const QString &message = {}) const;
    Reply handleE2ee(const RecordedRequest &request);
    QString pathOfFileId(const QByteArray &fileId) const;
    /// Whether a change at path may go ahead: inside an encrypted folder only with its lock token.
    bool mayChange(const QString &path, const RecordedRequest &request) const;
    QByteArray newId() { return QByteArray::number(++_counter).rightJustified(8, '0') + "ocx"; }
    QByteArray signCsr(const QByteArray &csr, const QString &user, QString *error) const;

    FakeServer _server;
    QString _user;
    FakeDav _dav;
    /// The tree's entries, by the name the encryption endpoints use.
    QMap<QString, Entry> &_entries;
    QMap<QString, QByteArray> _certificates;
    QMap<QString, QByteArray> _privateKeys;
    QMap<QByteArray, QByteArray> _metadata;
    QMap<QByteArray, QByteArray> _locks;
    QByteArray _caKey;
    QByteArray _caCertificate;
    int _counter = 0;
    int _metadataStoreFailure = 0;
};

} // namespace Kiv::Test
