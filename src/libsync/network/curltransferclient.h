#pragma once

namespace Kiv {

/// Who asked for a transfer (its reply), told on the thread that made the transport when the transfer
/// thread has news for it.
class CurlTransferClient {
public:
    /// Takes what the transfer thread has for the transfer (on the transport's thread).
    virtual void takeUpdate() = 0;

protected:
    ~CurlTransferClient() = default;
};

} // namespace Kiv
