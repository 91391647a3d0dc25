/*
 * Creates, checks, decrypts and writes the document that holds an encrypted folder's key, users
 * and entry names. Reading goes through parse, which hands version 1 to parseLegacy; both change
 * the trust store last, so a refused document leaves no trace there. Writing means changing
 * entries or users, then calling increaseCounter, then serialize, and rememberCounter once the
 * server has stored the result. Two hashes link the versions: _predecessor is that of the version
 * read and goes into the next one written, whose own hash is kept in _written.
 */
#include "encryption/foldermetadata.h"

#include "encryption/clientsideencryption.h"
#include "encryption/e2eeapi.h"
#include "encryption/e2eecertificates.h"
#include "encryption/e2eecrypto.h"
#include "encryption/e2eetruststore.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <limits>

namespace Kiv {

namespace {
QString b64(const QByteArray &data)
{
    return QString::fromLatin1(data.toBase64());
}

// Bad input raises no error: a missing or non-string value gives an empty array, and characters
// outside Base64 are skipped. Callers therefore check the length, or rely on decryption or
// signature verification to fail.
QByteArray unb64(const QJsonValue &value)
{
    return QByteArray::fromBase64(value.toString().toLatin1());
}

// Writes the size as four bytes, highest first, before the field, so that neighbouring fields
// cannot run together: "ab", "c" becomes 00 00 00 02 "ab" 00 00 00 01 "c", which differs from "a",
// "bc". A size of 258 is written as 00 00 01 02.
void appendField(QByteArray *out, const QByteArray &field)
{
    const quint32 size = quint32(field.size());
    const char length[4] = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
    out->append(length, 4);
    out->append(field);
}

/// Users are written in the byte order of their UTF-8 ids, so every writer makes the same list.
bool byUtf8Id(const FolderMetadata::UserWithFolderAccess &a, const FolderMetadata::UserWithFolderAccess &b)
{
    return a.userId.toUtf8() < b.userId.toUtf8();
}

// The last counter a folder can have; increaseCounter stops here because adding one would overflow
// the signed type.
constexpr qint64 maximumCounter = std::numeric_limits<qint64>::max();

QByteArray sha256Hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

/// A folder keeps the place it had when this device first accepted it: the server cannot list a
/// sub-folder (with its own signed metadata) as a top-level folder, or below another parent.
Result<void> checkPlace(const E2eeTrustStore::FolderState &seen, const FolderMetadata::Place &place)
{
    // A folder without a pinned place passes, as does a caller that does not know the place. With
    // parent "17" pinned, a listing at the top level or below "23" is refused; a folder pinned at
    // the top level has an empty parent and so is refused below "17".
    if (!seen.placed || place.role == FolderMetadata::Place::Unknown)
        return {};
    if (place.role == FolderMetadata::Place::TopLevel && !seen.parent.isEmpty())
        return QObject::tr("The server lists a sub-folder of an encrypted folder in the place of the encrypted folder "
                           "itself.");
    if (place.role == FolderMetadata::Place::SubFolder && seen.parent != place.parentId)
        return QObject::tr("The server lists an encrypted folder below a folder it does not belong to.");
    return {};
}

/// The larger of what the trust store and the journal know: either alone may have been lost.
qint64 knownCounter(const E2eeTrustStore::FolderState &seen, const FolderMetadata::Place &place)
{
    // With 5 in the trust store and 8 in the journal, 8 is the lowest counter still accepted.
    return std::max(seen.counter, place.journalCounter);
}

QString olderThanSeen()
{
    return QObject::tr("The folder's encryption metadata is older than the one this device has seen before.");
}

QString tooLarge(qsizetype size)
{
    return QObject::tr("The folder's encryption metadata is too large (%1 bytes, at most %2 are read). It is not "
                       "used.")
        .arg(size)
        .arg(FolderMetadata::maximumDocumentSize);
}

QString tooManyUsers(qsizetype count)
{
    return QObject::tr("The folder's encryption metadata lists too many users (%1, at most %2 are read). It is not "
                       "used.")
        .arg(count)
        .arg(FolderMetadata::maximumUsers);
}
} // namespace

// Gives the value that parse and parseLegacy keep as _predecessor. In version 2 the inner signed
// string alone is hashed, so the signature fields around it do not count; version 1 has no inner
// string and is hashed whole. Another version, or input that is not JSON, gives an empty hash.
QByteArray FolderMetadata::documentHash(const QByteArray &json)
{
    const QJsonObject root = QJsonDocument::fromJson(json).object();
    const int version = root.value(QStringLiteral("version")).toInt();
    if (version == 1)
        return sha256Hex(json);
    if (version == 2)
        return sha256Hex(root.value(QStringLiteral("metadata")).toString().toUtf8());
    return {};
}

qint64 FolderMetadata::seenCounter(E2eeTrustStore *trust, const QByteArray &folderFileId)
{
    return trust ? trust->folder(E2eeApi::numericFileId(folderFileId)).counter : 0;
}

Result<void> FolderMetadata::increaseCounter(E2eeTrustStore *trust)
{
    // The new number lies above both the version held here and the highest one this device has
    // seen: 5 here and 7 in the trust store give 8. Readers that have seen 7 would refuse a 6 as
    // older.
    const qint64 current = std::max(_counter, seenCounter(trust, _folderFileId));
    if (current >= maximumCounter)
        return QObject::tr("The folder's encryption metadata cannot be changed any more: its counter is at its limit.");
    _counter = current + 1;
    // The first change to a version 1 folder moves it to the signed format. It gets a new folder
    // key then, because the old one came from a document without a signature.
    if (_legacy) {
        _folderKey = E2eeCrypto::randomBytes(E2eeCrypto::aesKeySize);
        _legacy = false;
    }
    return {};
}

// Stores the hash that serialize left in _written, so serialize has to run first; otherwise the
// state is saved without a hash and as not chained. Call it after the server has accepted the
// document: a counter remembered too early would make parse refuse the version the server still
// holds.
void FolderMetadata::rememberCounter(E2eeTrustStore *trust, const Place &place) const
{
    if (!trust)
        return;
    E2eeTrustStore::FolderState state{_counter, true, userIds(), _written, !_written.isEmpty()};
    state.placed = place.role != Place::Unknown;
    state.parent = place.role == Place::SubFolder ? place.parentId : QByteArray();
    trust->rememberFolder(_folderFileId, state);
}

FolderMetadata FolderMetadata::create(const QByteArray &folderFileId, const QString &userId,
    const QByteArray &certificatePem)
{
    FolderMetadata metadata;
    // The counter is not raised here; the caller runs increaseCounter before the first serialize.
    metadata._folderFileId = E2eeApi::numericFileId(folderFileId);
    metadata._folderKey = E2eeCrypto::randomBytes(E2eeCrypto::aesKeySize);
    metadata._users.append({userId, certificatePem});
    return metadata;
}

FolderMetadata FolderMetadata::create(const QByteArray &folderFileId, const QList<UserWithFolderAccess> &users)
{
    FolderMetadata metadata;
    metadata._folderFileId = E2eeApi::numericFileId(folderFileId);
    metadata._folderKey = E2eeCrypto::randomBytes(E2eeCrypto::aesKeySize);
    // The list is taken as given. Certificates are checked against their user ids later, in
    // serialize.
    metadata._users = users;
    return metadata;
}

bool FolderMetadata::isValidName(const QString &name)
{
    // The dots are refused as whole names, so "..." and ".hidden" are valid. Together with the ban
    // on slashes this keeps a name to one segment inside its folder.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

bool FolderMetadata::isValidServerName(const QString &name)
{
    // Part of server URLs: what a listing could hold as one segment.
    return isValidName(name) && !name.contains(QLatin1Char('\\'));
}

QStringList FolderMetadata::userIds() const
{
    // Sorts a copy, so the order in which users were added stays as it is. The data authenticated
    // on reading and on writing takes its ids from here, which makes it independent of the order
    // in a document.
    auto users = _users;
    std::sort(users.begin(), users.end(), byUtf8Id);
    QStringList ids;
    for (const auto &user : users)
        ids.append(user.userId);
    return ids;
}

// For folder 42 at counter 7 with alice and bob, the fields after the fixed prefix are "42", "7",
// "2", "alice" and "bob". Decryption fails if one of them differs from what the writer used, so a
// change to the prefix, the order or the encoding makes existing documents unreadable.
QByteArray FolderMetadata::additionalData(const QByteArray &folderFileId, qint64 counter, const QStringList &userIds)
{
    QByteArray aad = QByteArrayLiteral("vandra folder metadata v2");
    appendField(&aad, folderFileId);
    appendField(&aad, QByteArray::number(counter));
    appendField(&aad, QByteArray::number(userIds.size()));
    for (const QString &id : userIds)
        appendField(&aad, id.toUtf8());
    return aad;
}

QByteArray FolderMetadata::legacyAad() const
{
    QStringList ids;
    for (const auto &user : _users)
        ids.append(user.userId);
    // This is QString order, by UTF-16 units, and not that of byUtf8Id: characters beyond U+FFFF
    // sort before U+E000 here but after it in UTF-8. It must stay, because existing version 1
    // documents are authenticated with it.
    ids.sort();
    return QByteArrayLiteral("vandra folder metadata v1\n") + _folderFileId + '\n'
        + ids.join(QLatin1Char('\n')).toUtf8();
}

FolderMetadata::Signer FolderMetadata::signerFor(const ClientSideEncryption &e2e, const QString &userId)
{
    // The lambda keeps a reference to e2e, so the signer must not outlive that object.
    return {userId, e2e.certificatePem(), [&e2e](const QByteArray &data) { return e2e.signWithPrivateKey(data); }};
}

namespace {

/// Reads the users of a document and checks each certificate against the user id it is listed
/// for and against what the account pinned; the own user's against this device's certificate.
Result<void> readUsers(const QJsonArray &array, const QString &ownUserId, const ClientSideEncryption &e2e,
    E2eeTrustStore *trust, QList<FolderMetadata::UserWithFolderAccess> *users, QByteArray *wrappedKey)
{
    // Checked before the loop, because every entry costs a certificate check.
    if (array.size() > FolderMetadata::maximumUsers)
        return tooManyUsers(array.size());
    QSet<QString> ids;
    const QByteArray ownFingerprint = E2eeCertificates::fingerprint(e2e.certificatePem());
    for (const auto &value : array) {
        const QJsonObject user = value.toObject();
        const QString id = user.value(QStringLiteral("userId")).toString();
        const QByteArray pem = user.value(QStringLiteral("certificate")).toString().toUtf8();
        // A value that is not an object has an empty id and is refused here as well. Ids must be
        // unique because parse looks up the signer's certificate by id.
        if (id.isEmpty() || ids.contains(id))
            return QObject::tr("The folder's encryption metadata lists a user twice or without a name.");
        ids.insert(id);
        const auto checked = E2eeCertificates::checkUserCertificate(pem, id);
        if (!checked)
            return checked.error();
        const QByteArray fingerprint = E2eeCertificates::fingerprint(pem);
        // If this device has no certificate fingerprint of its own, the own entry is checked
        // against the pins like that of another user.
        if (id == ownUserId && !ownFingerprint.isEmpty()) {
            // The keys on this device decide which certificate is this user's.
            if (fingerprint != ownFingerprint)
                return QObject::tr("The folder's encryption metadata holds another certificate for you (%1) than "
                                   "this device's (%2). It is not used.")
                    .arg(QString::fromLatin1(fingerprint), QString::fromLatin1(ownFingerprint));
        } else if (trust && !trust->mayTrust(id, fingerprint)) {
            // A user without a pin passes mayTrust. The pin is made later by pinUsers, once the
            // rest of the document has been accepted.
            return QObject::tr("The certificate of %1 changed (fingerprint %2, trusted before %3). It is not used; "
                               "compare the fingerprints with %1 before anything else.")
                .arg(id, QString::fromLatin1(fingerprint), QString::fromLatin1(trust->pinnedFingerprint(id)));
        }
        users->append({id, pem});
        // Each user has a separately wrapped copy of the folder key, and this device can unwrap
        // its own. If the user is not listed, the output stays empty and openFilesDocument refuses
        // the document.
        if (id == ownUserId)
            *wrappedKey = unb64(user.value(QStringLiteral("encryptedKey")));
    }
    return {};
}

void pinUsers(E2eeTrustStore *trust, const QList<FolderMetadata::UserWithFolderAccess> &users, const QString &ownUserId)
{
    if (!trust)
        return;
    for (const auto &user : users) {
        const QByteArray fingerprint = E2eeCertificates::fingerprint(user.certificatePem);
        // For the own user the pin follows the device's current certificate; for others an
        // existing pin is left as it is.
        if (user.userId == ownUserId)
            trust->pinOwn(user.userId, fingerprint);
        else
            trust->pin(user.userId, fingerprint);
    }
}

} // namespace

Result<FolderMetadata> FolderMetadata::parse(const QByteArray &json, const QByteArray &folderFileId,
    const QString &userId, const ClientSideEncryption &e2e, E2eeTrustStore *trust, const Place &place)
{
    // Comes before the JSON parser, so an oversized reply costs no parsing.
    if (json.size() > maximumDocumentSize)
        return tooLarge(json.size());
    QJsonParseError error;
    const QJsonObject root = QJsonDocument::fromJson(json, &error).object();
    // A missing or non-numeric version becomes 0 and is refused as an unknown format, as is a
    // reply that is not JSON.
    const int version = root.value(QStringLiteral("version")).toInt();
    if (error.error != QJsonParseError::NoError || (version != 1 && version != 2))
        return QObject::tr("The folder's encryption metadata has an unknown format.");
    if (version == 1)
        return parseLegacy(json, root, folderFileId, userId, e2e, trust, place);

    // Nothing of the document is used before its signature holds for a trusted member.
    const QByteArray signedBytes = root.value(QStringLiteral("metadata")).toString().toUtf8();
    // Parsed from the same bytes whose signature is verified below, so what was signed and what is
    // read cannot differ.
    const QJsonObject document = QJsonDocument::fromJson(signedBytes, &error).object();
    if (error.error != QJsonParseError::NoError)
        return QObject::tr("The folder's encryption metadata has an unknown format.");
    FolderMetadata metadata;
    metadata._folderFileId = E2eeApi::numericFileId(folderFileId);
    // The id is part of the signed bytes, so a correctly signed document of folder 17 cannot be
    // passed off as that of folder 42.
    if (document.value(QStringLiteral("folderId")).toString().toLatin1() != metadata._folderFileId)
        return QObject::tr("The encryption metadata the server gave for this folder belongs to another folder.");
    QByteArray wrappedKey;
    const auto users = readUsers(document.value(QStringLiteral("users")).toArray(), userId, e2e, trust,
        &metadata._users, &wrappedKey);
    if (!users)
        return users.error();

    const QString signerId = root.value(QStringLiteral("signedBy")).toString();
    QByteArray signerCertificate;
    // A certificate found here has already been checked by readUsers, against this device's own or
    // the pinned one.
    for (const auto &user : std::as_const(metadata._users)) {
        if (user.userId == signerId)
            signerCertificate = user.certificatePem;
    }
    const E2eeTrustStore::FolderState seen = trust ? trust->folder(metadata._folderFileId)
                                                   : E2eeTrustStore::FolderState();
    const bool signerListed = !signerCertificate.isEmpty();
    if (!signerListed) {
        // A member leaving signs a list without itself: only for a member this account knows, with
        // the certificate it pinned, of the last version it accepted.
        signerCertificate = root.value(QStringLiteral("signerCertificate")).toString().toUtf8();
        // Without a trust store both the known members and the pin are empty, so a signer outside
        // the list is refused.
        const QByteArray pinned = trust ? trust->pinnedFingerprint(signerId) : QByteArray();
        if (signerId.isEmpty() || !seen.members.contains(signerId) || pinned.isEmpty()
            || E2eeCertificates::fingerprint(signerCertificate) != pinned)
            return QObject::tr("The folder's encryption metadata was not written by a member of the folder.");
    }
    if (!E2eeCertificates::verify(signerCertificate, signedBytes, unb64(root.value(QStringLiteral("signature")))))
        return QObject::tr("The folder's encryption metadata is not signed by %1, whom it names as its writer.")
            .arg(signerId.isEmpty() ? QObject::tr("anyone") : signerId);
    const auto placed = checkPlace(seen, place);
    if (!placed)
        return placed.error();

    // A signature proves who wrote the document, not that the writer may: only a member of the
    // version this device accepted last may write the next (adding or removing members included).
    // A sub-folder new to this device is written by members of its parent; only a top-level folder
    // this device holds nothing of is taken on first use.
    if (trust && (seen.isKnown() || place.role == Place::SubFolder)) {
        // If the last accepted version lists alice and bob, a document signed by carol is refused
        // even if it lists her. Alice or bob has to write a version that adds her first, and this
        // device has to accept it.
        const QStringList &writers = seen.isKnown() ? seen.members : place.parentMembers;
        // For the own user the device's certificate decides. Anyone else needs a pin already, so a
        // new sub-folder is not accepted from a parent member whose certificate this device has
        // never pinned.
        const QByteArray pinned = signerId == userId ? E2eeCertificates::fingerprint(e2e.certificatePem())
                                                     : trust->pinnedFingerprint(signerId);
        if (!writers.contains(signerId) || pinned.isEmpty()
            || E2eeCertificates::fingerprint(signerCertificate) != pinned)
            return QObject::tr("The folder's encryption metadata was written by %1, who is not a member of the folder "
                               "as this device knows it.")
                .arg(signerId);
    }

    // A folder this device syncs in the clear, with files in it, is made encrypted by the user or
    // someone the device already pinned, never by a first document of anyone the server names: that
    // would remove the local files, or take new ones under a key the server holds.
    if (trust && !seen.isKnown() && place.role == Place::TopLevel && place.heldClear) {
        // Here being listed in the document is not enough, unlike on an ordinary first use.
        const QByteArray known = signerId == userId ? E2eeCertificates::fingerprint(e2e.certificatePem())
                                                    : trust->pinnedFingerprint(signerId);
        if (known.isEmpty() || E2eeCertificates::fingerprint(signerCertificate) != known)
            return QObject::tr(
                "The folder's encryption metadata was written by %1, whose certificate this device "
                "has not seen before, while this device syncs the folder as a clear folder with files "
                "in it. The local files are kept and nothing in the folder is changed. If a member really "
                "encrypted the folder, move its files out of the local folder: the next sync then "
                "takes the folder as encrypted.")
                .arg(signerId);
    }

    // A sub-folder answers to the version of its parent accepted now (itself checked against the
    // folder above it), not only to its own last version: a member removed above, whose removal
    // the server kept from the sub-folder, writes nothing below, and no key is wrapped below for
    // someone the parent no longer lists.
    if (trust && place.role == Place::SubFolder) {
        // Someone who has just left the parent may still sign the sub-folder's list without
        // themselves. An empty parentLeaver matches nobody, because an unlisted signer with an
        // empty id was refused above.
        const bool leaving = !signerListed && signerId == place.parentLeaver;
        if (!place.parentMembers.contains(signerId) && !leaving)
            return QObject::tr("The folder's encryption metadata was written by %1, who is not a member of the "
                               "folder above it.")
                .arg(signerId);
        // The sub-folder's users must be a subset of the parent's: below a parent with alice and
        // bob, alice alone passes, while alice and carol do not.
        for (const auto &user : std::as_const(metadata._users)) {
            if (!place.parentMembers.contains(user.userId))
                return QObject::tr("The folder's encryption metadata lists %1, who is not a member of the folder "
                                   "above it.")
                    .arg(user.userId);
        }
    }
    // Set when the writer removed themselves from the list; serialize keeps the same rule for
    // documents written here.
    metadata._leaver = signerListed ? QString() : signerId;

    // A counter that is missing, not a number or not whole becomes -1 and is refused; 0 is
    // allowed.
    metadata._counter = document.value(QStringLiteral("counter")).toInteger(-1);
    if (metadata._counter < 0)
        return QObject::tr("The folder's encryption metadata has no valid counter.");
    // An equal counter passes, since the same version is read again and again. With 5 known, 4 is
    // refused, 5 must be the same document, and 6 must name 5 as its predecessor if it names one.
    if (metadata._counter < knownCounter(seen, place))
        return olderThanSeen();

    // One history: a counter names one document, and each names the one it replaces.
    const QByteArray hash = sha256Hex(signedBytes);
    // The presence of the field counts, even if its value is empty; serialize writes it into every
    // document.
    const bool chained = document.contains(QStringLiteral("previous"));
    const QByteArray previous = document.value(QStringLiteral("previous")).toString().toLatin1();
    const QString fork = QObject::tr("The folder's encryption metadata does not continue the version this device "
                                     "accepted (number %1): two versions of the folder exist. Nothing in it is "
                                     "changed; ask the folder's members which one is right.")
                             .arg(seen.counter);
    // Two different documents under one counter mean that two writers replaced the same version.
    if (!seen.hash.isEmpty() && metadata._counter == seen.counter && hash != seen.hash)
        return fork;
    // The link can be checked for the direct successor; after a jump from 5 to 8 this device does
    // not know the hash of 7. Subtracting from the new counter, which is at least 0 here, avoids
    // the overflow that adding one to the largest counter would cause.
    if (!seen.hash.isEmpty() && metadata._counter - 1 == seen.counter && chained && previous != seen.hash)
        return fork;
    if (seen.chained && !chained)
        return QObject::tr("The folder's encryption metadata does not name the version it replaces.");
    // The next document written from this object names this hash as the version it replaces.
    metadata._predecessor = hash;
    // The additional data is rebuilt from the folder id, counter and users just read, so the
    // ciphertext of another version or another member list does not decrypt.
    const auto plain = metadata.openFilesDocument(e2e, wrappedKey, document,
        additionalData(metadata._folderFileId, metadata._counter, metadata.userIds()));
    if (!plain)
        return plain.error();
    const auto files = metadata.readFiles(*plain);
    if (!files)
        return files.error();
    // From here on nothing can fail. Pinning users or raising the counter earlier would let a
    // refused document change what this device trusts.
    pinUsers(trust, metadata._users, userId);
    if (trust) {
        E2eeTrustStore::FolderState state{metadata._counter, true, metadata.userIds(), hash, chained};
        // An unknown place is stored as not placed, which leaves checkPlace nothing to compare
        // until a caller that knows the place reads the folder.
        state.placed = place.role != Place::Unknown;
        state.parent = place.role == Place::SubFolder ? place.parentId : QByteArray();
        trust->rememberFolder(metadata._folderFileId, state);
    }
    return metadata;
}

Result<QByteArray> FolderMetadata::openFilesDocument(const ClientSideEncryption &e2e, const QByteArray &wrappedKey,
    const QJsonObject &sealed, const QByteArray &aad)
{
    // Works in two steps: the private key unwraps the folder key, and that key opens the file
    // list. Both versions come through here and differ in the object that holds the nonce and
    // ciphertext, and in the additional data.
    if (wrappedKey.isEmpty())
        return QObject::tr("The folder's encryption metadata holds no key for this user.");
    const auto folderKey = e2e.decryptWithPrivateKey(wrappedKey);
    // The length is checked as well, because whatever was wrapped for this user need not be an AES
    // key.
    if (!folderKey || folderKey->size() != E2eeCrypto::aesKeySize)
        return QObject::tr("The folder key cannot be decrypted with this user's private key.");
    // Kept in the object, since serialize encrypts the next version with it unless the key is
    // renewed.
    _folderKey = *folderKey;
    // GCM authenticates while it decrypts, so altered ciphertext, a wrong key and different
    // additional data all end in the same error.
    const auto plain = E2eeCrypto::aesGcmDecrypt(_folderKey, unb64(sealed.value(QStringLiteral("nonce"))),
        unb64(sealed.value(QStringLiteral("ciphertext"))), aad);
    if (!plain)
        return QObject::tr("The folder's encryption metadata was changed or is damaged.");
    return *plain;
}

Result<FolderMetadata> FolderMetadata::parseLegacy(const QByteArray &json, const QJsonObject &root,
    const QByteArray &folderFileId, const QString &userId, const ClientSideEncryption &e2e, E2eeTrustStore *trust,
    const Place &place)
{
    FolderMetadata metadata;
    // Tells increaseCounter to renew the folder key with the next change.
    metadata._legacy = true;
    metadata._folderFileId = E2eeApi::numericFileId(folderFileId);
    const E2eeTrustStore::FolderState seen = trust ? trust->folder(metadata._folderFileId)
                                                   : E2eeTrustStore::FolderState();
    // Once signed, always signed: the earlier format would let the server write anything.
    if (seen.isSigned)
        return QObject::tr("The folder's encryption metadata is in the earlier, unsigned format, but this device "
                           "has seen it signed before.");
    // Unsigned, anyone could have written it, the folder key included: it is read only to migrate
    // a folder this device already holds in that format, never to take up a folder new to it.
    if (trust && !seen.isKnown())
        return QObject::tr("The folder's encryption metadata is in the earlier, unsigned format, which this device "
                           "reads only for a folder it already holds in that format.");
    const auto placed = checkPlace(seen, place);
    if (!placed)
        return placed.error();
    QByteArray wrappedKey;
    const auto users = readUsers(root.value(QStringLiteral("users")).toArray(), userId, e2e, trust, &metadata._users,
        &wrappedKey);
    if (!users)
        return users.error();
    // Without a signature there is no writer to check against the parent, so the listed users are
    // what can be compared.
    for (const auto &user : std::as_const(metadata._users)) {
        if (trust && place.role == Place::SubFolder && !place.parentMembers.contains(user.userId))
            return QObject::tr("The folder's encryption metadata lists %1, who is not a member of the folder above it.")
                .arg(user.userId);
    }
    const auto plain = metadata.openFilesDocument(e2e, wrappedKey, root, metadata.legacyAad());
    if (!plain)
        return plain.error();
    // In this format the counter sits inside the ciphertext, so its age can be checked only after
    // decryption. Version 2 has it outside, covered by the signature and the additional data.
    metadata._counter = QJsonDocument::fromJson(*plain).object().value(QStringLiteral("counter")).toInteger(-1);
    if (metadata._counter < 0)
        return QObject::tr("The folder's encryption metadata has no valid counter.");
    if (metadata._counter < knownCounter(seen, place))
        return olderThanSeen();
    const auto files = metadata.readFiles(*plain);
    if (!files)
        return files.error();
    metadata._predecessor = sha256Hex(json);
    pinUsers(trust, metadata._users, userId);
    if (trust) {
        // Saved as unsigned and not chained, so later version 1 documents can still be read. The
        // hash covers the whole document, and the first signed version names it as its
        // predecessor.
        E2eeTrustStore::FolderState state{metadata._counter, false, metadata.userIds(), metadata._predecessor};
        state.placed = place.role != Place::Unknown;
        state.parent = place.role == Place::SubFolder ? place.parentId : QByteArray();
        trust->rememberFolder(metadata._folderFileId, state);
    }
    return metadata;
}

Result<void> FolderMetadata::readFiles(const QByteArray &plain)
{
    const QJsonObject document = QJsonDocument::fromJson(plain).object();
    // Names come from whoever wrote the metadata: nothing that could leave the folder, and no clear
    // name twice, or two local items would stand for one.
    QSet<QString> clearNames;
    // Shared by both loops below, because files and sub-folders lie side by side in the same
    // server folder and the same local one.
    QSet<QString> serverNames;
    const QJsonObject files = document.value(QStringLiteral("files")).toObject();
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        const QJsonObject file = it.value().toObject();
        EncryptedFile entry;
        entry.encryptedFilename = it.key();
        entry.originalFilename = file.value(QStringLiteral("filename")).toString();
        entry.mimetype = file.value(QStringLiteral("mimetype")).toString();
        entry.encryptionKey = unb64(file.value(QStringLiteral("key")));
        entry.initializationVector = unb64(file.value(QStringLiteral("nonce")));
        // A value of 0 stands for no modification time; serialize leaves the field out in that
        // case.
        entry.modified = file.value(QStringLiteral("modified")).toInteger(0);
        // The sizes are checked here because unb64 returns short or empty data for damaged input,
        // and such a key or nonce would otherwise surface only when the file is used.
        if (!isValidName(entry.originalFilename) || !isValidServerName(entry.encryptedFilename)
            || entry.encryptionKey.size() != E2eeCrypto::aesKeySize
            || entry.initializationVector.size() != E2eeCrypto::gcmNonceSize)
            return QObject::tr("The folder's encryption metadata holds an invalid file entry.");
        if (clearNames.contains(entry.originalFilename))
            return QObject::tr("The folder's encryption metadata names two entries alike.");
        clearNames.insert(entry.originalFilename);
        serverNames.insert(entry.encryptedFilename);
        _files.append(entry);
    }
    const QJsonObject folders = document.value(QStringLiteral("folders")).toObject();
    for (auto it = folders.constBegin(); it != folders.constEnd(); ++it) {
        const QJsonObject folder = it.value().toObject();
        EncryptedFolder entry;
        entry.encryptedFilename = it.key();
        entry.originalFilename = folder.value(QStringLiteral("filename")).toString();
        entry.fileId = folder.value(QStringLiteral("fileId")).toString().toLatin1();
        // The id must already be in numeric form, as it is the form used for the trust store and
        // the parent comparison.
        if (!isValidName(entry.originalFilename) || !isValidServerName(entry.encryptedFilename)
            || entry.fileId.isEmpty() || E2eeApi::numericFileId(entry.fileId) != entry.fileId)
            return QObject::tr("The folder's encryption metadata holds an invalid folder entry.");
        // Keys within one JSON object are unique, so a server name can clash only between a folder
        // and a file.
        if (clearNames.contains(entry.originalFilename) || serverNames.contains(entry.encryptedFilename))
            return QObject::tr("The folder's encryption metadata names two entries alike.");
        clearNames.insert(entry.originalFilename);
        serverNames.insert(entry.encryptedFilename);
        _folders.append(entry);
    }
    return {};
}

Result<QByteArray> FolderMetadata::serialize(const Signer &signer) const
{
    if (!isValid())
        return QStringLiteral("no folder key");
    // Never write what a reader refuses.
    if (_users.size() > maximumUsers)
        return tooManyUsers(_users.size());
    // Covers files and folders together: addFile and addFolder replace entries of their own kind
    // only, so a file and a folder with the same clear name are caught here.
    QSet<QString> clearNames;
    QJsonObject files;
    for (const auto &file : _files) {
        if (clearNames.contains(file.originalFilename))
            return QStringLiteral("two entries are named %1").arg(file.originalFilename);
        clearNames.insert(file.originalFilename);
        QJsonObject entry{{QStringLiteral("filename"), file.originalFilename},
            {QStringLiteral("mimetype"), file.mimetype}, {QStringLiteral("key"), b64(file.encryptionKey)},
            {QStringLiteral("nonce"), b64(file.initializationVector)}};
        if (file.modified != 0)
            entry.insert(QStringLiteral("modified"), file.modified);
        files.insert(file.encryptedFilename, entry);
    }
    QJsonObject folders;
    for (const auto &folder : _folders) {
        if (clearNames.contains(folder.originalFilename))
            return QStringLiteral("two entries are named %1").arg(folder.originalFilename);
        clearNames.insert(folder.originalFilename);
        folders.insert(folder.encryptedFilename,
            QJsonObject{{QStringLiteral("filename"), folder.originalFilename},
                {QStringLiteral("fileId"), QString::fromLatin1(folder.fileId)}});
    }
    // A new nonce for every write, because the folder key stays the same between versions and GCM
    // loses its protection if a nonce is used twice with one key.
    const QByteArray nonce = E2eeCrypto::randomBytes(E2eeCrypto::gcmNonceSize);
    // The additional data must match what parse rebuilds, so the counter and the users have to be
    // final before this point.
    const auto cipher = E2eeCrypto::aesGcmEncrypt(_folderKey, nonce,
        QJsonDocument(QJsonObject{{QStringLiteral("files"), files}, {QStringLiteral("folders"), folders}})
            .toJson(QJsonDocument::Compact),
        additionalData(_folderFileId, _counter, userIds()));
    if (!cipher)
        return cipher.error();
    auto sorted = _users;
    // The same order as in userIds, applied to a copy because the method is const.
    std::sort(sorted.begin(), sorted.end(), byUtf8Id);
    QJsonArray users;
    for (const auto &user : std::as_const(sorted)) {
        // Never wrap the folder key for a certificate that does not stand for its user.
        const auto checked = E2eeCertificates::checkUserCertificate(user.certificatePem, user.userId);
        if (!checked)
            return checked.error();
        // The folder key is encrypted once per listed user. One failure stops the whole write, as
        // that member could not open the folder otherwise.
        const auto wrapped = E2eeCrypto::rsaEncrypt(user.certificatePem, _folderKey);
        if (!wrapped)
            return QStringLiteral("the folder key cannot be encrypted for %1: %2").arg(user.userId, wrapped.error());
        users.append(QJsonObject{{QStringLiteral("userId"), user.userId},
            {QStringLiteral("certificate"), QString::fromUtf8(user.certificatePem)},
            {QStringLiteral("encryptedKey"), b64(*wrapped)}});
    }
    // These bytes are signed and then embedded as a string in the outer object. A reader verifies
    // them as they stand and does not depend on a JSON writer producing the same spacing or key
    // order.
    const QByteArray signedBytes = QJsonDocument(
        QJsonObject{{QStringLiteral("folderId"), QString::fromLatin1(_folderFileId)},
            {QStringLiteral("counter"), _counter}, {QStringLiteral("users"), users},
            {QStringLiteral("previous"), QString::fromLatin1(_predecessor)}, {QStringLiteral("nonce"), b64(nonce)},
            {QStringLiteral("ciphertext"),
                b64(*cipher)}}).toJson(QJsonDocument::Compact);
    if (!signer.sign || signer.userId.isEmpty())
        return QStringLiteral("no one to sign the metadata");
    const auto signature = signer.sign(signedBytes);
    if (!signature)
        return QStringLiteral("the metadata cannot be signed: %1").arg(signature.error());
    QJsonObject root{{QStringLiteral("version"), 2}, {QStringLiteral("metadata"), QString::fromUtf8(signedBytes)},
        {QStringLiteral("signedBy"), signer.userId}, {QStringLiteral("signature"), b64(*signature)}};
    // Cleared first, so that a name from an earlier call does not remain once the signer is in the
    // list again.
    _leaver.clear();
    // If bob removes himself from alice and bob and signs the result, the list holds alice alone.
    // His certificate therefore travels outside it, and readers compare it with the one they
    // pinned for him.
    if (!userIds().contains(signer.userId)) {
        root.insert(QStringLiteral("signerCertificate"), QString::fromUtf8(signer.certificatePem));
        _leaver = signer.userId;
    }
    QByteArray written = QJsonDocument(root).toJson(QJsonDocument::Compact);
    // Measured on the finished outer document, since Base64 turns 3 bytes into 4 characters and
    // embedding the inner JSON as a string escapes its quotes. The limit is the one parse applies.
    if (written.size() > maximumDocumentSize)
        return tooLarge(written.size());
    // Set on success only, for rememberCounter. It hashes the inner bytes, as documentHash and
    // parse do for version 2.
    _written = sha256Hex(signedBytes);
    return written;
}

// The pointer leads into the object's own list, so adding or removing a file can make it invalid.
// Null means that no file has this name.
const FolderMetadata::EncryptedFile *FolderMetadata::fileByOriginalName(const QString &name) const
{
    for (const auto &file : _files) {
        if (file.originalFilename == name)
            return &file;
    }
    return nullptr;
}

const FolderMetadata::EncryptedFile *FolderMetadata::fileByEncryptedName(const QString &name) const
{
    for (const auto &file : _files) {
        if (file.encryptedFilename == name)
            return &file;
    }
    return nullptr;
}

void FolderMetadata::addFile(const EncryptedFile &file)
{
    // The clear name is the key, so a new version of a file replaces its old entry even under
    // another encrypted name. Do not pass a reference to an entry of this object's list, because
    // the removal runs before the append.
    removeFileByOriginalName(file.originalFilename);
    _files.append(file);
}

void FolderMetadata::removeFileByOriginalName(const QString &name)
{
    _files.erase(std::remove_if(_files.begin(), _files.end(),
                     [&](const EncryptedFile &file) { return file.originalFilename == name; }),
        _files.end());
}

const FolderMetadata::EncryptedFolder *FolderMetadata::folderByOriginalName(const QString &name) const
{
    for (const auto &folder : _folders) {
        if (folder.originalFilename == name)
            return &folder;
    }
    return nullptr;
}

const FolderMetadata::EncryptedFolder *FolderMetadata::folderByEncryptedName(const QString &name) const
{
    for (const auto &folder : _folders) {
        if (folder.encryptedFilename == name)
            return &folder;
    }
    return nullptr;
}

void FolderMetadata::addFolder(const EncryptedFolder &folder)
{
    // Replaces by clear name as addFile does, so the server name and file id of the former entry
    // are dropped, and the same care with references applies.
    removeFolderByOriginalName(folder.originalFilename);
    _folders.append(folder);
}

void FolderMetadata::removeFolderByOriginalName(const QString &name)
{
    _folders.erase(std::remove_if(_folders.begin(), _folders.end(),
                       [&](const EncryptedFolder &folder) { return folder.originalFilename == name; }),
        _folders.end());
}

// Looks at both kinds of entries, which share one set of clear names; serialize refuses a name
// used by both.
bool FolderMetadata::hasOriginalName(const QString &name) const
{
    return fileByOriginalName(name) || folderByOriginalName(name);
}

// A user already listed gets the new certificate instead of a second entry, which readers would
// refuse. The folder key stays, so the new user receives the current one with the next serialize.
void FolderMetadata::addUser(const QString &userId, const QByteArray &certificatePem)
{
    for (auto &user : _users) {
        if (user.userId == userId) {
            user.certificatePem = certificatePem;
            return;
        }
    }
    _users.append({userId, certificatePem});
}

void FolderMetadata::removeUser(const QString &userId)
{
    _users.erase(std::remove_if(_users.begin(), _users.end(),
                     [&](const UserWithFolderAccess &user) { return user.userId == userId; }),
        _users.end());
    // The removed user knows the old key, so the next version is encrypted with a new one that
    // serialize wraps for the remaining users only. The key changes even if the user was not
    // listed.
    _folderKey = E2eeCrypto::randomBytes(E2eeCrypto::aesKeySize);
}

QString FolderMetadata::newEncryptedName()
{
    // Gives 32 hexadecimal characters from 16 random bytes. The name reveals nothing of the clear
    // one, passes isValidServerName, and is long enough that no check for an existing name is
    // made.
    return QString::fromLatin1(E2eeCrypto::randomBytes(16).toHex());
}

} // namespace Kiv
