#pragma once

#include "vandrasynclib.h"

#include "propagation/propagatorjobfactory.h"

#include <QPointer>
#include <QSet>
#include <QString>

namespace Kiv {

class E2eeFolders;

/// The jobs of a sync run: an item in an end-to-end encrypted folder gets its encrypted job, any other
/// item the plain one.
class VANDRASYNC_EXPORT SyncJobFactory : public PropagatorJobFactory {
public:
    /// The run's encrypted folders (not owned; may be null), and the paths this device knows as top-level
    /// encrypted folders: an item at or below one that the run's encrypted folders do not cover gets no
    /// clear upload, folder creation or local removal, but an error.
    explicit SyncJobFactory(E2eeFolders *e2eeFolders = nullptr, const QSet<QString> &knownEncryptedPaths = {});

    PropagatorJob *createJob(Propagator *propagator, const SyncFileItemPtr &item) override;

private:
    /// The job for an item in an encrypted folder; null for any other item.
    PropagatorJob *createEncryptedJob(Propagator *propagator, const SyncFileItemPtr &item);

    /// Why the item may not take a clear job below a known encrypted folder; empty when it may.
    QString refusal(const SyncFileItem &item) const;

    QPointer<E2eeFolders> _e2eeFolders;
    QSet<QString> _knownEncryptedPaths;
};

} // namespace Kiv
