#pragma once

#include <QQuickAsyncImageProvider>

namespace Kiv {

/// Image provider "tray-image-provider". The id is one or more image sources separated by ";",
/// tried in order, optionally ending in "/" and a colour that recolours an SVG reply:
///   ":/client..."      an icon of the program's resources
///   ":/fileicon<path>" the system's icon for a local file
///   anything else      a URL on the server of a configured account, fetched with its credentials
class TrayImageProvider : public QQuickAsyncImageProvider {
public:
    TrayImageProvider();

    QQuickImageResponse *requestImageResponse(const QString &id, const QSize &requestedSize) override;
};

} // namespace Kiv
