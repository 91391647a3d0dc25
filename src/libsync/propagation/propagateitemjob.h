#pragma once

#include "vandrasynclib.h"

#include "engine/syncfileitem.h"

#include <QObject>

class QNetworkReply;

namespace Kiv {

class Propagator;
class SyncJournalFileRecord;

/// Carries out one item of a run. Made by the Propagator, started once; ends with exactly one
/// finished(), after which it deletes itself. The journal is written by the job when its item
/// succeeded, so a run that stops half-way keeps what it did.
class VANDRASYNC_EXPORT PropagateItemJob : public QObject {
    Q_OBJECT

public:
    PropagateItemJob(Propagator *propagator, const SyncFileItemPtr &item);
    ~PropagateItemJob() override;

    virtual void start() = 0;
    /// Stops the job; it still reports finished (with a soft error) from the event loop. A request under
    /// way is aborted, and its answer handler ends the job on seeing _aborted; a job without one ends
    /// at once (abortIdle()).
    void abort();

    SyncFileItemPtr item() const { return _item; }
    /// Whether every request the job sends while it holds its place waits in the propagator's transfer
    /// lane: such a job may start while as many as may run are already running.
    virtual bool waitsInTransferLane() const { return false; }

signals:
    void finished(const Kiv::SyncFileItemPtr &item);

protected:
    /// Records the outcome in the item and ends the job. Safe to call more than once: only the first
    /// call counts.
    void done(SyncFileItem::Status status, const QString &errorString = QString());
    bool isFinished() const { return _finished; }
    /// The reply of the request the job now waits for, if any.
    virtual QNetworkReply *runningReply() const { return nullptr; }
    /// Ends a job that has no request under way when it is aborted.
    virtual void abortIdle();
    /// Whether path lies inside the sync folder (FileSystem::isInsideFolder); when not, ends the job
    /// with an error and returns false. Called before every local write, rename and delete.
    bool checkInsideSyncFolder(const QString &path);
    /// When another program holds path locked: reports it and ends the job with FileLocked.
    bool skipIfLocked(const QString &path);
    /// The journal record for the item's destination as it now is on disk.
    SyncJournalFileRecord makeRecord(const QString &localFile) const;
    /// Writes the record; a failure ends the job with a fatal error and returns false.
    bool writeRecord(const SyncJournalFileRecord &record);
    /// After a download into target: turns target into the virtual-files plug-in's file (when the folder
    /// has one) and removes the placeholder the content replaces. A failure ends the job and returns false.
    bool replacePlaceholder(const QString &target);
    /// Moves every journal record at or below from to the same place below to.
    bool moveRecords(const QString &from, const QString &to);

    Propagator *_propagator;
    SyncFileItemPtr _item;
    bool _aborted = false;

private:
    bool _finished = false;
};

} // namespace Kiv
