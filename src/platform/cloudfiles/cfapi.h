/*
 * Declares the types, flag values and entry points through which a provider registers a sync root,
 * connects to it and works with its placeholders. CfConnectSyncRoot takes a callback table and
 * yields a connection key. Callbacks then carry that key with a transfer key and a request key,
 * and the provider hands these back in CF_OPERATION_INFO when it answers through CfExecute.
 * Registration comes before connection, and CfDisconnectSyncRoot ends the use of the key.
 * Placeholder calls outside callbacks work on a path or on an open handle instead.
 */
#pragma once

// The placeholder ("cloud files") service of the platform, as the placeholder plug-in calls it: sync
// roots, placeholders, pin and in-sync states, and data transfer on demand. This is an in-process
// stand-in with the same shape (names, structures, flags, result codes); see cfstandin.h for how it
// keeps its state and for the calls that simulate other programs.
//
// Strings are wide strings (wchar_t, UTF-32 here) as the platform takes them; paths use "/" or "\"
// separators (both are accepted).

#include "cloudfileslib.h"

#include <cstdint>

using HRESULT = std::int32_t;
using NTSTATUS = std::int32_t;
using DWORD = std::uint32_t;
using USN = std::int64_t;
using CF_CONNECTION_KEY = std::int64_t;
using HANDLE = void *;
using PCWSTR = const wchar_t *;
using LPCVOID = const void *;

// A plain 64-bit signed value: the platform's union with separate low and high halves is reduced
// to QuadPart, so code that uses the halves does not compile here.
struct LARGE_INTEGER {
    std::int64_t QuadPart;
};

struct CF_GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};

// ---- Result codes -------------------------------------------------------------------------------

constexpr HRESULT S_OK = 0;
// The cast is needed because the hexadecimal value does not fit a signed 32-bit integer; the
// result is negative, so failure can be tested as "less than zero". The 0x8007 half marks a
// wrapped Win32 error and the low 16 bits hold its number: 0x80070057 is Win32 error 0x57, or 87.
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT HRESULT_FILE_NOT_FOUND = static_cast<HRESULT>(0x80070002);
constexpr HRESULT HRESULT_ACCESS_DENIED = static_cast<HRESULT>(0x80070005);
constexpr HRESULT HRESULT_SHARING_VIOLATION = static_cast<HRESULT>(0x80070020);
constexpr HRESULT HRESULT_FILE_EXISTS = static_cast<HRESULT>(0x80070050);
constexpr HRESULT HRESULT_MORE_DATA = static_cast<HRESULT>(0x800700EA);
constexpr HRESULT HRESULT_CLOUD_FILE_PROVIDER_NOT_RUNNING = static_cast<HRESULT>(0x8007016A);
constexpr HRESULT HRESULT_CLOUD_FILE_NOT_IN_SYNC = static_cast<HRESULT>(0x80070177);
constexpr HRESULT HRESULT_NOT_A_CLOUD_FILE = static_cast<HRESULT>(0x80070178);
constexpr HRESULT HRESULT_CLOUD_FILE_UNSUCCESSFUL = static_cast<HRESULT>(0x80070184);
constexpr HRESULT HRESULT_CLOUD_FILE_NOT_UNDER_SYNC_ROOT = static_cast<HRESULT>(0x80070185);
constexpr HRESULT HRESULT_CLOUD_FILE_INVALID_REQUEST = static_cast<HRESULT>(0x8007017C);
constexpr HRESULT HRESULT_CLOUD_FILE_REQUEST_CANCELED = static_cast<HRESULT>(0x8007018E);
constexpr HRESULT HRESULT_CLOUD_FILE_PINNED = static_cast<HRESULT>(0x80070181);

constexpr NTSTATUS STATUS_SUCCESS = 0;
// NTSTATUS and HRESULT are both aliases of the same integer type, so the compiler does not notice
// when one is used for the other. The CompletionStatus fields below take NTSTATUS values.
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);

// ---- File attributes ----------------------------------------------------------------------------

constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
// The attributes are single bits that combine, so test them with a mask. On the platform this one
// has meaning only when it stands alone.
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_ATTRIBUTE_SPARSE_FILE = 0x200;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
constexpr DWORD FILE_ATTRIBUTE_OFFLINE = 0x1000;
constexpr DWORD FILE_ATTRIBUTE_PINNED = 0x80000;
constexpr DWORD FILE_ATTRIBUTE_UNPINNED = 0x100000;
constexpr DWORD FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS = 0x400000;
// Every bit is set, so compare with this value before testing a flag: 0xFFFFFFFF &
// FILE_ATTRIBUTE_DIRECTORY is 0x10, which would make a missing path look like a directory.
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
constexpr DWORD IO_REPARSE_TAG_CLOUD = 0x9000001A;
// Clears bits 12 to 15, in which the cloud tags differ from each other. For example, 0x9000301A &
// 0xFFFF0FFF gives 0x9000001A, which equals IO_REPARSE_TAG_CLOUD; comparing the raw tag would miss
// it.
constexpr DWORD IO_REPARSE_TAG_CLOUD_MASK = 0xFFFF0FFF;

/// What a directory listing tells about one entry (the fields the plug-in reads).
struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    // One 64-bit field in place of the platform's separate high and low halves, so no shifting is
    // needed to get the size.
    std::int64_t nFileSize;
    /// The reparse tag when FILE_ATTRIBUTE_REPARSE_POINT is set.
    DWORD dwReserved0;
    DWORD dwReserved1;
    // Room for 259 characters and the terminating null.
    wchar_t cFileName[260];
};

// ---- States -------------------------------------------------------------------------------------

enum CF_PIN_STATE : std::uint32_t {
    CF_PIN_STATE_UNSPECIFIED = 0,
    CF_PIN_STATE_PINNED = 1,
    CF_PIN_STATE_UNPINNED = 2,
    CF_PIN_STATE_EXCLUDED = 3,
    CF_PIN_STATE_INHERIT = 4,
};

enum CF_IN_SYNC_STATE : std::uint32_t {
    CF_IN_SYNC_STATE_NOT_IN_SYNC = 0,
    CF_IN_SYNC_STATE_IN_SYNC = 1,
};

enum CF_PLACEHOLDER_INFO_CLASS : std::uint32_t {
    CF_PLACEHOLDER_INFO_BASIC = 0,
};

/// Followed in memory by FileIdentityLength bytes of identity.
struct CF_PLACEHOLDER_BASIC_INFO {
    CF_PIN_STATE PinState;
    CF_IN_SYNC_STATE InSyncState;
    LARGE_INTEGER FileId;
    LARGE_INTEGER SyncRootFileId;
    std::uint32_t FileIdentityLength;
    // First byte of a variable-length tail; the declared length of 1 is not a limit. The array
    // starts at offset 28, so an identity of 100 bytes needs a buffer of at least 128 bytes. The
    // structure's own size is 32 because of padding, so use the offset of this field when
    // computing the exact length.
    std::uint8_t FileIdentity[1];
};

// ---- Sync-root registration ---------------------------------------------------------------------

enum CF_HYDRATION_POLICY_PRIMARY : std::uint16_t {
    CF_HYDRATION_POLICY_PARTIAL = 0,
    CF_HYDRATION_POLICY_PROGRESSIVE = 1,
    CF_HYDRATION_POLICY_FULL = 2,
    CF_HYDRATION_POLICY_ALWAYS_FULL = 3,
};
enum CF_POPULATION_POLICY_PRIMARY : std::uint16_t {
    CF_POPULATION_POLICY_PARTIAL = 0,
    // The value 1 is skipped, so these numbers must not be treated as a running index.
    CF_POPULATION_POLICY_FULL = 2,
    CF_POPULATION_POLICY_ALWAYS_FULL = 3,
};
constexpr std::uint16_t CF_HYDRATION_POLICY_MODIFIER_NONE = 0;
constexpr std::uint16_t CF_POPULATION_POLICY_MODIFIER_NONE = 0;
constexpr std::uint32_t CF_INSYNC_POLICY_PRESERVE_INSYNC_FOR_SYNC_ENGINE = 0x80000000;
constexpr std::uint32_t CF_HARDLINK_POLICY_NONE = 0;
constexpr std::uint32_t CF_PLACEHOLDER_MANAGEMENT_POLICY_DEFAULT = 0;

