#pragma once

#include "vandrasynclib.h"

#include "account/account.h"

#include <QByteArray>
#include <QString>

#include <functional>

class QObject;

namespace Kiv {

/// Finds the browser link of a file and hands it to targetFun, in the event loop of target.
///
/// Asks the server with a PROPFIND "Depth: 0" of "privatelink" (remotePath relative to the
/// account's WebDAV root). When the server gives no link or the request fails, the link is
/// Account::deprecatedPrivateLinkUrl of numericFileId; without a file id either, targetFun is not
/// called. Nothing is called once target is gone.
VANDRASYNC_EXPORT void fetchPrivateLinkUrl(const AccountPtr &account, const QString &remotePath,
    const QByteArray &numericFileId, QObject *target, const std::function<void(const QString &url)> &targetFun);

} // namespace Kiv
