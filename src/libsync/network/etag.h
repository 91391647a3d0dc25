#pragma once

#include "vandrasynclib.h"

#include <QByteArray>

namespace Kiv {

/// An ETag as the journal keeps and the conditions of later requests quote it: without the weak
/// marker "W/", without the quotes, and without the "-gzip" a compressing front end appends to the
/// same content's tag. Every answer that carries an ETag (listings, PUT, MOVE, GET) goes through it,
/// so uploads and discovery agree on one file's tag.
VANDRASYNC_EXPORT QByteArray cleanEtag(const QByteArray &raw);
/// The same as a view into raw.
VANDRASYNC_EXPORT QByteArrayView cleanEtagView(QByteArrayView raw);

} // namespace Kiv
