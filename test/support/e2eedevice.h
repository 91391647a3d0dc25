#pragma once

#include "account/account.h"
#include "sync/syncengine.h"
#include "syncjournaldb.h"

#include <QList>
#include <QString>

#include <memory>

namespace Kiv::Test {

class FakeE2eeServer;

/// One device of the encrypting server's user: an account of its own id (its own keychain entries), a
/// local folder, and once newJournal() ran, a journal and an engine keeping the two in step.
struct E2eeDevice {
    /// local is the device's folder; the engine syncs it whether or not it ends in "/".
    E2eeDevice(const FakeE2eeServer &server, const QString &id, const QString &local);

    /// A new journal at path, and a new engine on it.
    void newJournal(const QString &path);
    /// Sets up the device's keys: generated when allowed, else fetched and opened with mnemonic
    /// (asked for only when one is given). Whether the device is ready to encrypt.
    bool initialize(bool generate, const QString &mnemonic = QString());
    /// One sync run; whether it succeeded. done gets the items that did or reported something.
    bool sync(QList<SyncFileItemPtr> *done = nullptr);
    /// Encrypts the (empty) folder at the server's path; the job's status, -1 when it did not end.
    int encrypt(const FakeE2eeServer &server, const QString &folder, QString *error = nullptr);

    AccountPtr account;
    QString local;
    std::unique_ptr<SyncJournalDb> journal;
    std::unique_ptr<SyncEngine> engine;
};

/// The item of path among items; null when there is none.
SyncFileItemPtr itemFor(const QList<SyncFileItemPtr> &items, const QString &path);

} // namespace Kiv::Test