struct CF_HYDRATION_POLICY {
    CF_HYDRATION_POLICY_PRIMARY Primary;
    std::uint16_t Modifier;
};
struct CF_POPULATION_POLICY {
    CF_POPULATION_POLICY_PRIMARY Primary;
    std::uint16_t Modifier;
};

struct CF_SYNC_REGISTRATION {
    std::uint32_t StructSize;
    PCWSTR ProviderName;
    PCWSTR ProviderVersion;
    LPCVOID SyncRootIdentity;
    // Counted in bytes, not characters. With the 4-byte wchar_t used here, a five-character wide
    // string without its terminator is 20 bytes.
    std::uint32_t SyncRootIdentityLength;
    LPCVOID FileIdentity;
    std::uint32_t FileIdentityLength;
    CF_GUID ProviderId;
};

// StructSize follows the platform's convention: the caller sets it to the size of the structure
// before the call. The same goes for the other structures that begin with such a field.
struct CF_SYNC_POLICIES {
    std::uint32_t StructSize;
    CF_HYDRATION_POLICY Hydration;
    CF_POPULATION_POLICY Population;
    std::uint32_t InSync;
    std::uint32_t HardLink;
    std::uint32_t PlaceholderManagement;
};

constexpr std::uint32_t CF_REGISTER_FLAG_NONE = 0;
// On the platform, this flag lets registration change a sync root that is already registered,
// instead of failing because it exists.
constexpr std::uint32_t CF_REGISTER_FLAG_UPDATE = 1;

// ---- Connection and callbacks -------------------------------------------------------------------

constexpr std::uint32_t CF_CONNECT_FLAG_NONE = 0;
// The connect flags are bits and can be combined: process information and full paths together are
// 2 | 4 = 6. On the platform, ProcessInfo in the callback is filled only when this flag was given,
// so check it for null before use.
constexpr std::uint32_t CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO = 2;
constexpr std::uint32_t CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH = 4;
constexpr std::uint32_t CF_CONNECT_FLAG_BLOCK_SELF_IMPLICIT_HYDRATION = 8;

enum CF_CALLBACK_TYPE : std::uint32_t {
    CF_CALLBACK_TYPE_FETCH_DATA = 0,
    CF_CALLBACK_TYPE_VALIDATE_DATA = 1,
    CF_CALLBACK_TYPE_CANCEL_FETCH_DATA = 2,
    CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS = 3,
    CF_CALLBACK_TYPE_CANCEL_FETCH_PLACEHOLDERS = 4,
    CF_CALLBACK_TYPE_NOTIFY_FILE_OPEN_COMPLETION = 5,
    CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION = 6,
    // Ends a callback table. CfConnectSyncRoot receives no entry count, so a table needs a last
    // entry of this type to show where it stops.
    CF_CALLBACK_TYPE_NONE = 0xFFFFFFFF,
};

struct CF_PROCESS_INFO {
    std::uint32_t StructSize;
    DWORD ProcessId;
    PCWSTR ImagePath;
    PCWSTR PackageName;
    PCWSTR ApplicationId;
};

