#pragma once

#include "vfs.h"

#include <QList>
#include <QString>

namespace Kiv {

class HydrationJob;
class SyncJournalFileRecord;
namespace CfApiWrapper {
class CallbackHandler;
}

/// Mode 2: placeholders of the platform's placeholder service. One object serves one sync folder;
/// the folder owns it, starts it once and calls stop before dropping it. Lives on the main thread.
///
/// On-demand hydration: the callbacks of the connection (on threads of the platform) reach the
/// hydration functions below through a CfApiWrapper::CallbackHandler, which answers with its signals.
class VfsCfApi : public Vfs {
    Q_OBJECT
public:
    explicit VfsCfApi(QObject *parent = nullptr);
    ~VfsCfApi() override;

    Mode mode() const override { return WindowsCfApi; }
    QString fileSuffix() const override { return QString(); }
    void stop() override;
    void unregisterFolder() override;
    bool showsPinStateActions() const override { return true; }
    bool isHydrating() const override { return !_hydrationJobs.isEmpty(); }

    Result<ConvertToPlaceholderResult, QString> updatePlaceholderMetadata(const VfsFileItem &item,
        const QString &filePath, const QString &replacesFile) override;
    Result<ConvertToPlaceholderResult, QString> markPlaceholderInSync(const QString &filePath,
        const VfsFileItem &item) override;
    bool isPlaceHolderInSync(const QString &filePath) const override;
    Result<void, QString> createPlaceholder(const VfsFileItem &item) override;
    Result<void, QString> createPlaceholders(const QList<VfsFileItem> &items) override;
    Result<void, QString> dehydratePlaceholder(const VfsFileItem &item) override;
    bool needsMetadataUpdate(const VfsFileItem &item) override;
    Result<ConvertToPlaceholderResult, QString> convertToPlaceholder(const QString &filename, const VfsFileItem &item,
        const QString &replacesFile, UpdateMetadataTypes updateType) override;
    bool isDehydratedPlaceholder(const QString &filePath) override;
    /// platformData is the entry's WIN32_FIND_DATAW (cfapi.h); when null it is read from the disk.
    bool statTypeVirtualFile(VfsDiscoveryEntry *entry, void *platformData) override;
    bool setPinState(const QString &folderPath, PinState state) override;
    Optional<PinState> pinState(const QString &folderPath) override;
    AvailabilityResult availability(const QString &folderPath, AvailabilityRecursivity recursivity) override;

    /// The connection to the platform; 0 while not connected.
    qint64 connectionKey() const { return _connectionKey; }

    /// Cancels the job of requestId, if one runs (invoked queued by the cancel-fetch-data callback).
    void cancelHydration(const QString &requestId, const QString &path);
    /// After the transfer: records the job's outcome and drops it; delivered false fails a successful
    /// job (the platform did not take its content). Returns its HydrationJob::Status, or 1 (error)
    /// when no job of requestId exists.
    int finalizeHydrationJob(const QString &requestId, bool delivered);

public slots:
    /// requestId names the request; path is the placeholder's absolute native path; fd (closed here
    /// or by the job) is where the content goes. Answers with exactly one of the handler's
    /// hydrationRequestReady or hydrationRequestFailed.
    void requestHydration(const QString &requestId, const QString &path, int fd);
    void fileStatusChanged(const QString &systemFileName, const Kiv::SyncFileStatus &fileStatus) override;

protected:
    void startImpl(const VfsSetupParams &params) override;

private:
    struct HasHydratedDehydrated {
        Optional<PinState> pinState;
        bool hasHydrated = false;
        bool hasDehydrated = false;
    };

    void scheduleHydrationJob(const QString &requestId, const QString &folderPath, const SyncJournalFileRecord &record,
        int fd);
    void onHydrationJobFinished(HydrationJob *job);
    HydrationJob *findHydrationJob(const QString &requestId) const;
    Optional<PinState> pinStateLocal(const QString &localPath) const;
    HasHydratedDehydrated computeRecursiveAvailability(const QString &folderPath, const Optional<PinState> &runningPin);

    QList<HydrationJob *> _hydrationJobs;
    /// A child: what the connection's callbacks call.
    CfApiWrapper::CallbackHandler *_callbacks;
    qint64 _connectionKey = 0;
};

} // namespace Kiv
