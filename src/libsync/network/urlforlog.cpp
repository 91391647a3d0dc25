/*
 * Strips URLs and request paths down to what may appear in a log; both entry points pass their
 * path through the same segment filter.
 */
#include "network/urlforlog.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

namespace Kiv {

namespace {
// The segments after these carry a credential in place of a name.
const QStringList tokenParents{QStringLiteral("openlocaleditor")};

QString withoutTokens(const QString &path)
{
    // "/x/openlocaleditor/abc" splits into "", "x", "openlocaleditor", "abc"; the last becomes
    // "***".
    QStringList segments = path.split(QLatin1Char('/'));
    for (int i = 1; i < segments.size(); ++i) {
        if (!segments.at(i).isEmpty() && tokenParents.contains(segments.at(i - 1), Qt::CaseInsensitive))
            segments[i] = QStringLiteral("***");
    }
    return segments.join(QLatin1Char('/'));
}
} // namespace

QString urlForLog(const QUrl &url)
{
    QUrl shown = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
    // The encoded form keeps a "%2F" inside its segment; decoded, it would split a token in two
    // and leave the second half readable.
    shown.setPath(withoutTokens(shown.path(QUrl::FullyEncoded)), QUrl::TolerantMode);
    return shown.toDisplayString();
}

QString pathForLog(const QString &path)
{
    static const QRegularExpression queryOrFragment(QStringLiteral("[?#]"));
    const auto end = path.indexOf(queryOrFragment);
    return withoutTokens(end < 0 ? path : path.left(end));
}

} // namespace Kiv
