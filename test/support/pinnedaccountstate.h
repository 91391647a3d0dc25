#pragma once

// For suites that link vandragui.
#include "accounts/accountstate.h"

namespace Kiv::Test {

/// An account state the test moves between states. It runs no connection check unless built with
/// Checks::Run, and pin() holds a state against the changes the account makes by itself (a check's
/// verdict, a sign-out), so a test sees only the states it set.
class PinnedAccountState : public AccountState {
public:
    enum class Checks {
        Skipped, // checkConnectivity() only counts
        Run, // the real check runs (and is counted)
    };

    explicit PinnedAccountState(AccountPtr account, Checks checks = Checks::Skipped)
        : AccountState(std::move(account))
        , _checksRun(checks == Checks::Run)
    {
    }

    /// Moves to state (a pinned state moves with it).
    void set(State state)
    {
        const bool pinned = _pinned;
        _pinned = false;
        setState(state);
        _pinned = pinned;
    }
    void setConnected(bool connected = true) { set(connected ? Connected : Disconnected); }
    /// Moves to state and from then on drops the changes the account makes by itself.
    void pin(State state)
    {
        set(state);
        _pinned = true;
    }

    void setChecksRun(bool run) { _checksRun = run; }
    /// Connection checks asked for so far, run or not.
    int checks() const { return _checks; }
    void resetChecks() { _checks = 0; }

    void checkConnectivity() override
    {
        ++_checks;
        if (_checksRun)
            AccountState::checkConnectivity();
    }

protected:
    void setState(State state) override
    {
        if (!_pinned)
            AccountState::setState(state);
    }

private:
    bool _checksRun = false;
    bool _pinned = false;
    int _checks = 0;
};

} // namespace Kiv::Test
