#pragma once

#include <QQuickImageProvider>

namespace Kiv::Ui {

/// Image provider "svgimage-custom-color": the id is an icon file name of the theme, "/" and a
/// colour ("delete.svg/white", "send.svg/#0082c9"); without a colour the icon is black.
class SvgImageProvider : public QQuickImageProvider {
public:
    SvgImageProvider();

    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;
};

} // namespace Kiv::Ui