// The strings, identities and process information are borrowed pointers. Work that goes on after
// the callback returns should use its own copies of them, along with the three keys needed for the
// answer.
struct CF_CALLBACK_INFO {
    std::uint32_t StructSize;
    CF_CONNECTION_KEY ConnectionKey;
    // The pointer given to CfConnectSyncRoot as callbackContext. The object behind it has to live
    // as long as callbacks can still arrive.
    void *CallbackContext;
    PCWSTR VolumeGuidName;
    PCWSTR VolumeDosName;
    DWORD VolumeSerialNumber;
    LARGE_INTEGER SyncRootFileId;
    LPCVOID SyncRootIdentity;
    DWORD SyncRootIdentityLength;
    LARGE_INTEGER FileId;
    LARGE_INTEGER FileSize;
    LPCVOID FileIdentity;
    DWORD FileIdentityLength;
    /// Path below the volume, starting with a separator ("/home/u/folder/a.txt" here, with an
    /// empty VolumeDosName).
    PCWSTR NormalizedPath;
    LARGE_INTEGER TransferKey;
    std::uint8_t PriorityHint;
    CF_PROCESS_INFO *ProcessInfo;
    LARGE_INTEGER RequestKey;
};

// Nothing in the structure tells which union member is filled; that follows from the callback type
// under which the function was registered. A function shared between types cannot tell them apart
// from this argument.
struct CF_CALLBACK_PARAMETERS {
    std::uint32_t ParamSize;
    union {
        struct {
            DWORD Flags;
            // The required range must be delivered to satisfy the request, while the optional
            // range may be supplied as well. An offset of 4096 with a length of 8192 covers bytes
            // 4096 to 12287.
            LARGE_INTEGER RequiredFileOffset;
            LARGE_INTEGER RequiredLength;
            LARGE_INTEGER OptionalFileOffset;
            LARGE_INTEGER OptionalLength;
        } FetchData;
        struct {
            DWORD Flags;
            LARGE_INTEGER FileOffset;
            LARGE_INTEGER Length;
        } Cancel;
        struct {
            DWORD Flags;
            PCWSTR Pattern;
        } FetchPlaceholders;
    };
};

using CF_CALLBACK = void (*)(const CF_CALLBACK_INFO *callbackInfo, const CF_CALLBACK_PARAMETERS *callbackParameters);

struct CF_CALLBACK_REGISTRATION {
    CF_CALLBACK_TYPE Type;
    CF_CALLBACK Callback;
};

// ---- Operations (answers to callbacks) ----------------------------------------------------------

enum CF_OPERATION_TYPE : std::uint32_t {
    CF_OPERATION_TYPE_TRANSFER_DATA = 0,
    CF_OPERATION_TYPE_RETRIEVE_DATA = 1,
    CF_OPERATION_TYPE_ACK_DATA = 2,
    CF_OPERATION_TYPE_RESTART_HYDRATION = 3,
    CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS = 4,
};

constexpr DWORD CF_OPERATION_TRANSFER_DATA_FLAG_NONE = 0;
// The value differs from the create flag of similar name, which is 1. Both are plain DWORDs, so a
// mix-up compiles.
constexpr DWORD CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION = 2;

// Ties an answer to its request: ConnectionKey, TransferKey and RequestKey are taken from the
// CF_CALLBACK_INFO of the callback being answered, and Type selects the union member to fill in
// CF_OPERATION_PARAMETERS.
struct CF_OPERATION_INFO {
    std::uint32_t StructSize;
    CF_OPERATION_TYPE Type;
    CF_CONNECTION_KEY ConnectionKey;
    LARGE_INTEGER TransferKey;
    const void *CorrelationVector;
    const void *SyncStatus;
    LARGE_INTEGER RequestKey;
};

// Declared early because the operation parameters below hold a pointer to it before its full
// definition.
struct CF_PLACEHOLDER_CREATE_INFO;

struct CF_OPERATION_PARAMETERS {
    std::uint32_t ParamSize;
    union {
        // On the platform, Offset and Length must be multiples of 4096 unless the range ends at
        // the end of the file. A file of 10000 bytes can go as 8192 bytes at offset 0 and then
        // 1808 bytes at offset 8192.
        struct {
            DWORD Flags;
            NTSTATUS CompletionStatus;
            LPCVOID Buffer;
            LARGE_INTEGER Offset;
            LARGE_INTEGER Length;
        } TransferData;
        struct {
            DWORD Flags;
            NTSTATUS CompletionStatus;
            LARGE_INTEGER PlaceholderTotalCount;
            CF_PLACEHOLDER_CREATE_INFO *PlaceholderArray;
            DWORD PlaceholderCount;
            // Written by the call, which is why CfExecute takes its parameters without const.
            DWORD EntriesProcessed;
        } TransferPlaceholders;
    };
};

