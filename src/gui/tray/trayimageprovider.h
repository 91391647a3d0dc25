#pragma once

#include <QQuickAsyncImageProvider>

namespace Kiv {

class AccountManager;

/// Image provider "tray-image-provider". The id is one or more image sources separated by ";",
/// tried in order, optionally ending in "/" and a colour that recolours an SVG reply:
///   ":/client..."      an icon of the program's resources
///   ":/fileicon<path>" the system's icon for a local file
///   anything else      a URL on the server of an account of `accountManager` (not owned, may be
///                      null: none; it outlives the provider), fetched with its credentials
class TrayImageProvider : public QQuickAsyncImageProvider {
public:
    explicit TrayImageProvider(Kiv::AccountManager *accountManager);

    QQuickImageResponse *requestImageResponse(const QString &id, const QSize &requestedSize) override;

private:
    AccountManager *_accountManager;
};

} // namespace Kiv
