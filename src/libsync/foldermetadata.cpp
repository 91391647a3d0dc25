/*
 * Reads, edits and writes the encrypted listing of one end-to-end encrypted folder. A random
 * folder key encrypts the entries, and that key is stored once per user, encrypted for the user's
 * certificate. parse undoes this with the private key and checks what it finds; the add and remove
 * methods change the lists in memory, and serialize encrypts everything again. A counter inside
 * the encrypted part, compared with the highest one kept in the journal, lets parse refuse an
 * older state. A writer calls increaseCounter before serialize so that the new value is included.
 */
#include "foldermetadata.h"

#include "clientsideencryption.h"
#include "e2eeapi.h"
#include "e2eecrypto.h"
#include "syncjournaldb.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>

namespace Kiv {

namespace {
QString b64(const QByteArray &data)
{
    return QString::fromLatin1(data.toBase64());
}

// A missing or non-string value gives an empty array, which the callers' emptiness and size checks
// or the decryption then have to refuse.
QByteArray unb64(const QJsonValue &value)
{
    return QByteArray::fromBase64(value.toString().toLatin1());
}

// Callers pass either the id as they received it or the reduced _folderFileId. Reducing it here
// leads both to the same journal entry.
QString counterKey(const QByteArray &folderFileId)
{
    return QStringLiteral("e2eMetadataCounter/") + QString::fromLatin1(E2eeApi::numericFileId(folderFileId));
}
} // namespace

// Gives 0 without a journal or an entry, which any counter parse accepts will pass.
qint64 FolderMetadata::seenCounter(SyncJournalDb *journal, const QByteArray &folderFileId)
{
    return journal ? journal->keyValueStoreGetInt(counterKey(folderFileId), 0) : 0;
}

// Goes above both the loaded counter and the one in the journal: with 4 loaded and 7 seen the next
// is 8. A plain increment to 5 would be refused by parse on this device.
void FolderMetadata::increaseCounter(SyncJournalDb *journal)
{
    _counter = std::max(_counter, seenCounter(journal, _folderFileId)) + 1;
}

// Only ever raises the stored value, so remembering an older object cannot lower the bar for
// parse.
void FolderMetadata::rememberCounter(SyncJournalDb *journal) const
{
    if (journal && _counter > seenCounter(journal, _folderFileId))
        journal->setKeyValueStoreEntry(counterKey(_folderFileId), _counter);
}

// Starts a folder with one user, no entries and a fresh random key. Nothing is encrypted for the
// user until serialize runs.
FolderMetadata FolderMetadata::create(const QByteArray &folderFileId, const QString &userId,
    const QByteArray &certificatePem)
{
    FolderMetadata metadata;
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
    metadata._users = users;
    return metadata;
}

// A clear name becomes one local path segment, so separators, the dot names and a null character
// are refused.
bool FolderMetadata::isValidName(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

bool FolderMetadata::isValidServerName(const QString &name)
{
    // Part of server URLs: what a listing could hold as one segment.
    return isValidName(name) && !name.contains(QLatin1Char('\\'));
}

// Additional authenticated data for AES-GCM: it is not encrypted, but decryption fails unless the
// same bytes are given again. This ties the ciphertext to its folder and set of user ids. The ids
// are sorted so that the order of the users does not matter: folder 42 with bob and alice gives
// the header line, then 42, alice and bob on lines of their own. Any change to this format makes
// stored metadata undecryptable.
QByteArray FolderMetadata::aad() const
{
    QStringList ids;
    for (const auto &user : _users)
        ids.append(user.userId);
    ids.sort();
    return QByteArrayLiteral("vandra folder metadata v1\n") + _folderFileId + '\n' + ids.join(QLatin1Char('\n')).toUtf8();
}

// Works from the outside in: format, this user's key, decryption, counter, then the entries. The
// first failed check returns an error text, so a caller never gets a partly filled object.
Result<FolderMetadata> FolderMetadata::parse(const QByteArray &json, const QByteArray &folderFileId,
    const QString &userId, const ClientSideEncryption &e2e, SyncJournalDb *journal)
{
    QJsonParseError error;
    const QJsonObject root = QJsonDocument::fromJson(json, &error).object();
    if (error.error != QJsonParseError::NoError || root.value(QStringLiteral("version")).toInt() != 1)
        return QObject::tr("The folder's encryption metadata has an unknown format.");
    FolderMetadata metadata;
    metadata._folderFileId = E2eeApi::numericFileId(folderFileId);
    QByteArray wrappedKey;
    // All users have to be collected before decrypting, because aad() is built from their ids.
    for (const auto &value : root.value(QStringLiteral("users")).toArray()) {
        const QJsonObject user = value.toObject();
        const QString id = user.value(QStringLiteral("userId")).toString();
        metadata._users.append({id, user.value(QStringLiteral("certificate")).toString().toUtf8()});
        if (id == userId)
            wrappedKey = unb64(user.value(QStringLiteral("encryptedKey")));
    }
    // Covers both a user who is not listed and one whose key is missing or empty.
    if (wrappedKey.isEmpty())
        return QObject::tr("The folder's encryption metadata holds no key for this user.");
    const auto folderKey = e2e.decryptWithPrivateKey(wrappedKey);
    if (!folderKey || folderKey->size() != E2eeCrypto::aesKeySize)
        return QObject::tr("The folder key cannot be decrypted with this user's private key.");
    metadata._folderKey = *folderKey;
    // Authentication fails, and no plain text comes back, if the ciphertext, the nonce, the folder
    // id or the set of user ids differs from what was encrypted.
    const auto plain = E2eeCrypto::aesGcmDecrypt(metadata._folderKey, unb64(root.value(QStringLiteral("nonce"))),
        unb64(root.value(QStringLiteral("ciphertext"))), metadata.aad());
    if (!plain)
        return QObject::tr("The folder's encryption metadata was changed or is damaged.");
    const QJsonObject document = QJsonDocument::fromJson(*plain).object();
    // A missing or non-integer counter becomes -1 and is refused below, rather than passing as 0.
    metadata._counter = document.value(QStringLiteral("counter")).toInteger(-1);
    if (metadata._counter < 0)
        return QObject::tr("The folder's encryption metadata has no valid counter.");
    // An equal counter is accepted, since the same metadata is read many times: after 7 was seen,
    // 7 passes and 6 does not.
    if (metadata._counter < seenCounter(journal, folderFileId))
        return QObject::tr("The folder's encryption metadata is older than the one this device has seen before.");
    // Names come from whoever wrote the metadata: nothing that could leave the folder, and no clear
    // name twice, or two local items would stand for one.
    QSet<QString> clearNames;
    // Keys of one JSON object are unique, so files cannot repeat a server name among themselves.
    // The set is there to catch a folder that uses a file's name.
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
        // Key and nonce sizes are checked here so that a broken entry is refused now and not when
        // its file is decrypted.
        if (!isValidName(entry.originalFilename) || !isValidServerName(entry.encryptedFilename)
            || entry.encryptionKey.size() != E2eeCrypto::aesKeySize
            || entry.initializationVector.size() != E2eeCrypto::gcmNonceSize)
            return QObject::tr("The folder's encryption metadata holds an invalid file entry.");
        if (clearNames.contains(entry.originalFilename))
            return QObject::tr("The folder's encryption metadata names two entries alike.");
        clearNames.insert(entry.originalFilename);
        serverNames.insert(entry.encryptedFilename);
        metadata._files.append(entry);
    }
    const QJsonObject folders = document.value(QStringLiteral("folders")).toObject();
    for (auto it = folders.constBegin(); it != folders.constEnd(); ++it) {
        const QJsonObject folder = it.value().toObject();
        EncryptedFolder entry;
        entry.encryptedFilename = it.key();
        entry.originalFilename = folder.value(QStringLiteral("filename")).toString();
        entry.fileId = folder.value(QStringLiteral("fileId")).toString().toLatin1();
        // The id must already be in its numeric form, meaning that reducing it changes nothing.
        if (!isValidName(entry.originalFilename) || !isValidServerName(entry.encryptedFilename) || entry.fileId.isEmpty()
            || E2eeApi::numericFileId(entry.fileId) != entry.fileId)
            return QObject::tr("The folder's encryption metadata holds an invalid folder entry.");
        if (clearNames.contains(entry.originalFilename) || serverNames.contains(entry.encryptedFilename))
            return QObject::tr("The folder's encryption metadata names two entries alike.");
        clearNames.insert(entry.originalFilename);
        serverNames.insert(entry.encryptedFilename);
        metadata._folders.append(entry);
    }
    // Done only after all checks passed. Otherwise refused metadata with a high counter would
    // raise the stored value and lock out the valid one.
    metadata.rememberCounter(journal);
    return metadata;
}

// Writes the form parse reads. Users, certificates and the nonce stay readable, while the counter
// and all entries go into the ciphertext. The counter is written as it stands.
Result<QByteArray> FolderMetadata::serialize() const
{
    if (!isValid())
        return QStringLiteral("no folder key");
    // One set serves files and folders, because parse refuses a clear name used twice across both
    // lists. Failing here keeps such metadata from being written.
    QSet<QString> clearNames;
    QJsonObject files;
    for (const auto &file : _files) {
        if (clearNames.contains(file.originalFilename))
            return QStringLiteral("two entries are named %1").arg(file.originalFilename);
        clearNames.insert(file.originalFilename);
        files.insert(file.encryptedFilename,
            QJsonObject{{QStringLiteral("filename"), file.originalFilename}, {QStringLiteral("mimetype"), file.mimetype},
                {QStringLiteral("key"), b64(file.encryptionKey)}, {QStringLiteral("nonce"), b64(file.initializationVector)}});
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
    // GCM must not use a nonce twice with the same key, so each call draws a new one. Serializing
    // an unchanged object twice therefore gives different bytes.
    const QByteArray nonce = E2eeCrypto::randomBytes(E2eeCrypto::gcmNonceSize);
    const auto cipher = E2eeCrypto::aesGcmEncrypt(_folderKey, nonce,
        QJsonDocument(QJsonObject{{QStringLiteral("counter"), _counter}, {QStringLiteral("files"), files},
                          {QStringLiteral("folders"), folders}})
            .toJson(QJsonDocument::Compact),
        aad());
    if (!cipher)
        return cipher.error();
    QJsonArray users;
    for (const auto &user : _users) {
        // The key is encrypted anew for each user from the current list, which is how added users
        // gain access. One unusable certificate fails the whole call instead of leaving that user
        // out.
        const auto wrapped = E2eeCrypto::rsaEncrypt(user.certificatePem, _folderKey);
        if (!wrapped)
            return QStringLiteral("the folder key cannot be encrypted for %1: %2").arg(user.userId, wrapped.error());
        users.append(QJsonObject{{QStringLiteral("userId"), user.userId},
            {QStringLiteral("certificate"), QString::fromUtf8(user.certificatePem)},
            {QStringLiteral("encryptedKey"), b64(*wrapped)}});
    }
    const QJsonObject root{{QStringLiteral("version"), 1}, {QStringLiteral("users"), users},
        {QStringLiteral("nonce"), b64(nonce)}, {QStringLiteral("ciphertext"), b64(*cipher)}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// The result points into _files, so it must not be kept across a call that adds or removes files.
// It is null when nothing matches.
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

// Replaces an entry of the same clear name, and the new one goes to the end. Folders are not
// looked at; hasOriginalName tells beforehand whether one has the name, which serialize would
// refuse.
void FolderMetadata::addFile(const EncryptedFile &file)
{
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

// Returns a pointer into _folders, valid only until that list changes.
const FolderMetadata::EncryptedFolder *FolderMetadata::folderByEncryptedName(const QString &name) const
{
    for (const auto &folder : _folders) {
        if (folder.encryptedFilename == name)
            return &folder;
    }
    return nullptr;
}

// Mirrors addFile: an older folder entry of this clear name is dropped first, so the list keeps
// one per name.
void FolderMetadata::addFolder(const EncryptedFolder &folder)
{
    removeFolderByOriginalName(folder.originalFilename);
    _folders.append(folder);
}

void FolderMetadata::removeFolderByOriginalName(const QString &name)
{
    _folders.erase(std::remove_if(_folders.begin(), _folders.end(),
                       [&](const EncryptedFolder &folder) { return folder.originalFilename == name; }),
        _folders.end());
}

// Files and folders share one set of clear names, as they would in a local directory.
bool FolderMetadata::hasOriginalName(const QString &name) const
{
    return fileByOriginalName(name) || folderByOriginalName(name);
}

// A known user only gets the new certificate, because a second entry would list the id twice. The
// folder key stays, and the next serialize encrypts it for the new certificate.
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
    // The removed user may still know the old key, so later metadata is encrypted with a new one.
    // It is replaced even if the id was not listed, and takes effect with the next serialize.
    _folderKey = E2eeCrypto::randomBytes(E2eeCrypto::aesKeySize);
}

// Sixteen random bytes give 32 hex digits, which pass isValidServerName and reveal nothing of the
// clear name.
QString FolderMetadata::newEncryptedName()
{
    return QString::fromLatin1(E2eeCrypto::randomBytes(16).toHex());
}

} // namespace Kiv
