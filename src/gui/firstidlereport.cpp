/*
 * Hooks a callback to the dispatcher's aboutToBlock signal and runs it at the first announcement
 * where the main context has nothing pending and, if asked for, a window is shown. runWhenIdle
 * builds on install and adds a time limit as a second trigger.
 */
#include "firstidlereport.h"

#include <QAbstractEventDispatcher>
#include <QGuiApplication>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <memory>
#include <utility>

#include <glib.h>

namespace Kiv {

bool FirstIdleReport::loopHasNoWork()
{
    // Qt's GLib dispatcher serves posted events, timers, descriptors and window events as sources of
    // the thread's main context; elsewhere the context has none and aboutToBlock alone decides.
    GMainContext *context = g_main_context_get_thread_default();
    return !g_main_context_pending(context ? context : g_main_context_default());
}

bool FirstIdleReport::windowIsShown()
{
    const auto windows = QGuiApplication::topLevelWindows();
    return std::any_of(windows.cbegin(), windows.cend(),
        [](const QWindow *window) { return window->isVisible() && window->isExposed(); });
}

void FirstIdleReport::install(Wait wait, std::function<void()> report)
{
    // The dispatcher itself serves as context here; without one it is null and nothing is
    // installed.
    install(QAbstractEventDispatcher::instance(), wait, std::move(report));
}

void FirstIdleReport::install(QObject *context, Wait wait, std::function<void()> report)
{
    auto *dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher || !context)
        return;
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, context,
        [connection, wait, report = std::move(report)] {
            if (wait == Wait::ShownWindow && !windowIsShown())
                return;
            if (!loopHasNoWork())
                return;
            // Disconnecting first keeps an event loop run inside report from triggering it again.
            QObject::disconnect(*connection);
            report();
        });
}

void FirstIdleReport::runWhenIdle(QObject *context, std::chrono::milliseconds limit, std::function<void()> work)
{
    if (!QAbstractEventDispatcher::instance()) {
        QTimer::singleShot(0, context, std::move(work));
        return;
    }
    auto once = std::make_shared<std::function<void()>>(std::move(work));
    const auto runOnce = [once] {
        // Both triggers share one function, emptied before it is called. With a limit of 5000 ms
        // and an idle loop at 800 ms, the work runs at about 800 and the timer later finds
        // nothing.
        if (auto pending = std::exchange(*once, nullptr))
            pending();
    };
    install(context, Wait::Loop, [context, runOnce] { QTimer::singleShot(0, context, runOnce); });
    QTimer::singleShot(limit, context, runOnce);
}

} // namespace Kiv
