/*
 * Remembers, for one account, which certificate fingerprint belongs to which user, the newest
 * state seen of each encrypted folder, and which folder id sits at which path. It lives in one
 * JSON object, loaded from the account's file on construction. Reads are answered from that object
 * alone. Changes edit it in memory and then rewrite the whole file, unless nothing would differ.
 * Fingerprints and ids are byte arrays outside and Latin-1 strings in the JSON.
 */
#include "encryption/e2eetruststore.h"

#include "config/configfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSaveFile>

Q_LOGGING_CATEGORY(lcE2eeTrust, "corvane.sync.e2ee.trust", QtInfoMsg)

namespace Kiv {

namespace {
// Names of the three top-level sections on disk: user id to fingerprint, folder id to state
// object, and sync folder to an object of path to folder id. Renaming one would make the entries
// already stored under it unfindable.
const QString certificatesKey = QStringLiteral("certificates");
const QString foldersKey = QStringLiteral("folders");
const QString syncFoldersKey = QStringLiteral("syncFolders");
} // namespace

E2eeTrustStore::E2eeTrustStore(const QString &accountId)
{
    QString name = accountId;
    // Makes the account id usable as a single file name: "ann@host:8080" becomes "ann_host_8080".
    // Slashes are replaced too, so the id cannot name another directory.
    name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_.-]")), QStringLiteral("_"));
    // The dot survives the replacement above, so an id such as ".." still needs the prefix and
    // becomes "account..".
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')))
        name.prepend(QLatin1String("account"));
    _fileName = ConfigFile().configPath() + QStringLiteral("e2ee-trust/") + name + QStringLiteral(".json");
    QFile file(_fileName);
    // With no file yet the object stays empty, which reads as nothing pinned and no folder seen.
    if (file.open(QIODevice::ReadOnly))
        _data = QJsonDocument::fromJson(file.readAll()).object();
}

QByteArray E2eeTrustStore::pinnedFingerprint(const QString &userId) const
{
    // A user without a pin yields an empty array, since missing JSON values convert to empty ones;
    // the callers test for that.
    return _data.value(certificatesKey).toObject().value(userId).toString().toLatin1();
}

QMap<QString, QByteArray> E2eeTrustStore::pinnedFingerprints() const
{
    QMap<QString, QByteArray> pins;
    const QJsonObject certificates = _data.value(certificatesKey).toObject();
    for (auto it = certificates.constBegin(); it != certificates.constEnd(); ++it)
        pins.insert(it.key(), it.value().toString().toLatin1());
    return pins;
}

// Trust on first use: a user without a pin passes with whatever is offered, a pinned one only with
// the same fingerprint. Nothing is recorded here; that takes pin().
bool E2eeTrustStore::mayTrust(const QString &userId, const QByteArray &fingerprint) const
{
    const QByteArray pinned = pinnedFingerprint(userId);
    return pinned.isEmpty() || pinned == fingerprint;
}

Result<void> E2eeTrustStore::pin(const QString &userId, const QByteArray &fingerprint)
{
    // Has to come before the comparison below: for a user without a pin, an empty fingerprint
    // would equal the empty pinned value and count as success.
    if (fingerprint.isEmpty())
        return QObject::tr("The certificate of %1 cannot be read.").arg(userId);
    const QByteArray pinned = pinnedFingerprint(userId);
    if (pinned == fingerprint)
        return {};
    if (!pinned.isEmpty()) {
        qCWarning(lcE2eeTrust) << "Refused a changed certificate for" << userId << "pinned" << pinned << "offered"
                               << fingerprint;
        // One arg() call with all three strings fills the places in a single pass, so a user id
        // that itself contains "%2" is not expanded.
        return QObject::tr("The certificate of %1 changed (fingerprint %2, trusted before %3). It is not used; "
                           "compare the fingerprints with %1 before anything else.")
            .arg(userId, QString::fromLatin1(fingerprint), QString::fromLatin1(pinned));
    }
    pinOwn(userId, fingerprint);
    return {};
}