// ---- Placeholders -------------------------------------------------------------------------------

struct CF_FS_METADATA {
    // On the platform, times count units of 100 nanoseconds from an epoch 11644473600 seconds
    // before the Unix one. Unix second 1 is therefore (1 + 11644473600) * 10000000 =
    // 116444736010000000.
    struct {
        LARGE_INTEGER CreationTime;
        LARGE_INTEGER LastAccessTime;
        LARGE_INTEGER LastWriteTime;
        LARGE_INTEGER ChangeTime;
        DWORD FileAttributes;
    } BasicInfo;
    LARGE_INTEGER FileSize;
};

constexpr DWORD CF_PLACEHOLDER_CREATE_FLAG_NONE = 0;
constexpr DWORD CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION = 1;
constexpr DWORD CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC = 2;

// Input and output in one: the caller fills the name, metadata, identity and flags, and the call
// reports back per entry in Result and CreateUsn. RelativeFileName is taken below the base
// directory.
struct CF_PLACEHOLDER_CREATE_INFO {
    PCWSTR RelativeFileName;
    CF_FS_METADATA FsMetadata;
    LPCVOID FileIdentity;
    DWORD FileIdentityLength;
    DWORD Flags;
    HRESULT Result;
    USN CreateUsn;
};

constexpr DWORD CF_CREATE_FLAG_NONE = 0;

constexpr DWORD CF_CONVERT_FLAG_NONE = 0;
// Flag values are not shared between calls. Marking in sync is 1 here but 2 for creation and
// update, and dehydrating is 2 here but 4 for update. Passing this constant in a create entry
// would mean disabling on-demand population instead.
constexpr DWORD CF_CONVERT_FLAG_MARK_IN_SYNC = 1;
constexpr DWORD CF_CONVERT_FLAG_DEHYDRATE = 2;
constexpr DWORD CF_CONVERT_FLAG_ENABLE_ON_DEMAND_POPULATION = 4;
constexpr DWORD CF_CONVERT_FLAG_ALWAYS_FULL = 8;

constexpr DWORD CF_UPDATE_FLAG_NONE = 0;
constexpr DWORD CF_UPDATE_FLAG_VERIFY_IN_SYNC = 1;
constexpr DWORD CF_UPDATE_FLAG_MARK_IN_SYNC = 2;
constexpr DWORD CF_UPDATE_FLAG_DEHYDRATE = 4;

struct CF_FILE_RANGE {
    LARGE_INTEGER StartingOffset;
    LARGE_INTEGER Length;
};

constexpr DWORD CF_SET_PIN_FLAG_NONE = 0;
constexpr DWORD CF_SET_PIN_FLAG_RECURSE = 1;
// On the platform, this applies the state to the items below a directory but not to the directory
// itself, whereas CF_SET_PIN_FLAG_RECURSE includes both.
constexpr DWORD CF_SET_PIN_FLAG_RECURSE_ONLY = 2;

constexpr DWORD CF_OPEN_FILE_FLAG_NONE = 0;

// ---- Functions ----------------------------------------------------------------------------------

CLOUDFILES_EXPORT HRESULT CfRegisterSyncRoot(PCWSTR syncRootPath, const CF_SYNC_REGISTRATION *registration,
    const CF_SYNC_POLICIES *policies, DWORD registerFlags);
CLOUDFILES_EXPORT HRESULT CfUnregisterSyncRoot(PCWSTR syncRootPath);
CLOUDFILES_EXPORT HRESULT CfConnectSyncRoot(PCWSTR syncRootPath, const CF_CALLBACK_REGISTRATION *callbackTable,
    LPCVOID callbackContext, DWORD connectFlags, CF_CONNECTION_KEY *connectionKey);
CLOUDFILES_EXPORT HRESULT CfDisconnectSyncRoot(CF_CONNECTION_KEY connectionKey);

