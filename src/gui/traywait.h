#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

namespace Kiv {

class AccountManager;

/// Waits at start-up for the desktop's notification area without blocking the event loop: some
/// desktops bring it up after the session's autostart programs. Reports whether it came up or
/// whether the program should show its window instead.
class TrayWait : public QObject {
    Q_OBJECT

public:
    static constexpr int checkIntervalMs = 1000;
    static constexpr int xfceChecks = 30;
    static constexpr int retryAfterWindowMs = 10000;

    /// Without a notification area, the window is shown instead only when accountManager has accounts.
    TrayWait(const AccountManager *accountManager, bool backgroundMode, QObject *parent = nullptr);

    /// Starts the wait; emits nothing when a notification area is there already.
    void start();
    bool isWaiting() const { return _checkTimer.isActive(); }

    /// Seams for tests: the intervals and how the notification area is looked for.
    void setIntervals(int checkMs, int retryMs);
    void setTrayAvailableCheck(std::function<bool()> check) { _trayAvailable = std::move(check); }

signals:
    /// Show the icon anew: the notification area came up, or a later retry is due.
    void tryTrayAgain();
    /// None came up: show the program's window now; `tryTrayAgain` follows later.
    void showWindowInstead();
    /// The wait is over, whatever its outcome.
    void finished();

private:
    void check();
    void conclude();

    const AccountManager *_accountManager;
    bool _backgroundMode;
    QString _desktop;
    int _checks = 0;
    int _retryMs = retryAfterWindowMs;
    QTimer _checkTimer;
    std::function<bool()> _trayAvailable;
};

} // namespace Kiv