// Replaces an existing pin without objection, where pin() refuses. pin() gets here only after it
// has found no earlier pin.
void E2eeTrustStore::pinOwn(const QString &userId, const QByteArray &fingerprint)
{
    if (fingerprint.isEmpty() || pinnedFingerprint(userId) == fingerprint)
        return;
    // The JSON getters return copies, so an edited section must be inserted back into _data before
    // save(); the other writers do the same.
    QJsonObject certificates = _data.value(certificatesKey).toObject();
    certificates.insert(userId, QString::fromLatin1(fingerprint));
    _data.insert(certificatesKey, certificates);
    qCInfo(lcE2eeTrust) << "Pinned the certificate of" << userId << fingerprint;
    save();
}

// An id never seen gives counter 0, unsigned, no members and not placed, which rememberFolder()
// takes as its starting point.
E2eeTrustStore::FolderState E2eeTrustStore::folder(const QByteArray &numericFileId) const
{
    const QJsonObject entry = _data.value(foldersKey).toObject().value(QString::fromLatin1(numericFileId)).toObject();
    FolderState state;
    state.counter = entry.value(QStringLiteral("counter")).toInteger(0);
    state.isSigned = entry.value(QStringLiteral("signed")).toBool();
    for (const auto &member : entry.value(QStringLiteral("members")).toArray())
        state.members.append(member.toString());
    state.hash = entry.value(QStringLiteral("hash")).toString().toLatin1();
    state.chained = entry.value(QStringLiteral("chained")).toBool();
    // Presence of the key decides, not its value: a folder placed with an empty parent differs
    // from one whose parent is not known.
    state.placed = entry.contains(QStringLiteral("parent"));
    state.parent = entry.value(QStringLiteral("parent")).toString().toLatin1();
    return state;
}

QSet<QByteArray> E2eeTrustStore::folderIds() const
{
    QSet<QByteArray> ids;
    const QJsonObject folders = _data.value(foldersKey).toObject();
    for (auto it = folders.constBegin(); it != folders.constEnd(); ++it)
        ids.insert(it.key().toLatin1());
    return ids;
}

// Merges a state into the stored one under two rules: the counter never goes down, and the parent,
// once recorded, never changes.
void E2eeTrustStore::rememberFolder(const QByteArray &numericFileId, const FolderState &state)
{
    const FolderState seen = folder(numericFileId);
    FolderState next = state;
    if (seen.placed) {
        next.placed = true;
        next.parent = seen.parent;
    }
    // An older state, or an unsigned one at the counter of a signed one, may add only a missing
    // parent. With counter 7 stored and no parent, an offer of counter 5 with parent "12" keeps
    // counter, members and hash of 7 and gains the parent.
    if (state.counter < seen.counter || (state.counter == seen.counter && seen.isSigned && !state.isSigned)) {
        if (seen.placed || !state.placed)
            return;
        next = seen;
        next.placed = true;
        next.parent = state.parent;
    }
    if (next.counter == seen.counter && next.isSigned == seen.isSigned && next.members == seen.members
        && next.hash == seen.hash && next.chained == seen.chained && next.placed == seen.placed
        && next.parent == seen.parent)
        return;
    QJsonObject entry{{QStringLiteral("counter"), next.counter}, {QStringLiteral("signed"), next.isSigned},
        {QStringLiteral("members"), QJsonArray::fromStringList(next.members)}};
    // Optional fields are written only when set; folder() reads their absence as empty or false,
    // so the comparison above holds after a reload.
    if (!next.hash.isEmpty())
        entry.insert(QStringLiteral("hash"), QString::fromLatin1(next.hash));
    if (next.chained)
        entry.insert(QStringLiteral("chained"), true);
    if (next.placed)
        entry.insert(QStringLiteral("parent"), QString::fromLatin1(next.parent));
    QJsonObject folders = _data.value(foldersKey).toObject();
    folders.insert(QString::fromLatin1(numericFileId), entry);
    _data.insert(foldersKey, folders);
    save();
}

