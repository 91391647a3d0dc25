#pragma once

#include "vandrasynclib.h"

#include <QByteArray>

namespace Kiv::E2eeCrypto {

/// Bytes of a key: the last holder of the buffer wipes it when it lets go (destroyed or assigned
/// anew). Copies share the buffer as QByteArray copies do; a plain QByteArray copy does not wipe.
class VANDRASYNC_EXPORT SecretBytes : public QByteArray {
public:
    SecretBytes() = default;
    SecretBytes(const QByteArray &bytes) // NOLINT(google-explicit-constructor): a key is bytes
        : QByteArray(bytes)
    {
    }
    SecretBytes(const SecretBytes &other) = default;
    SecretBytes(SecretBytes &&other) noexcept = default;
    ~SecretBytes() { wipeIfLast(); }
    SecretBytes &operator=(const SecretBytes &other)
    {
        if (this != &other && other.constData() != constData()) {
            wipeIfLast();
            QByteArray::operator=(other);
        }
        return *this;
    }
    SecretBytes &operator=(SecretBytes &&other) noexcept
    {
        if (this != &other) {
            wipeIfLast();
            QByteArray::operator=(std::move(other));
        }
        return *this;
    }
    SecretBytes &operator=(const QByteArray &other) { return *this = SecretBytes(other); }

private:
    void wipeIfLast();
};

} // namespace Kiv::E2eeCrypto
