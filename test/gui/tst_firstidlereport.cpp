/*
 * Checks when an idle callback runs: after the event loop has run out of work, a single time, not
 * before a window is exposed if one is asked for, and not once its context object is gone. Chain
 * supplies the work, and the callbacks record how many of its steps were done at that moment,
 * which the tests compare with the full number after the loop has ended. Timers that quit the loop
 * keep a missing report from hanging the tests.
 */
#include "firstidlereport.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <functional>
#include <memory>

#include <sys/socket.h>
#include <unistd.h>

using Kiv::FirstIdleReport;

namespace {

constexpr int steps = 5;

/// Work the event loop finds at its start, each step of which makes the next: the report may only come
/// once the last step is done.
enum class Work { Posted, ZeroTimer, ReadyDescriptor };

// The callbacks capture this, so a chain has to stay where it was built; its QObject members rule
// out copying and moving. It must outlive the loop that works through it.
class Chain {
public:
    Chain(Work work, std::function<void(int)> step)
        : _step(std::move(step))
    {
        switch (work) {
        case Work::Posted:
            post();
            break;
        case Work::ZeroTimer:
            _timer.setInterval(0);
            // A timer of interval 0 fires again on its own, so the fifth step has to stop it, or
            // the loop would never run dry.
            QObject::connect(&_timer, &QTimer::timeout, [this] {
                if (advance() == steps)
                    _timer.stop();
            });
            _timer.start();
            break;
        case Work::ReadyDescriptor:
            QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, _pair) == 0);
            _notifier = std::make_unique<QSocketNotifier>(_pair[0], QSocketNotifier::Read);
            QObject::connect(_notifier.get(), &QSocketNotifier::activated, [this] {
                char byte;
                // Taking the byte out makes the descriptor quiet again. Left unread, it would
                // activate the notifier without a new write, and the steps would no longer depend
                // on each other.
                QCOMPARE(::read(_pair[0], &byte, 1), 1);
                if (advance() < steps)
                    write();
            });
            write();
            break;
        }
    }

    ~Chain()
    {
        // The notifier must go before the descriptor it watches is closed. As a field it would be
        // destroyed only after this body, which is too late.
        _notifier.reset();
        for (int fd : _pair) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    int done() const { return _done; }

private:
    int advance()
    {
        // Counts first, so steps are numbered 1 to 5 and callers see the new count. Counts 1 to 4
        // bring on another step, and 5 ends the chain.
        _step(++_done);
        return _done;
    }

    void post()
    {
        // Queued, so the step runs from the event loop and not inside the current one. With
        // _context as receiver, a call still pending is dropped when the chain is destroyed.
        QMetaObject::invokeMethod(
            &_context,
            [this] {
                if (advance() < steps)
                    post();
            },
            Qt::QueuedConnection);
    }

    void write()
    {
        const char byte = 1;
        QCOMPARE(::write(_pair[1], &byte, 1), 1);
    }

    std::function<void(int)> _step;
    int _done = 0;
    QObject _context;
    QTimer _timer;
    int _pair[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> _notifier;
};

} // namespace

class TestFirstIdleReport : public QObject {
    Q_OBJECT

private slots:
    void comesOnlyOnceTheLoopHasNoWork_data()
    {
        QTest::addColumn<Work>("work");
        QTest::newRow("posted events") << Work::Posted;
        QTest::newRow("zero timer") << Work::ZeroTimer;
        QTest::newRow("ready descriptor") << Work::ReadyDescriptor;
    }

    void comesOnlyOnceTheLoopHasNoWork()
    {
        QFETCH(Work, work);
        QEventLoop loop;
        int reports = 0;
        // -1 tells a report that never came from one that came before the first step.
        int doneAtReport = -1;
        Chain chain(work, [](int) {});
        FirstIdleReport::install(FirstIdleReport::Wait::Loop, [&] {
            ++reports;
            doneAtReport = chain.done();
            // One more turn, with work again: the report stays the one it was.
            QMetaObject::invokeMethod(
                &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
        });
        QTimer::singleShot(10000, &loop, &QEventLoop::quit); // a stop should the report never come
        loop.exec();
        QCOMPARE(doneAtReport, steps);
        // Gives a second report the chance to come, which would raise the count to 2.
        QEventLoop again;
        QTimer::singleShot(0, &again, &QEventLoop::quit);
        again.exec();
        QCOMPARE(reports, 1);
    }

    void withWindowWaitsUntilOneIsShownAndExposed()
    {
        QEventLoop loop;
        QWindow window;
        window.resize(120, 80);
        bool exposedAtReport = false;
        int doneAtReport = -1;
        Chain chain(Work::Posted, [](int) {});
        // Installed before the loop runs and while the window is still hidden, so running out of
        // work alone must not set it off.
        FirstIdleReport::install(FirstIdleReport::Wait::ShownWindow, [&] {
            exposedAtReport = window.isExposed();
            doneAtReport = chain.done();
            loop.quit();
        });
        // The window is shown only once the loop has run out of work the first time, without one.
        FirstIdleReport::install(FirstIdleReport::Wait::Loop, [&window] { window.show(); });
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        QVERIFY(exposedAtReport);
        QCOMPARE(doneAtReport, steps);
    }

    void contextGoneBeforeIdleCancelsTheReport()
    {
        auto context = std::make_unique<QObject>();
        bool reported = false;
        FirstIdleReport::install(context.get(), FirstIdleReport::Wait::Loop, [&reported] { reported = true; });
        // The context dies before the loop has run at all. The report installed next ends the loop
        // at idle, so the cancelled one had its chance to run by then.
        context.reset();
        QEventLoop loop;
        FirstIdleReport::install(FirstIdleReport::Wait::Loop, [&loop] { loop.quit(); });
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        QVERIFY(!reported);
    }

    void workWaitsForIdleOrItsLimit_data()
    {
        QTest::addColumn<bool>("busy");
        QTest::newRow("loop runs dry") << false;
        // A loop that never runs out of work still runs it, once the limit has passed.
        QTest::newRow("loop never dry") << true;
    }

    void workWaitsForIdleOrItsLimit()
    {
        QFETCH(bool, busy);
        QTimer spinner;
        // While started, this timer gives the loop work on every turn, so it never becomes idle.
        spinner.setInterval(0);
        if (busy)
            spinner.start();
        QObject context;
        QEventLoop loop;
        int runs = 0;
        Chain chain(Work::Posted, [](int) {});
        int doneAtRun = -1;
        // In the busy row only the 300 ms limit can start the work. In the other row the limit of
        // 60 s lies beyond the 30 s stop below, so only an idle loop can.
        FirstIdleReport::runWhenIdle(&context, std::chrono::milliseconds(busy ? 300 : 60000), [&] {
            ++runs;
            doneAtRun = chain.done();
            loop.quit();
        });
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        loop.exec();
        QCOMPARE(runs, 1);
        QCOMPARE(doneAtRun, steps);
    }
};

QTEST_MAIN(TestFirstIdleReport)
#include "tst_firstidlereport.moc"
