#pragma once

#include <QString>

namespace Kiv {

class AbstractCredentials;

/// Makes the empty credentials object for an authentication type name ("http", "webflow", "dummy";
/// an empty name means "http"). Unknown names give dummy credentials. The caller owns the result
/// and hands it to the account.
namespace CredentialsFactory {

AbstractCredentials *create(const QString &type);

} // namespace CredentialsFactory
} // namespace Kiv
