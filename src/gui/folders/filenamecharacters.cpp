/*
 * Finds characters that file names must not hold and prepares them for display.
 */
#include "folders/filenamecharacters.h"

namespace Kiv {

const QList<QChar> &illegalFilenameCharacters()
{
    static const QList<QChar> characters{QLatin1Char('\\'), QLatin1Char('/'), QLatin1Char(':'), QLatin1Char('?'),
        QLatin1Char('*'), QLatin1Char('"'), QLatin1Char('<'), QLatin1Char('>'), QLatin1Char('|')};
    return characters;
}

// For "a:b:c?" this gives colon, colon, question mark, which distinctCharactersText() reduces to
// ": ?"; an empty result means the name holds none of them.
QList<QChar> illegalCharactersIn(const QString &name)
{
    QList<QChar> found;
    for (const QChar c : name) {
        if (illegalFilenameCharacters().contains(c))
            found.append(c);
    }
    return found;
}

QString distinctCharactersText(const QList<QChar> &characters)
{
    QStringList distinct;
    for (const QChar c : characters) {
        if (!distinct.contains(QString(c)))
            distinct.append(QString(c));
    }
    return distinct.join(QLatin1Char(' '));
}

} // namespace Kiv
