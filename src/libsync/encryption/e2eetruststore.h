#pragma once

#include "vandrasynclib.h"

#include "result.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

namespace Kiv {

/// What this device trusts for the end-to-end encryption of one account (doc/e2ee.md), kept in the
/// configuration directory and never on the server, nor in a sync folder's journal (a new journal
/// must not forget it):
///   - the certificate fingerprint of every user seen, this account's own included (trust on first
///     use); another certificate for a known user is refused;
///   - per encrypted folder (numeric file id): the highest metadata counter seen, whether that
///     metadata was signed, and its members.
///
/// File "<config dir>/e2ee-trust/<account id>.json":
///   {"certificates": {"<user id>": "<sha-256 hex>"},
///    "folders": {"<numeric file id>": {"counter": N, "signed": true, "members": ["alice"]}}}
/// Each object reads the file when made and writes it on every change; keep one only for a step.
class VANDRASYNC_EXPORT E2eeTrustStore
{
public:
    struct FolderState
    {
        qint64 counter = 0;
        bool isSigned = false;
        QStringList members;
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
    /// Keeps the newer state: a lower counter never replaces a higher one.
    void rememberFolder(const QByteArray &numericFileId, const FolderState &state);

    QString fileName() const { return _fileName; }

private:
    void save() const;

    QString _fileName;
    QJsonObject _data;
};

} // namespace Kiv
