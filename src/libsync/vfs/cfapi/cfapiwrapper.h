#pragma once

#include "callbackhandler.h"
#include "filehandle.h"
#include "optional.h"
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
