/*
 * Builds temporary names beside the target and recovers the target from them; matches relies on
 * targetOf, so the two cannot disagree.
 */
#include "engine/temporaryfilename.h"

#include <QFileInfo>
#include <QLatin1String>
#include <QRandomGenerator>

namespace Kiv {

QString TemporaryFileName::forTarget(const QString &target)
{
    const QFileInfo info(target);
    return info.path() + QStringLiteral("/.~vandra_") + info.fileName() + QLatin1Char('.')
        + QString::number(QRandomGenerator::global()->generate(), 16);
}

bool TemporaryFileName::matches(const QString &path)
{
    return !targetOf(path).isEmpty();
}

QString TemporaryFileName::targetOf(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString name = path.mid(slash + 1);
    const QLatin1String prefix(".~vandra_");
    // The last dot starts the random suffix, since the target's name may hold dots itself:
    // ".~vandra_a.txt.1f" gives "a.txt". A dot at or before the prefix's end would leave no name.
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    if (!name.startsWith(prefix) || dot <= prefix.size())
        return {};
    return path.left(slash + 1) + name.mid(prefix.size(), dot - prefix.size());
}

} // namespace Kiv
