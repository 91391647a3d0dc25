/*
 * Maps a stored authentication type name to a newly allocated credentials object; each path
 * returns one, so an unknown name, or "HTTP" in capitals, ends in dummy credentials and a warning.
 */
#include "credentialsfactory.h"

#include "account/dummycredentials.h"
#include "creds/httpcredentialsgui.h"
#include "creds/webflowcredentials.h"

#include <QLoggingCategory>

namespace Kiv {

namespace {
// QtInfoMsg leaves debug messages of this category off by default; the warning below still
// appears.
Q_LOGGING_CATEGORY(lcGuiCredentials, "corvane.gui.credentials", QtInfoMsg)
}

namespace CredentialsFactory {

AbstractCredentials *create(const QString &type)
{
    // The names are stored in the settings file; compared exactly.
    if (type == QLatin1String("http") || type.isEmpty())
        return new HttpCredentialsGui;
    if (type == QLatin1String("dummy"))
        return new DummyCredentials;
    if (type == QLatin1String("webflow"))
        return new WebFlowCredentials;
    qCWarning(lcGuiCredentials, "Unknown credentials type: %s", qPrintable(type));
    return new DummyCredentials;
}

} // namespace CredentialsFactory
} // namespace Kiv
