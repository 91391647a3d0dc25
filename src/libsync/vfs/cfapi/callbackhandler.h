#pragma once

#include "vfs.h"

#include <QObject>
#include <QString>

namespace Kiv::CfApiWrapper {

/// What the callbacks of a connected sync root (on threads of the platform) ask of the plug-in. The
/// handler lives on the plug-in's thread; the callbacks invoke its functions there and wait for its signals.
///
/// On-demand hydration: the fetch-data callback invokes requestHydration queued with a descriptor of the
/// placeholder, waits for hydrationRequestReady or hydrationRequestFailed carrying its request id, then
/// for hydrationRequestFinished (reporting hydrationRequestProgress meanwhile), tells the platform what a
/// successful job wrote, and then calls finalizeHydrationJob with a blocking queued invocation. The
/// content goes into the placeholder through the descriptor, not through the callback.
class CallbackHandler : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    /// The sync folder the connection serves.
    virtual const VfsSetupParams &params() const = 0;
    /// requestId names the request; path is the placeholder's absolute native path; fd, open for
    /// writing at offset 0, is the handler's to close. Answers with exactly one of
    /// hydrationRequestReady or hydrationRequestFailed.
    virtual void requestHydration(const QString &requestId, const QString &path, int fd) = 0;
    /// Cancels the job of requestId, if one runs (invoked queued by the cancel-fetch-data callback).
    virtual void cancelHydration(const QString &requestId, const QString &path) = 0;
    /// After the transfer: records the job's outcome and drops it; a successful job whose content the
    /// platform did not take (delivered false) counts as failed. Returns its HydrationJob::Status, or
    /// 1 (error) when no job of requestId exists.
    virtual int finalizeHydrationJob(const QString &requestId, bool delivered) = 0;

signals:
    void hydrationRequestReady(const QString &requestId);
    void hydrationRequestFailed(const QString &requestId);
    /// Bytes of the content written so far; last, on success, the content's whole size.
    void hydrationRequestProgress(const QString &requestId, qint64 bytes);
    void hydrationRequestFinished(const QString &requestId, bool succeeded);
};

} // namespace Kiv::CfApiWrapper
