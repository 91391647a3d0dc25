#pragma once

#include <chrono>
#include <functional>

class QObject;

namespace Kiv {

/// For the start: calls a function once, the first time the event loop runs out of work
/// (nothing posted, no timer due, no descriptor or window event ready), or the first such time once a
/// window is shown and exposed. The event dispatcher announces each wait it may do (aboutToBlock) before
/// it looks for work; on GLib's main loop that comes with work still pending, so the report asks the
/// main context too. The program defers work its start does not need to that moment (runWhenIdle), and
/// reports it for start-up measurements.
class FirstIdleReport {
public:
    enum class Wait { Loop, ShownWindow };

    /// Starts waiting; needs the application object (its event dispatcher). The report runs once, unless
    /// context is destroyed first.
    static void install(Wait wait, std::function<void()> report);
    static void install(QObject *context, Wait wait, std::function<void()> report);
    /// Runs work on context's thread once the event loop first runs out of work, or once limit has passed
    /// should it never; for what a start does not need. Nothing runs if context is destroyed first.
    static void runWhenIdle(QObject *context, std::chrono::milliseconds limit, std::function<void()> work);
    /// Whether the event loop of the calling thread would wait now rather than handle anything.
    static bool loopHasNoWork();
    /// Whether a top-level window is visible and exposed.
    static bool windowIsShown();
};

} // namespace Kiv
