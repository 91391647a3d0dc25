#pragma once

#include "vandrasynclib.h"

#include "result.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

namespace Kiv {

/// What this device trusts for the end-to-end encryption of one account (doc/e2ee.md), kept in the
/// configuration directory and never on the server, nor in a sync folder's journal (a new journal
/// must not forget it):
///   - the certificate fingerprint of every user seen, this account's own included (trust on first
///     use); another certificate for a known user is refused;
///   - per encrypted folder (numeric file id): the highest metadata counter seen, whether that
///     metadata was signed, its members, the hash of its signed bytes, whether it named its
///     predecessor, and where the folder sits (top level, or below which parent);
///   - per sync folder (its local path): the id of the top-level encrypted folder at each path, so
///     that a new journal over the same local folder does not take another id there on first use.
///
/// File "<config dir>/e2ee-trust/<account id>.json":
///   {"certificates": {"<user id>": "<sha-256 hex>"},
///    "folders": {"<numeric file id>": {"counter": N, "signed": true, "members": ["alice"],
///                                      "hash": "<sha-256 hex>", "chained": true, "parent": "<id>"}},
///    "syncFolders": {"<local path>": {"<path in the sync folder>": "<numeric file id>"}}}
/// "parent" is "" for a top-level folder and missing while the place is unknown (older files).
/// Each object reads the file when made and writes it on every change; keep one only for a step.
class VANDRASYNC_EXPORT E2eeTrustStore {
public:
    struct FolderState {
        FolderState() = default;
        FolderState(qint64 counter, bool isSigned, const QStringList &members, const QByteArray &hash = {},
            bool chained = false)
            : counter(counter)
            , isSigned(isSigned)
            , members(members)
            , hash(hash)
            , chained(chained)
        {
        }

        qint64 counter = 0;
        bool isSigned = false;
        QStringList members;
        /// SHA-256 (hex) of the document accepted or written at counter; empty when unknown.
        QByteArray hash;
        /// Whether that document named the one it replaced: from then on every successor must.
        bool chained = false;
        /// Whether the folder's place is pinned: at the top level (parent empty) or below parent.
        bool placed = false;
        QByteArray parent;

        bool isKnown() const { return counter > 0 || !members.isEmpty(); }
    };

    explicit E2eeTrustStore(const QString &accountId);

    /// Null when the user has no pinned certificate.
    QByteArray pinnedFingerprint(const QString &userId) const;
    /// User id -> fingerprint of every pinned certificate.
    QMap<QString, QByteArray> pinnedFingerprints() const;
    /// Whether the certificate is the one pinned for the user, or the user has none yet.
    bool mayTrust(const QString &userId, const QByteArray &fingerprint) const;
    /// Pins the certificate when the user has none; an error, and nothing changed, when the user has another.
    Result<void> pin(const QString &userId, const QByteArray &fingerprint);
    /// This account's own certificate: the keys on this device decide, so it replaces an older pin.
    void pinOwn(const QString &userId, const QByteArray &fingerprint);

    FolderState folder(const QByteArray &numericFileId) const;
    /// Numeric file ids of every folder this device holds state for: each is end-to-end encrypted.
    QSet<QByteArray> folderIds() const;
    /// Keeps the newer state: a lower counter never replaces a higher one. A pinned place stays.
    void rememberFolder(const QByteArray &numericFileId, const FolderState &state);

    /// Whether the device holds state for the id: a folder's history, or a sync folder's path pinned to it.
    bool holdsFolderId(const QByteArray &numericFileId) const;

    /// The key of a sync folder: its local path, absolute and clean, without a trailing "/".
    static QString syncFolderKey(const QString &localPath);
    /// Path (in the sync folder) -> numeric id of every top-level encrypted folder pinned there.
    QMap<QString, QByteArray> folderPaths(const QString &syncFolder) const;
    /// Pins the id at path; another path of the sync folder pinned to the same id is forgotten (moved).
    void pinFolderPath(const QString &syncFolder, const QString &path, const QByteArray &numericFileId);
    void forgetFolderPath(const QString &syncFolder, const QString &path);

    QString fileName() const { return _fileName; }

private:
    void save() const;

    QString _fileName;
    QJsonObject _data;
};

} // namespace Kiv
