/*
 * Drives one sync run through the scheduler and picks out the result that belongs to it. start()
 * records the folder's syncFinished signals before it queues the folder and notes how many had
 * come when the engine started; waitForEnd() uses that number as the index of its result. It
 * therefore returns nothing unless a start was seen.
 */
#include "folderrun.h"

#include "folders/folder.h"
#include "folders/syncscheduler.h"
#include "sync/syncengine.h"

#include <QSignalSpy>
#include <QTest>

namespace Kiv::Test {

namespace {

constexpr int idleTimeoutMs = 60000;
constexpr int startTimeoutMs = 30000;
constexpr int endTimeoutMs = 60000;

} // namespace

FolderRun::FolderRun(SyncScheduler &scheduler, Folder *folder)
    : _scheduler(&scheduler)
    , _folder(folder)
    , _wasEnabled(scheduler.isSyncEnabled())
{
}

FolderRun::~FolderRun()
{
    if (_scheduler && _scheduler->isSyncEnabled() != _wasEnabled)
        _scheduler->setSyncEnabled(_wasEnabled);
}

bool FolderRun::start()
{
    // An existing spy means start() got this far before, so one object serves for one run.
    if (!_scheduler || !_folder || _ends)
        return false;
    // The scheduler never starts a folder while another run is going on or being set up.
    if (!QTest::qWaitFor([this] { return _scheduler && !_scheduler->anyFolderBusy(); }, idleTimeoutMs) || !_folder)
        return false;
    _ends = std::make_unique<QSignalSpy>(_folder.data(), &Folder::syncFinished);
    // Only an end that comes after this start is the end of this run.
    QObject::connect(&_folder->syncEngine(), &SyncEngine::started, _ends.get(), [this] {
        // Only the first start counts. With one earlier end recorded this becomes 1, and
        // waitForEnd() waits for a second entry and reads it at index 1.
        if (_endsBeforeStart < 0)
            _endsBeforeStart = _ends->size();
    });
    _scheduler->setSyncEnabled(true);
    _scheduler->scheduleFolderToStartImmediately(_folder);
    return QTest::qWaitFor([this] { return _endsBeforeStart >= 0; }, startTimeoutMs);
}

std::optional<SyncResult> FolderRun::waitForEnd()
{
    if (_endsBeforeStart < 0)
        return {};
    if (!QTest::qWaitFor([this] { return _ends->size() > _endsBeforeStart; }, endTimeoutMs))
        return {};
    return _ends->at(_endsBeforeStart).at(0).value<SyncResult>();
}

std::optional<SyncResult> runFolderSync(SyncScheduler &scheduler, Folder *folder)
{
    FolderRun run(scheduler, folder);
    if (!run.start())
        return {};
    return run.waitForEnd();
}

} // namespace Kiv::Test
