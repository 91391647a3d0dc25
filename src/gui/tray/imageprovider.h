#pragma once

#include <QQuickAsyncImageProvider>
#include <QThreadPool>

namespace Kiv {

/// Image provider "avatars": round user pictures for QML. Ids:
///   "fallbackWhite", "fallbackBlack"          a generic user picture, 128 x 128
///   "user-id=<user>/local-account:<account>"  the avatar of <user> on the server of the account
///                                             whose display name is <account>
///   "<account id>"                            the stored avatar of that account
class ImageProvider : public QQuickAsyncImageProvider {
public:
    ImageProvider();
    ~ImageProvider() override;

    QQuickImageResponse *requestImageResponse(const QString &id, const QSize &requestedSize) override;

private:
    QThreadPool _pool;
};

} // namespace Kiv
