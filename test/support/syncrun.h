#pragma once

#include "engine/syncfileitem.h"

#include <QList>
#include <QString>

namespace Kiv {
class SyncEngine;
}

namespace Kiv::Test {

/// One run of engine, started from the event loop: whether it ended within timeoutMs and succeeded. The
/// items it reported go to items when given.
bool runSync(SyncEngine *engine, QList<SyncFileItemPtr> *items = nullptr, int timeoutMs = 120000);

/// Whether a run that reported items changed nothing: only metadata updates, and conflict copies reported
/// again (a conflict copy is reported on every run, not synced). The first item that did something is
/// described in what.
bool changedNothing(const QList<SyncFileItemPtr> &items, QString *what = nullptr);

/// Runs engine until a run succeeds and changes nothing, at most runs times.
bool converge(SyncEngine *engine, int runs = 4);

} // namespace Kiv::Test
