#pragma once

#include "vandrasynclib.h"

#include "engine/progressinfo.h"
#include "engine/syncfileitem.h"

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

namespace Kiv {

namespace Progress {
/// Translated verb for what happens to the item ("uploading", "deleting", ...).
VANDRASYNC_EXPORT QString asActionString(const SyncFileItem &item);
/// Translated past-tense result of the item ("Uploaded", "Deleted", ...).
VANDRASYNC_EXPORT QString asResultString(const SyncFileItem &item);
/// Statuses that mean "the item was not synced as asked".
VANDRASYNC_EXPORT bool isWarningKind(SyncFileItem::Status kind);
VANDRASYNC_EXPORT bool isIgnoredKind(SyncFileItem::Status kind);
} // namespace Progress

/// Process-wide relay of sync progress and results from every folder to whoever shows them.
/// Folders emit its signals directly (they are public); listeners connect once.
class VANDRASYNC_EXPORT ProgressDispatcher : public QObject {
    Q_OBJECT

public:
    static ProgressDispatcher *instance();
    ~ProgressDispatcher() override;

    /// Emits progressInfo; progress without a folder is dropped.
    void setProgressInfo(const QString &folder, const ProgressInfo &progress);

signals:
    void progressInfo(const QString &folder, const Kiv::ProgressInfo &progress);
    void itemCompleted(const QString &folder, const Kiv::SyncFileItemPtr &item, Kiv::ErrorCategory category);
    void syncError(const QString &folder, const QString &message, Kiv::ErrorCategory category);
    void addErrorToGui(const QString &folder, Kiv::SyncFileItem::Status status, const QString &errorMessage,
        const QString &subject, Kiv::ErrorCategory category);
    /// All conflict files the folder's list shows; the folder corrects its count of old conflicts.
    void folderConflicts(const QString &folder, const QStringList &conflictPaths);

private:
    ProgressDispatcher();
};

} // namespace Kiv

Q_DECLARE_METATYPE(Kiv::ProgressInfo)
