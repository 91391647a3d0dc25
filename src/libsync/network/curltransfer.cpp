/*
 * Closes a transfer's files with its last reference.
 */
#include "network/curltransfer.h"

#include <unistd.h>

namespace Kiv {

CurlTransfer::~CurlTransfer()
{
    // Descriptor 0 is valid too.
    if (bodyFile >= 0)
        ::close(bodyFile);
    if (uploadFile >= 0)
        ::close(uploadFile);
}

} // namespace Kiv
