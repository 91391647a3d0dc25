#pragma once

// What the stand-in of the placeholder service offers beyond the platform's calls: simulated
// programs opening files, inspection and fault injection for tests.
//
// State kept with the files, in extended attributes, so it survives restarts and renames:
// - "user.cfapi.syncroot" on a registered sync root's directory: JSON
//   {"provider": text, "version": text, "hydration": n, "population": n, "inSync": n}
// - "user.cfapi.placeholder" on each placeholder: JSON
//   {"identity": base64, "pin": n, "inSync": n, "dehydrated": bool, "populated": bool,
//    "syncedSize": n, "syncedMtime": n}
//   A dehydrated file is a sparse file of its logical size (no data blocks). A placeholder marked
//   in sync reads as not in sync once its size or modification time differ from those it had then.
// Connections, transfers in flight and open handles live in memory, as they do on the platform.
//
// Callbacks run on threads of the stand-in, one per request; a simulated open blocks its own thread
// until the fetch-data callback has returned.

#include "cfapi.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

/// One TRANSFER_DATA operation the provider executed for a request.
struct CfStandInTransfer {
    std::int64_t offset = 0;
    std::int64_t length = 0;
    NTSTATUS status = STATUS_SUCCESS;
};

/// One progress report of the provider: completed bytes of total.
struct CfStandInProgress {
    std::int64_t total = 0;
    std::int64_t completed = 0;
};

/// How a simulated open ended.
struct CfStandInOpenReport {
    /// S_OK when the program could read the file; the file is then hydrated.
    HRESULT result = S_OK;
    /// Whether the fetch-data callback ran (a hydrated file or a refused open runs none).
    bool fetchDataCalled = false;
    std::int64_t transferKey = 0;
    std::vector<CfStandInTransfer> transfers;
    std::vector<CfStandInProgress> progress;
};

using CfStandInOpenId = std::uint64_t;

/// A program with processId opens path for reading. A dehydrated placeholder is hydrated first
/// through the connected provider's fetch-data callback, exactly as the platform would; on failure
/// the file stays dehydrated. processId 0 stands for a program whose identity the platform could
/// not tell (the callback then gets no process information). Runs on a thread of the stand-in;
/// completion is called there once. Returns an id for CfStandInCancelOpen.
CLOUDFILES_EXPORT CfStandInOpenId CfStandInBeginOpenForRead(PCWSTR path, DWORD processId,
    std::function<void(const CfStandInOpenReport &)> completion);
/// The same, waiting for the end. Never call it on a thread the provider needs to answer.
CLOUDFILES_EXPORT CfStandInOpenReport CfStandInOpenForRead(PCWSTR path, DWORD processId);
/// The program gives up on a running open: the provider's cancel-fetch-data callback runs on
/// another thread of the stand-in, and the open fails. False when no such open is waiting for data.
CLOUDFILES_EXPORT bool CfStandInCancelOpen(CfStandInOpenId id);
/// A program lists directory: runs the provider's fetch-placeholders callback on a thread of the
/// stand-in and waits. The answer's completion status goes to *answer (STATUS_UNSUCCESSFUL when
/// the provider answered nothing).
CLOUDFILES_EXPORT HRESULT CfStandInListDirectory(PCWSTR directory, DWORD processId, NTSTATUS *answer);

/// A provider writes a fetch-data request's bytes itself, from wherever they arrive, instead of handing
/// buffers to CfExecute: *fd gets a descriptor of its own (the caller closes it) open for writing on the
/// requested file, at offset 0. Bytes written through it count only once CfStandInTransferWritten reports
/// their range; a request that ends without them covering the file is dropped as any other.
CLOUDFILES_EXPORT HRESULT CfStandInOpenTransferFile(CF_CONNECTION_KEY connectionKey, LARGE_INTEGER transferKey,
    int *fd);
/// Reports that offset..offset+length of a running fetch-data request was written through its
/// descriptor: checked and recorded as a TRANSFER_DATA operation with a buffer would be (whole blocks,
/// within the file; fails once the request was cancelled or failed).
CLOUDFILES_EXPORT HRESULT CfStandInTransferWritten(CF_CONNECTION_KEY connectionKey, LARGE_INTEGER transferKey,
    LARGE_INTEGER offset, LARGE_INTEGER length);

/// What the platform knows about a path.
struct CfStandInPlaceholderState {
    bool isPlaceholder = false;
    bool isDirectory = false;
    bool dehydrated = false;
    CF_PIN_STATE pinState = CF_PIN_STATE_UNSPECIFIED;
    CF_IN_SYNC_STATE inSyncState = CF_IN_SYNC_STATE_NOT_IN_SYNC;
    std::string identity;
    std::int64_t logicalSize = 0;
    /// Bytes of data the file holds on disk, holes not counted (0 for a dehydrated file).
    std::int64_t allocatedSize = 0;
};

/// False when the path does not exist.
CLOUDFILES_EXPORT bool CfStandInGetState(PCWSTR path, CfStandInPlaceholderState *state);
/// Whether path is a registered sync root; its provider name goes to *providerName when given.
CLOUDFILES_EXPORT bool CfStandInIsSyncRoot(PCWSTR path, std::wstring *providerName = nullptr);
CLOUDFILES_EXPORT bool CfStandInIsConnected(PCWSTR syncRootPath);
/// Fetch-data requests between their callback's start and its return.
CLOUDFILES_EXPORT int CfStandInTransfersInFlight();

/// Every later call of the named function ("CfSetPinState", "CfExecute", ...) fails with result
/// until it is set to S_OK again.
CLOUDFILES_EXPORT void CfStandInSetFailure(const char *functionName, HRESULT result);
/// Another program holds path open without sharing: CreateFileW with share mode 0 fails.
CLOUDFILES_EXPORT void CfStandInSetHeldOpen(PCWSTR path, bool held);
/// Whether the user's security id can be read.
CLOUDFILES_EXPORT void CfStandInSetSidAvailable(bool available);
/// Clears the failures, held files and the security-id switch. Registrations stay.
CLOUDFILES_EXPORT void CfStandInResetFaults();
