/*
 * Drives a sync engine from a test and judges the result. runSync() waits for one run and collects
 * its items, changedNothing() inspects them, and converge() repeats both until a run is idle.
 */
#include "syncrun.h"

#include "sync/syncengine.h"

#include <QSignalSpy>

namespace Kiv::Test {

bool runSync(SyncEngine *engine, QList<SyncFileItemPtr> *items, int timeoutMs)
{
    QSignalSpy finished(engine, &SyncEngine::finished);
    QList<SyncFileItemPtr> done;
    auto connection = QObject::connect(engine, &SyncEngine::itemCompleted, engine,
        [&done](const SyncFileItemPtr &item, ErrorCategory) { done.append(item); });
    // Queued so that the run starts inside wait()'s event loop. If a direct call emitted
    // finished() before wait() began, wait() would miss it and time out.
    QMetaObject::invokeMethod(engine, &SyncEngine::startSync, Qt::QueuedConnection);
    const bool ended = finished.wait(timeoutMs);
    // The lambda refers to the local list, so it must not outlive this call.
    QObject::disconnect(connection);
    if (items)
        *items = done;
    return ended && finished.size() == 1 && finished.first().first().toBool();
}

bool changedNothing(const QList<SyncFileItemPtr> &items, QString *what)
{
    for (const auto &item : items) {
        if (item->_instruction == InstructionUpdateMetadata
            || (item->_instruction == InstructionIgnore && item->_status == SyncFileItem::Conflict))
            continue;
        if (what)
            *what = QStringLiteral("the run did something to %1 (%2)").arg(item->_file).arg(item->_instruction);
        return false;
    }
    return true;
}

bool converge(SyncEngine *engine, int runs)
{
    for (int i = 0; i < runs; ++i) {
        QList<SyncFileItemPtr> items;
        // A failed run does not end the loop; it uses up one of the runs.
        if (runSync(engine, &items) && changedNothing(items))
            return true;
    }
    return false;
}

} // namespace Kiv::Test
