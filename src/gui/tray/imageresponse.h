#pragma once

#include <QImage>
#include <QQuickImageResponse>

class QThreadPool;

namespace Kiv {

class AccountManager;

/// One "avatars" request (see ImageProvider). Answers at once for the fallbacks and the accounts'
/// stored avatars; asks the server for another user's avatar and answers when it arrives. The accounts
/// are those of `accountManager`.
class ImageResponse : public QQuickImageResponse {
    Q_OBJECT

public:
    ImageResponse(const QString &id, const QSize &requestedSize, QThreadPool *pool, AccountManager *accountManager);

    QQuickTextureFactory *textureFactory() const override;

private:
    void setImageAndEmitFinished(const QImage &image);

    QImage _image;
};

} // namespace Kiv
