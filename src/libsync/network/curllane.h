#pragma once

#include <QMetaType>

#include <memory>

namespace Kiv {

/// Transfers that run at most limit at a time: the others wait on the transfer thread and start there as
/// soon as one of them ends, without waiting for the thread that asked for them. running is the
/// transfer thread's.
struct CurlLane {
    explicit CurlLane(int limit)
        : limit(limit)
    {
    }
    const int limit;
    int running = 0;
};

} // namespace Kiv

Q_DECLARE_METATYPE(std::shared_ptr<Kiv::CurlLane>)
