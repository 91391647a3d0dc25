/*
 * Computes a checksum over data fed in pieces, using libcrypto. The constructor picks the
 * algorithm and calls reset(), add() feeds the shared digest context, and header() turns its state
 * into text. One validity flag links them: an unknown type, a failed start or a failed update
 * clears it, and from then on add() ignores data and header() returns empty until a reset()
 * succeeds.
 */
#include "engine/streamchecksum.h"

#include <openssl/evp.h>

namespace Kiv {

namespace {
// libcrypto's digests use the processor's hash instructions: several times faster than
// QCryptographicHash of Qt 6.4 on large files.
const EVP_MD *algorithmOf(const QByteArray &type)
{
    const QByteArray upper = type.toUpper();
    if (upper == "SHA256")
        return EVP_sha256();
    if (upper == "SHA1")
        return EVP_sha1();
    if (upper == "MD5")
        return EVP_md5();
    if (upper == "SHA3-256")
        return EVP_sha3_256();
    return nullptr;
}
} // namespace

struct StreamChecksum::Context {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    const EVP_MD *algorithm = nullptr;
};

StreamChecksum::StreamChecksum(const QByteArray &type)
    : _context(std::make_unique<Context>())
    , _type(type.toUpper())
{
    _context->algorithm = algorithmOf(type);
    reset();
}

StreamChecksum::~StreamChecksum() = default;

void StreamChecksum::reset()
{
    // Starting again drops the data added so far and can revive a checksum that a failed update
    // made invalid.
    _valid = _context->algorithm && _context->context
        && EVP_DigestInit_ex(_context->context.get(), _context->algorithm, nullptr) == 1;
}

void StreamChecksum::add(const char *data, qint64 size)
{
    // A negative size would become a huge size_t in the cast, so it is ignored like an empty
    // piece.
    if (_valid && size > 0)
        _valid = EVP_DigestUpdate(_context->context.get(), data, size_t(size)) == 1;
}

bool StreamChecksum::isKnownType(const QByteArray &type)
{
    return algorithmOf(type) != nullptr;
}

QByteArray StreamChecksum::header() const
{
    if (!_valid)
        return {};
    // On a copy, so more data may follow.
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), _context->context.get()) != 1
        || EVP_DigestFinal_ex(copy.get(), digest, &length) != 1)
        return {};
    // Only the first length bytes are filled: 32 for SHA256, giving 64 hex digits.
    return _type + ':' + QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex();
}

} // namespace Kiv
