/*
 * Builds emoji values and streams them as two strings, which must be read in the order they were
 * written.
 */
#include "emoji/emoji.h"

#include <QDataStream>

#include <utility>

namespace Kiv {

Emoji::Emoji(QString unicode, QString shortname, bool isCustom)
    : unicode(std::move(unicode))
    , shortname(std::move(shortname))
    , isCustom(isCustom)
{
}

QDataStream &operator<<(QDataStream &stream, const Emoji &emoji)
{
    return stream << emoji.unicode << emoji.shortname;
}

QDataStream &operator>>(QDataStream &stream, Emoji &emoji)
{
    stream >> emoji.unicode >> emoji.shortname;
    emoji.isCustom = emoji.unicode.startsWith(QLatin1String("image://"));
    return stream;
}

} // namespace Kiv
