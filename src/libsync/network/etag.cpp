#include "network/etag.h"

namespace Kiv {

QByteArray cleanEtag(const QByteArray &raw)
{
    QByteArray etag = raw.trimmed();
    if (etag.startsWith("W/"))
        etag.remove(0, 2);
    if (etag.size() >= 2 && etag.startsWith('"') && etag.endsWith('"'))
        etag = etag.mid(1, etag.size() - 2);
    if (etag.endsWith("-gzip"))
        etag.chop(5);
    return etag;
}

} // namespace Kiv
