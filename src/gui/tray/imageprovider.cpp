#include "imageprovider.h"

#include "imageresponse.h"

namespace Kiv {

ImageProvider::ImageProvider() = default;

ImageProvider::~ImageProvider() = default;

QQuickImageResponse *ImageProvider::requestImageResponse(const QString &id, const QSize &requestedSize)
{
    return new Kiv::ImageResponse(id, requestedSize, &_pool);
}

} // namespace Kiv
