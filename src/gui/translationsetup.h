#pragma once

#include <QString>

class QCoreApplication;

namespace Kiv {

/// The folder that holds the program's translation catalogues.
QString applicationTrPath();

/// Picks the language (configured, enforced by the theme, or the system's first UI language) and installs
/// the program's, Qt's and the keychain's catalogues for it, owned by `app`. Returns the language in use,
/// "C" when none could be loaded.
QString setupTranslations(QCoreApplication &app);

} // namespace Kiv