// Looks in both sections, as an id may be pinned at a path without a remembered state, or the
// reverse.
bool E2eeTrustStore::holdsFolderId(const QByteArray &numericFileId) const
{
    if (numericFileId.isEmpty())
        return false;
    if (_data.value(foldersKey).toObject().contains(QString::fromLatin1(numericFileId)))
        return true;
    const QJsonObject syncFolders = _data.value(syncFoldersKey).toObject();
    for (auto folder = syncFolders.constBegin(); folder != syncFolders.constEnd(); ++folder) {
        const QJsonObject paths = folder.value().toObject();
        for (auto it = paths.constBegin(); it != paths.constEnd(); ++it) {
            if (it.value().toString().toLatin1() == numericFileId)
                return true;
        }
    }
    return false;
}

// Gives different spellings of a local folder one key: "/data/Sync/" and "/data/./Sync" both
// become "/data/Sync". Symbolic links are not resolved. The size check keeps the root "/" from
// being cut to nothing.
QString E2eeTrustStore::syncFolderKey(const QString &localPath)
{
    QString key = QDir::cleanPath(QFileInfo(localPath).absoluteFilePath());
    while (key.size() > 1 && key.endsWith(QLatin1Char('/')))
        key.chop(1);
    return key;
}

QMap<QString, QByteArray> E2eeTrustStore::folderPaths(const QString &syncFolder) const
{
    QMap<QString, QByteArray> pins;
    const QJsonObject paths = _data.value(syncFoldersKey).toObject().value(syncFolderKey(syncFolder)).toObject();
    for (auto it = paths.constBegin(); it != paths.constEnd(); ++it)
        pins.insert(it.key(), it.value().toString().toLatin1());
    return pins;
}

// Within one sync folder an id has at most one path. Pinning id 42 at "b" while it is held at "a"
// drops "a", so a move leaves no stale entry; a different id already at "b" is replaced.
void E2eeTrustStore::pinFolderPath(const QString &syncFolder, const QString &path, const QByteArray &numericFileId)
{
    const QString key = syncFolderKey(syncFolder);
    QJsonObject syncFolders = _data.value(syncFoldersKey).toObject();
    QJsonObject paths = syncFolders.value(key).toObject();
    const QString id = QString::fromLatin1(numericFileId);
    bool changed = paths.value(path).toString() != id;
    // keys() returns a separate list, so removing from paths inside the loop is fine.
    for (const QString &other : paths.keys()) {
        if (other != path && paths.value(other).toString() == id) {
            paths.remove(other);
            changed = true;
        }
    }
    if (!changed)
        return;
    paths.insert(path, id);
    syncFolders.insert(key, paths);
    _data.insert(syncFoldersKey, syncFolders);
    qCInfo(lcE2eeTrust) << "Pinned the encrypted folder" << path << "of" << key << "to id" << numericFileId;
    save();
}

// Drops only the path. The state kept by rememberFolder() stays, so the folder's counter still
// holds if it turns up again.
void E2eeTrustStore::forgetFolderPath(const QString &syncFolder, const QString &path)
{
    const QString key = syncFolderKey(syncFolder);
    QJsonObject syncFolders = _data.value(syncFoldersKey).toObject();
    QJsonObject paths = syncFolders.value(key).toObject();
    if (!paths.contains(path))
        return;
    paths.remove(path);
    syncFolders.insert(key, paths);
    _data.insert(syncFoldersKey, syncFolders);
    qCInfo(lcE2eeTrust) << "Forgot the encrypted folder pinned at" << path << "of" << key;
    save();
}

void E2eeTrustStore::save() const
{
    // QSaveFile does not create directories, so the path must exist first. It writes to a
    // temporary file and replaces the real one on commit(), so a failed write leaves the previous
    // file intact.
    QDir().mkpath(QFileInfo(_fileName).path());
    QSaveFile file(_fileName);
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(_data).toJson()) < 0 || !file.commit())
        qCWarning(lcE2eeTrust) << "Could not write" << _fileName << file.errorString();
}

} // namespace Kiv