CLOUDFILES_EXPORT HRESULT CfOpenFileWithOplock(PCWSTR filePath, DWORD flags, HANDLE *protectedHandle);
// Counterpart of CfOpenFileWithOplock. Both kinds of handle share the type HANDLE, so the compiler
// does not catch one passed to the wrong close function; handles from CreateFileW go to
// CloseHandle.
CLOUDFILES_EXPORT void CfCloseHandle(HANDLE fileHandle);
CLOUDFILES_EXPORT HRESULT CfGetPlaceholderInfo(HANDLE fileHandle, CF_PLACEHOLDER_INFO_CLASS infoClass, void *infoBuffer,
    DWORD infoBufferLength, DWORD *returnedLength);

// Entries can succeed or fail one by one, so look at each entry's Result as well as the returned
// code.
CLOUDFILES_EXPORT HRESULT CfCreatePlaceholders(PCWSTR baseDirectoryPath, CF_PLACEHOLDER_CREATE_INFO *placeholderArray,
    DWORD placeholderCount, DWORD createFlags, DWORD *entriesProcessed);
CLOUDFILES_EXPORT HRESULT CfConvertToPlaceholder(HANDLE fileHandle, LPCVOID fileIdentity, DWORD fileIdentityLength,
    DWORD convertFlags, USN *convertUsn, void *overlapped);
CLOUDFILES_EXPORT HRESULT CfUpdatePlaceholder(HANDLE fileHandle, const CF_FS_METADATA *fsMetadata, LPCVOID fileIdentity,
    DWORD fileIdentityLength, const CF_FILE_RANGE *dehydrateRangeArray, DWORD dehydrateRangeCount, DWORD updateFlags,
    USN *updateUsn, void *overlapped);
CLOUDFILES_EXPORT HRESULT CfSetPinState(HANDLE fileHandle, CF_PIN_STATE pinState, DWORD pinFlags, void *overlapped);

CLOUDFILES_EXPORT HRESULT CfExecute(const CF_OPERATION_INFO *opInfo, CF_OPERATION_PARAMETERS *opParams);
CLOUDFILES_EXPORT HRESULT CfReportProviderProgress(CF_CONNECTION_KEY connectionKey, LARGE_INTEGER transferKey,
    LARGE_INTEGER providerProgressTotal, LARGE_INTEGER providerProgressCompleted);

// ---- The few general file and system calls the plug-in makes ------------------------------------

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
constexpr DWORD OPEN_EXISTING = 3;

/// Opens an existing file. With shareMode 0 the open fails (sharing violation) while another
/// handle of the stand-in or a simulated program holds the file open.
CLOUDFILES_EXPORT HANDLE CreateFileW(PCWSTR fileName, DWORD desiredAccess, DWORD shareMode, void *securityAttributes,
    DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
// CreateFileW reports failure as INVALID_HANDLE_VALUE, which is not null, so a plain null test
// does not detect a failed open. Compare with that constant before using or closing the handle.
CLOUDFILES_EXPORT bool CloseHandle(HANDLE handle);
/// Error number of the calling thread's last failed call (a Win32 error code).
CLOUDFILES_EXPORT DWORD GetLastError();
/// The attributes the platform shows for the path, or INVALID_FILE_ATTRIBUTES.
CLOUDFILES_EXPORT DWORD GetFileAttributesW(PCWSTR fileName);
/// What a directory listing would show for the path; false when it does not exist.
CLOUDFILES_EXPORT bool CfStandInFindData(PCWSTR path, WIN32_FIND_DATAW *findData);
/// The current user's security id as text ("S-1-5-21-…"); false when it cannot be had.
CLOUDFILES_EXPORT bool CfStandInCurrentUserSid(wchar_t *buffer, DWORD bufferLength);
/// The system's message for an HRESULT, without a trailing line break; false when it has none.
CLOUDFILES_EXPORT bool CfStandInSystemMessage(HRESULT result, wchar_t *buffer, DWORD bufferLength);
