#pragma once

#include "pinstate.h"
#include "result.h"
#include "vfs.h"

#include <QByteArray>
#include <QFileInfo>
#include <QList>
#include <QObject>
#include <QString>

#include <string>
#include <vector>

struct CF_PLACEHOLDER_BASIC_INFO;

namespace Kiv {

/// The plug-in's thin layer over the platform's placeholder service (cfapi.h). Paths are native
/// local paths. Failures come back as texts; HRESULTs never leave this layer.
namespace CfApiWrapper {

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

/// Move-only owner of a platform handle, released with the function it came with.
class FileHandle {
public:
    using Deleter = void (*)(void *);

    FileHandle();
    FileHandle(void *data, Deleter deleter);
    FileHandle(FileHandle &&other) noexcept;
    FileHandle &operator=(FileHandle &&other) noexcept;
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;
    ~FileHandle();

    void *get() const { return _data; }
    explicit operator bool() const { return _data != nullptr; }

private:
    Deleter _deleter;
    void *_data;
};

/// Same ownership for a connection key (kept as the handle value).
using ConnectionKey = FileHandle;

/// The basic placeholder information of a path; empty when it is no placeholder.
class PlaceHolderInfo {
public:
    PlaceHolderInfo() = default;
    explicit PlaceHolderInfo(std::vector<char> &&buffer);
    PlaceHolderInfo(const PlaceHolderInfo &other) = default;
    PlaceHolderInfo &operator=(const PlaceHolderInfo &other) = default;
    PlaceHolderInfo(PlaceHolderInfo &&other) noexcept;
    PlaceHolderInfo &operator=(PlaceHolderInfo &&other) noexcept;

    explicit operator bool() const { return !_data.empty(); }
    const CF_PLACEHOLDER_BASIC_INFO *get() const;
    const CF_PLACEHOLDER_BASIC_INFO *operator->() const { return get(); }
    std::size_t size() const { return _data.size(); }
    Optional<PinState> pinState() const;

private:
    std::vector<char> _data;
};

/// One entry of a batch for createPlaceholdersInfo.
struct PlaceholdersInfo {
    QFileInfo fileInfo;
    QString name;
    std::wstring nativeName;
    QByteArray fileId;
    qint64 modtime = 0;
    qint64 size = 0;
    /// A placeholder about to be made does not exist yet, so fileInfo cannot tell.
    bool isDirectory = false;
};

enum SetPinRecurseMode {
    NoRecurse = 0,
    Recurse = 1,
    ChildrenOnly = 2,
};

enum CfApiUpdateMetadataType {
    OnlyInSyncState = 0,
    AllMetadata = 1,
};

/// The request id of a transfer key (6699 -> "1a2b").
QString requestIdFromTransferKey(qint64 transferKey);
/// The platform's error text for an HRESULT.
QString comErrorText(qint32 result);

PinState cfPinStateToPinState(quint32 cfPinState);
quint32 pinStateToCfPinState(PinState state);

FileHandle handleForPath(const QString &path);
PlaceHolderInfo findPlaceholderInfo(const QString &path);
bool isSparseFile(const QString &path);
bool isPlaceHolderInSync(const QString &path);
/// What a directory listing shows for path, for classifying an entry; false when missing.
bool findData(const QString &path, void *findDataOut);

// Sync-root registration and its registry entry under HKEY_LOCAL_MACHINE.
Result<void, QString> registerSyncRoot(const QString &path, const QString &providerName, const QString &providerVersion,
    const QString &folderAlias, const QString &navigationPaneClsid, const QString &displayName,
    const QString &accountDisplayName);
Result<void, QString> unregisterSyncRoot(const QString &path, const QString &providerName,
    const QString &accountDisplayName);
bool isAnySyncRoot(const QString &providerName, const QString &accountDisplayName);
bool createSyncRootRegistryKeys(const QString &providerName, const QString &folderAlias,
    const QString &navigationPaneClsid, const QString &displayName, const QString &accountDisplayName,
    const QString &syncRootPath);
bool deleteSyncRootRegistryKey(const QString &syncRootPath, const QString &providerName,
    const QString &accountDisplayName);
QString retrieveWindowsSid();
/// "SOFTWARE\…\SyncRootManager".
QString syncRootManagerRegistryKey();
/// The registry id of a sync root: the parts joined with "!". Each part has "%", "\" and "!"
/// escaped ("%25", "%5C", "%21"), so a name cannot add key levels or fake another account.
QString syncRootId(const QString &providerName, const QString &windowsSid, const QString &accountDisplayName,
    const QString &folderAlias);

/// Connects the sync root at path; its callbacks hand their requests to handler until it is disconnected.
Result<qint64, QString> connectSyncRoot(const QString &path, CallbackHandler *handler);
Result<void, QString> disconnectSyncRoot(qint64 &&key);

// Placeholder operations.
Result<void, QString> createPlaceholderInfo(const QString &path, qint64 modtime, qint64 size, const QByteArray &fileId);
Result<void, QString> createPlaceholdersInfo(const QString &localBasePath, const QList<PlaceholdersInfo> &entries);
Result<Vfs::ConvertToPlaceholderResult, QString> convertToPlaceholder(const QString &path, const VfsFileItem &item,
    const QString &replacesPath);
Result<Vfs::ConvertToPlaceholderResult, QString> updatePlaceholderInfo(const QString &path, const VfsFileItem &item,
    const QString &replacesPath);
Result<Vfs::ConvertToPlaceholderResult, QString> updatePlaceholderMarkInSync(const QString &path,
    const VfsFileItem &item, const QString &replacesPath);
Result<Vfs::ConvertToPlaceholderResult, QString> updatePlaceholderState(const QString &path, const VfsFileItem &item,
    const QString &replacesPath, CfApiUpdateMetadataType updateType);
Result<Vfs::ConvertToPlaceholderResult, QString> dehydratePlaceholder(const QString &path, qint64 modtime, qint64 size,
    const QByteArray &fileId);
Result<Vfs::ConvertToPlaceholderResult, QString> setPinState(const QString &path, PinState state,
    SetPinRecurseMode mode);
QString createErrorMessageForPlaceholderUpdateAndCreate(const QString &path, const QString &message);

} // namespace CfApiWrapper
} // namespace Kiv
