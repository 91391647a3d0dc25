/*
 * Reduces an ETag to its bare value on a view, copying only when something was removed.
 */
#include "network/etag.h"

namespace Kiv {

QByteArray cleanEtag(const QByteArray &raw)
{
    const QByteArrayView clean = cleanEtagView(raw);
    return clean.size() == raw.size() ? raw : clean.toByteArray();
}

QByteArrayView cleanEtagView(QByteArrayView raw)
{
    QByteArrayView etag = raw.trimmed();
    // Works from the outside in: W/"abc-gzip" becomes "abc-gzip", then abc-gzip, then abc.
    if (etag.startsWith("W/"))
        etag = etag.sliced(2);
    if (etag.size() >= 2 && etag.startsWith('"') && etag.endsWith('"'))
        etag = etag.sliced(1, etag.size() - 2);
    if (etag.endsWith("-gzip"))
        etag.chop(5);
    return etag;
}

} // namespace Kiv
