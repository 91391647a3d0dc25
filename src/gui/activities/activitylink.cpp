/*
 * Builds one action from its JSON element; a missing key leaves the matching field empty or false.
 */
#include "activities/activitylink.h"

#include <QJsonObject>
#include <QUrl>

namespace Kiv {

ActivityLink ActivityLink::fromJson(const QJsonObject &json)
{
    ActivityLink link;
    // The label arrives percent-encoded, so "Mark%20read" is shown as "Mark read".
    link.label = QUrl::fromPercentEncoding(json.value(QStringLiteral("label")).toString().toUtf8());
    link.link = json.value(QStringLiteral("link")).toString();
    // The JSON key for the verb is "type".
    link.verb = json.value(QStringLiteral("type")).toString().toUtf8();
    link.primary = json.value(QStringLiteral("primary")).toBool();
    return link;
}

} // namespace Kiv
