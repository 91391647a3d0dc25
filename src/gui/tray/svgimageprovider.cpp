/*
 * Turns an id made of a file name and an optional colour into a recoloured theme icon for QML. An
 * id without a file name, or with a colour QColor cannot parse, gives a null image.
 */
#include "svgimageprovider.h"

#include "iconutils.h"

#include <QColor>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcSvgImageProvider, "corvane.gui.svgimageprovider", QtInfoMsg)

namespace Kiv::Ui {

SvgImageProvider::SvgImageProvider()
    : QQuickImageProvider(QQuickImageProvider::Image)
{
}

QImage SvgImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    const QStringList parts = id.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty()) {
        qCWarning(lcSvgImageProvider) << "Image id is incorrect!";
        return {};
    }

    const QString fileName = parts.at(0);
    const QColor colour = parts.size() > 1 ? QColor(parts.at(1)) : QColor(Qt::black);
    if (fileName.isEmpty() || !colour.isValid()) {
        qCWarning(lcSvgImageProvider) << "Image id is incorrect!";
        return {};
    }

    // An unset size, such as the -1 by -1 of a default QSize, becomes 64 by 64 before drawing.
    if (size && (size->width() < 1 || size->height() < 1))
        *size = QSize(64, 64);

    return IconUtils::createSvgImageWithCustomColor(fileName, colour, size, requestedSize);
}

} // namespace Kiv::Ui
