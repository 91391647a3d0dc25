#pragma once

#include <QChar>
#include <QList>
#include <QString>

namespace Kiv {

/// The characters no file name may hold on any system the client syncs with:
/// backslash, slash, colon, question mark, asterisk, double quote, less-than, greater-than, vertical bar.
const QList<QChar> &illegalFilenameCharacters();

/// The characters of `name` that are in illegalFilenameCharacters(), in order, repeats included.
QList<QChar> illegalCharactersIn(const QString &name);

/// The distinct characters in order of first appearance, joined by single spaces.
QString distinctCharactersText(const QList<QChar> &characters);

} // namespace Kiv
