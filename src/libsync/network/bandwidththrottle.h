#pragma once

#include "vandrasynclib.h"

#include <QObject>

#include <functional>

namespace Kiv {

/// Shares one byte rate among the transfers of one direction of a sync engine (a token bucket).
/// Transfers ask take() before they move bytes and, when it gives nothing, wait msUntilAvailable()
/// on a timer; nobody sleeps.
///
/// Limit: 0 no limit; > 0 bytes per second; < 0 automatic: -n gives n percent of the rate measured
/// without a limit during the first measurementWindowMs of transfer, measured again every
/// remeasureIntervalMs.
///
/// The bucket holds at most a tenth of a second of the rate (at least minimumBurst bytes), so by
/// any time t after the first grant no more than burst() + rate * t bytes have been granted.
class VANDRASYNC_EXPORT BandwidthThrottle : public QObject {
    Q_OBJECT

public:
    /// Milliseconds of a monotonic clock.
    using Clock = std::function<qint64()>;

    static constexpr qint64 minimumBurst = 4 * 1024;
    static constexpr qint64 measurementWindowMs = 2000;
    static constexpr qint64 remeasureIntervalMs = 60000;

    explicit BandwidthThrottle(QObject *parent = nullptr);
    ~BandwidthThrottle() override;

    void setLimit(qint64 limit);
    qint64 limit() const { return _limit; }
    /// Test seam: the clock the schedule is computed from (defaults to a monotonic timer).
    void setClock(const Clock &clock);
    qint64 now() const;

    /// Whether transfers must ask at all (a limit, or automatic).
    bool isActive() const { return _limit != 0; }
    /// Bytes per second in force now; 0 while unlimited or measuring.
    qint64 currentRate() const;
    qint64 burst() const;
    /// At most wanted bytes that may move now; they are taken from the budget.
    qint64 take(qint64 wanted);
    /// Milliseconds until take() gives something again; 0 when it can now.
    qint64 msUntilAvailable();

signals:
    /// Every grant, with the clock's time: lets tests check the schedule.
    void granted(qint64 atMs, qint64 bytes);

private:
    void refill(qint64 now);

    Clock _clock;
    qint64 _limit = 0;
    double _tokens = 0;
    qint64 _lastRefill = -1;
    // Automatic mode.
    qint64 _measuredRate = 0;
    qint64 _measureStart = -1;
    qint64 _measuredBytes = 0;
    qint64 _limitedSince = -1;
};

} // namespace Kiv
