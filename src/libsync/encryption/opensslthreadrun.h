#pragma once

#include <QScopeGuard>
#include <QtConcurrent/QtConcurrentRun>

#include <openssl/crypto.h>

#include <utility>

namespace Kiv {

/// QtConcurrent::run for work that uses OpenSSL: the pool thread frees its OpenSSL state as the work returns.
/// Qt ends its pool's threads before the program exits but does not wait for their exit handlers, where
/// OpenSSL frees that state otherwise; one that ran after OpenSSL's own clean-up at exit left it behind.
template <typename Function>
auto runWithOpenSsl(Function &&function)
{
    return QtConcurrent::run([function = std::forward<Function>(function)]() mutable {
        const auto releaseThreadState = qScopeGuard([] { OPENSSL_thread_stop(); });
        return function();
    });
}

} // namespace Kiv
