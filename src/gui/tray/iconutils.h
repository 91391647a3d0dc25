#pragma once

#include <QColor>
#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

namespace Kiv::Ui::IconUtils {

/// The theme's colour folders, in lookup order.
QStringList colourFolders();

/// The folder of pre-coloured icons for a colour: "black" for #000000, "white" for #ffffff,
/// otherwise the colour's "#rrggbb" name (alpha dropped).
QString colourFolderName(const QColor &colour);

/// The pre-coloured variant of the icon, when the colour has a folder of its own among folders.
/// A size with a zero or negative side loads the file at its natural size.
QImage findColouredSvgImage(const QString &fileName, const QColor &colour, const QStringList &folders,
    const QSize &size);

/// The uncoloured source of the icon: the theme folder itself first, then the colour folders.
/// Empty when there is none.
QString findBaseSvgPath(const QString &fileName, const QStringList &folders);

/// The SVG painted in fillColour with the SVG's own transparency. reportedSize, when given, gets
/// the SVG's default size.
QImage drawSvgWithCustomFillColor(const QString &sourceSvgPath, const QColor &fillColor, QSize *reportedSize,
    const QSize &requestedSize);

/// The theme icon fileName in customColor: a pre-coloured variant when one exists, else the
/// source SVG repainted. Null on failure.
QImage createSvgImageWithCustomColor(const QString &fileName, const QColor &customColor, QSize *reportedSize,
    const QSize &requestedSize);

} // namespace Kiv::Ui::IconUtils
