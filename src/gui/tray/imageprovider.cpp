#include "imageprovider.h"

#include "imageresponse.h"

namespace Kiv {

ImageProvider::ImageProvider(AccountManager *accountManager)
    : _accountManager(accountManager)
{
    // Avatars are small: two threads draw them as fast as the window shows them.
    _pool.setMaxThreadCount(2);
}

ImageProvider::~ImageProvider() = default;

QQuickImageResponse *ImageProvider::requestImageResponse(const QString &id, const QSize &requestedSize)
{
    return new Kiv::ImageResponse(id, requestedSize, &_pool, _accountManager);
}

} // namespace Kiv
