#pragma once

#include "vandrasynclib.h"

#include "account/account.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>

namespace Kiv {

/// Requests to the server's end-to-end encryption endpoints (doc/e2ee.md). All live below
/// basePath() on the account URL, speak JSON both ways inside the OCS envelope, and carry the
/// header "OCS-APIRequest: true". Calls that change a locked folder carry its token in "e2e-token".
namespace E2eeApi {

inline constexpr char basePath[] = "/ocs/v2.php/apps/e2ee/api/v1";
inline constexpr char tokenHeader[] = "e2e-token";

/// The numeric part of a file id ("00000042oc1x" -> "00000042"); the endpoints take that form.
VANDRASYNC_EXPORT QByteArray numericFileId(const QByteArray &fileId);

/// An answer is read as it arrives, up to this size; a larger one is cut off and ends as status 0.
/// Far above any metadata a reader takes (FolderMetadata::maximumDocumentSize, escaped in the envelope).
inline constexpr qint64 maximumAnswerSize = 128 * 1024 * 1024;

/// HTTP status (0 without an answer, or with one too large), the OCS "data" object, and the OCS
/// message for logs.
using Callback = std::function<void(int status, const QJsonObject &data, const QString &message)>;

/// Sends verb to basePath + path with body (a JSON object; none when empty). The callback runs once,
/// in context's thread, unless context is gone by then.
VANDRASYNC_EXPORT void send(const AccountPtr &account, const QByteArray &verb, const QString &path,
    const QJsonObject &body, const QByteArray &token, QObject *context, Callback callback);

} // namespace E2eeApi
} // namespace Kiv
