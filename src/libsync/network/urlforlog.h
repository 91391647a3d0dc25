#pragma once

#include "vandrasynclib.h"

#include <QString>

class QUrl;

namespace Kiv {

/// Every URL and request path that is logged or shown goes through these. A query can carry a secret
/// (a share password), user info a login, and some paths carry a token as a segment (the edit-locally
/// check, "…/openlocaleditor/<token>"): query, fragment and user info are left out, a token segment
/// is replaced by "***".
VANDRASYNC_EXPORT QString urlForLog(const QUrl &url);
/// A request path, possibly with a query: the same for a path alone.
VANDRASYNC_EXPORT QString pathForLog(const QString &path);

} // namespace Kiv
