/*
 * Overwrites a key's bytes when their last holder gives them up.
 */
#include "encryption/secretbytes.h"

#include <openssl/crypto.h>

namespace Kiv::E2eeCrypto {

void SecretBytes::wipeIfLast()
{
    if (isDetached() && size() > 0)
        OPENSSL_cleanse(data(), size_t(size()));
}

} // namespace Kiv::E2eeCrypto
