/*
 * A token bucket that callers draw from with take(); when it grants 0, msUntilAvailable() tells
 * how long to wait. A positive limit is a rate in bytes per second, a negative one a percentage of
 * the measured line rate, and 0 means no limit. With a percentage, unlimited measuring windows
 * alternate with limited phases.
 */
#include "network/bandwidththrottle.h"

#include <QElapsedTimer>

#include <cmath>
#include <memory>

namespace Kiv {

BandwidthThrottle::BandwidthThrottle(QObject *parent)
    : QObject(parent)
{
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    _clock = [timer] { return timer->elapsed(); };
}

BandwidthThrottle::~BandwidthThrottle() = default;

void BandwidthThrottle::setLimit(qint64 limit)
{
    if (limit == _limit)
        return;
    _limit = limit;
    _tokens = 0;
    // -1 marks the bucket as not started, so the next refill() fills it to a full burst.
    _lastRefill = -1;
    _measuredRate = 0;
    _measureStart = -1;
    _measuredBytes = 0;
    _limitedSince = -1;
}

void BandwidthThrottle::setClock(const Clock &clock)
{
    _clock = clock;
    _lastRefill = -1;
}

qint64 BandwidthThrottle::now() const
{
    return _clock();
}

qint64 BandwidthThrottle::currentRate() const
{
    if (_limit > 0)
        return _limit;
    // With a limit of -50 and a measured 2,000,000 the rate is 1,000,000; anything below -100
    // counts as 100 percent.
    if (_limit < 0 && _measuredRate > 0 && _measureStart < 0)
        return qMax<qint64>(1, _measuredRate * qMin<qint64>(-_limit, 100) / 100);
    return 0;
}

qint64 BandwidthThrottle::burst() const
{
    return qMax(minimumBurst, currentRate() / 10);
}

void BandwidthThrottle::refill(qint64 now)
{
    if (_lastRefill < 0) {
        _lastRefill = now;
        _tokens = double(burst());
        return;
    }
    if (now <= _lastRefill)
        return;
    // At 1,000,000 per second, 50 ms add 50,000 tokens, capped at one burst so that idle time does
    // not pile up.
    _tokens = qMin(double(burst()), _tokens + double(currentRate()) * double(now - _lastRefill) / 1000.0);
    _lastRefill = now;
}

qint64 BandwidthThrottle::take(qint64 wanted)
{
    if (wanted <= 0)
        return 0;
    const qint64 time = now();
    if (_limit < 0) {
        const bool due = _measuredRate == 0 || (_limitedSince >= 0 && time - _limitedSince >= remeasureIntervalMs);
        if (due && _measureStart < 0) {
            // Measure what the line gives without a limit.
            _measureStart = time;
            _measuredBytes = 0;
        }
        if (_measureStart >= 0) {
            _measuredBytes += wanted;
            // The window closes only on a call: 600,000 bytes in 1,500 ms give a rate of 400,000.
            if (time - _measureStart >= measurementWindowMs) {
                _measuredRate = qMax<qint64>(1, _measuredBytes * 1000 / (time - _measureStart));
                _measureStart = -1;
                _limitedSince = time;
                _lastRefill = -1;
            }
            emit granted(time, wanted);
            return wanted;
        }
    }
    if (currentRate() == 0) {
        emit granted(time, wanted);
        return wanted;
    }
    refill(time);
    // Rounds down; the fraction stays in the bucket for later.
    const qint64 grant = qMin(wanted, qint64(_tokens));
    if (grant <= 0)
        return 0;
    _tokens -= double(grant);
    emit granted(time, grant);
    return grant;
}

qint64 BandwidthThrottle::msUntilAvailable()
{
    const qint64 rate = currentRate();
    if (rate == 0)
        return 0;
    refill(now());
    // Wait for a useful amount rather than single bytes.
    const double need = double(burst()) / 4 - _tokens;
    if (need <= 0)
        return 0;
    // Rounded up, and at least 1, so a caller told to wait never gets 0.
    return qMax<qint64>(1, qint64(std::ceil(need * 1000.0 / double(rate))));
}

} // namespace Kiv
