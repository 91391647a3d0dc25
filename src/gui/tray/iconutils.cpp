/*
 * Delivers theme icons in a requested colour. createSvgImageWithCustomColor() is the way in: it
 * looks for a ready-made file in the colour's folder, and failing that finds a source SVG and
 * repaints it. A null image or an empty path means "not found" between the steps, so callers must
 * test the result before using it.
 */
#include "iconutils.h"

#include "config/theme.h"

#include <QFile>
#include <QIcon>
#include <QLoggingCategory>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

Q_LOGGING_CATEGORY(lcIconUtils, "corvane.gui.iconutils", QtInfoMsg)

namespace Kiv::Ui::IconUtils {

QStringList colourFolders()
{
    return {QStringLiteral("black"), QStringLiteral("white"), QStringLiteral("colored")};
}

QString colourFolderName(const QColor &colour)
{
    const QString name = colour.name(QColor::HexRgb);
    if (name == QLatin1String("#000000"))
        return QStringLiteral("black");
    if (name == QLatin1String("#ffffff"))
        return QStringLiteral("white");
    return name;
}

QImage findColouredSvgImage(const QString &fileName, const QColor &colour, const QStringList &folders,
    const QSize &size)
{
    const QString folder = colourFolderName(colour);
    const QString path = Theme::instance()->themePrefix() + folder + QLatin1Char('/') + fileName;
    // With the folders of colourFolders(), only pure black and white can match: red gives
    // "#ff0000", which is not in the list, and the icon is then repainted.
    if (!folders.contains(folder) || !QFile::exists(path))
        return {};
    if (size.width() <= 0 || size.height() <= 0)
        return QImage(path);
    return QIcon(path).pixmap(size, QIcon::Normal, QIcon::Off).toImage();
}

QString findBaseSvgPath(const QString &fileName, const QStringList &folders)
{
    const QString prefix = Theme::instance()->themePrefix();
    QString path = prefix + fileName;
    if (QFile::exists(path))
        return path;
    // A variant of any colour will do as the source, since drawSvgWithCustomFillColor() keeps only
    // its transparency.
    for (const QString &folder : folders) {
        path = prefix + folder + QLatin1Char('/') + fileName;
        if (QFile::exists(path))
            return path;
    }
    return {};
}

QImage drawSvgWithCustomFillColor(const QString &sourceSvgPath, const QColor &fillColor, QSize *reportedSize,
    const QSize &requestedSize)
{
    QSvgRenderer renderer;
    if (!renderer.load(sourceSvgPath)) {
        qCWarning(lcIconUtils) << "Could no load initial SVG image";
        return {};
    }

    QSize size = requestedSize;
    // Zero is tested separately because QSize(0, 0) counts as valid. Without a usable request the
    // SVG's default size is taken, and if that is unusable too the result is null.
    if (!size.isValid() || size.width() == 0 || size.height() == 0)
        size = renderer.defaultSize();
    if (!size.isValid() || size.width() == 0 || size.height() == 0)
        return {};

    // This is the default size, not the drawn one: a 16 x 16 SVG drawn at 64 x 64 reports 16 x 16.
    // After a failure above the value stays as it was.
    if (reportedSize)
        *reportedSize = renderer.defaultSize();

    QImage drawn(size, QImage::Format_ARGB32);
    drawn.fill(Qt::transparent);
    {
        // The inner block ends the painter before the image is read.
        QPainter painter(&drawn);
        renderer.render(&painter);
    }

    // DestinationIn keeps the fill only where the SVG painted, with the SVG's alpha.
    QImage coloured(size, QImage::Format_ARGB32);
    // The fill's own alpha survives: a fill of alpha 128 over an SVG edge of alpha 128 gives about
    // 64.
    coloured.fill(fillColor);
    {
        QPainter painter(&coloured);
        painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        painter.drawImage(0, 0, drawn);
    }
    return coloured;
}

QImage createSvgImageWithCustomColor(const QString &fileName, const QColor &customColor, QSize *reportedSize,
    const QSize &requestedSize)
{
    if (fileName.isEmpty() || !customColor.isValid()) {
        qCWarning(lcIconUtils) << "invalid fileName or customColor";
        return {};
    }

    QSize size = requestedSize;
    // reportedSize is an input as well: its incoming value replaces an invalid request such as
    // QSize(). QSize(0, 0) is valid and stays.
    if (!requestedSize.isValid() && reportedSize)
        size = *reportedSize;

    // A ready-made variant returns without touching reportedSize.
    const QImage coloured = findColouredSvgImage(fileName, customColor, colourFolders(), size);
    if (!coloured.isNull())
        return coloured;

    const QString sourcePath = findBaseSvgPath(fileName, colourFolders());
    if (sourcePath.isEmpty()) {
        qCWarning(lcIconUtils) << "Failed to find base SVG file for" << fileName;
        return {};
    }

    const QImage result = drawSvgWithCustomFillColor(sourcePath, customColor, reportedSize, size);
    if (result.isNull())
        qCWarning(lcIconUtils) << "Failed to load pixmap for" << fileName;
    return result;
}

} // namespace Kiv::Ui::IconUtils
