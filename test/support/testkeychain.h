#pragma once

#include <QByteArray>
#include <QString>

namespace Kiv::Test {

/// The entry under key of the program's keychain service, read as the program reads it (the keyring only,
/// no file beside it). "<no entry>" when there is none; "<keychain error: …>" when the read failed or got
/// no answer within 10 s, so that a comparison fails and says why.
QByteArray readKeychain(const QString &key);

/// Stores text under key of the program's keychain service, as the program stores a password; whether it
/// was stored.
bool writeKeychain(const QString &key, const QString &text);

} // namespace Kiv::Test
