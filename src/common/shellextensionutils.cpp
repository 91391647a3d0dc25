/*
 * Supplies the server name and the message format for talking to the file manager's handlers.
 * Outgoing maps pass through serializeMessage(), which stamps the version that
 * validateProtocolVersion() compares on incoming ones.
 */
#include "shellextensionutils.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcShellExtensionUtils, "corvane.gui.shellextensionutils", QtInfoMsg)

namespace VfsShellExtensions {

QString localServerName()
{
    return QStringLiteral("VANDRA:VfsShellExtensionsServer");
}

namespace Protocol {
const char *const ThumbnailProviderRequestKey = "thumbnailProviderRequest";
const char *const ThumbnailProviderRequestFilePathKey = "filePath";
const char *const ThumbnailProviderRequestFileSizeKey = "fileSize";
const char *const ThumnailProviderDataKey = "thumbnailData";
const char *const CustomStateProviderRequestKey = "customStateProviderRequest";
const char *const FilePathKey = "filePath";
const char *const CustomStateDataKey = "customStateData";
const char *const CustomStateStatesKey = "states";
const char *const Version = "2.0";
const char *const VersionKey = "version";

bool validateProtocolVersion(const QVariantMap &map)
{
    // A missing version gives an empty string and is refused. So is a JSON number 2.0, which
    // becomes "2": the version has to be sent as text.
    const QVariant received = map.value(QLatin1String(VersionKey));
    if (received.toString() == QLatin1String(Version))
        return true;
    qCWarning(lcShellExtensionUtils) << "Invalid shell extensions IPC protocol: " << received << " vs " << Version;
    return false;
}

QByteArray serializeMessage(const QVariantMap &message)
{
    // The copy leaves the caller's map alone, and insert() replaces a version already in it.
    QVariantMap copy = message;
    copy.insert(QLatin1String(VersionKey), QLatin1String(Version));
    return QJsonDocument(QJsonObject::fromVariantMap(copy)).toJson(QJsonDocument::Compact);
}
} // namespace Protocol

} // namespace VfsShellExtensions
