/*
 * Keeps placeholders on an ordinary POSIX file system: the placeholder state of a file or
 * directory and the registration of a sync root are JSON objects in extended attributes, while
 * connections and running requests live in one mutex-guarded State in memory. A root is registered
 * first and connected next, and then opening a dehydrated file can fetch its content. Such an open
 * gets a Transfer and a thread, which calls the provider's fetch-data callback; the provider
 * answers with byte ranges, and when the callback returns, those ranges decide whether the file
 * becomes hydrated or is emptied again.
 */
#include "cfapi.h"
#include "cfstandin.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

const char placeholderAttribute[] = "user.cfapi.placeholder";
const char syncRootAttribute[] = "user.cfapi.syncroot";
constexpr std::int64_t blockSize = 4096;
// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t filetimeEpochOffset = 116444736000000000LL;

// One value per thread, as callers of GetLastError expect. CreateFileW sets it when it fails; a
// successful call leaves the earlier value in place.
thread_local DWORD lastError = 0;

QString fromWide(PCWSTR text)
{
    return text ? QString::fromWCharArray(text) : QString();
}

// Gives an absolute path without "..", doubled or trailing slashes, and an empty string for null
// or empty input. Roots and held files are compared as plain strings, so a path has to pass
// through here before it is stored or looked up. Symbolic links are not resolved.
QString cleanPath(PCWSTR path)
{
    const QString text = fromWide(path);
    if (text.isEmpty())
        return text;
    return QDir::cleanPath(QFileInfo(text).absoluteFilePath());
}

// ---- Attributes kept with the files -------------------------------------------------------------

std::optional<QJsonObject> readAttribute(const QString &path, const char *name)
{
    // No value comes back when the attribute is absent, cannot be read, exceeds the buffer
    // (getxattr then fails) or is not a JSON object. Callers treat these cases alike, as "not a
    // placeholder" or "not a sync root".
    const QByteArray local = QFile::encodeName(path);
    char buffer[8192];
    const ssize_t size = ::getxattr(local.constData(), name, buffer, sizeof(buffer));
    if (size < 0)
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(buffer, static_cast<int>(size)));
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

bool writeAttribute(const QString &path, const char *name, const QJsonObject &object)
{
    const QByteArray local = QFile::encodeName(path);
    const QByteArray data = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // Flags of 0 let the call create the attribute or replace an existing one.
    return ::setxattr(local.constData(), name, data.constData(), static_cast<size_t>(data.size()), 0) == 0;
}

bool removeAttribute(const QString &path, const char *name)
{
    const QByteArray local = QFile::encodeName(path);
    return ::removexattr(local.constData(), name) == 0;
}

// The decoded form of the placeholder attribute. The pattern of use is read, change, write back
// whole, so a field left out of either readPlaceholder or writePlaceholder would be lost at the
// next change.
struct Placeholder {
    QByteArray identity;
    CF_PIN_STATE pin = CF_PIN_STATE_UNSPECIFIED;
    CF_IN_SYNC_STATE inSync = CF_IN_SYNC_STATE_NOT_IN_SYNC;
    bool dehydrated = false;
    bool populated = false;
    // Size and date (whole seconds) of the file when it was last marked in sync. A size of -1
    // equals no real file's size, so a mark without remembered values does not count for a file.
    std::int64_t syncedSize = -1;
    std::int64_t syncedMtime = -1;
};

std::optional<Placeholder> readPlaceholder(const QString &path)
{
    const auto object = readAttribute(path, placeholderAttribute);
    if (!object)
        return std::nullopt;
    Placeholder p;
    // The identity is arbitrary bytes, which a JSON string cannot hold as they are; hence Base64
    // in both directions.
    p.identity = QByteArray::fromBase64(object->value(QLatin1String("identity")).toString().toLatin1());
    p.pin = static_cast<CF_PIN_STATE>(object->value(QLatin1String("pin")).toInt());
    p.inSync = static_cast<CF_IN_SYNC_STATE>(object->value(QLatin1String("inSync")).toInt());
    p.dehydrated = object->value(QLatin1String("dehydrated")).toBool();
    p.populated = object->value(QLatin1String("populated")).toBool();
    // A missing key falls back to -1 here, and to 0 or false in the fields above, so an attribute
    // without some keys still reads as a placeholder.
    p.syncedSize = object->value(QLatin1String("syncedSize")).toInteger(-1);
    p.syncedMtime = object->value(QLatin1String("syncedMtime")).toInteger(-1);
    return p;
}

bool statPath(const QString &path, struct stat *st)
{
    return ::stat(QFile::encodeName(path).constData(), st) == 0;
}

// The in-sync mark remembers the file as it was, so a later local change shows as not in sync.
void rememberSynced(const QString &path, Placeholder *p)
{
    // Takes the values from the disk, so call it after the last change of size or date and before
    // writePlaceholder. If stat fails, the earlier values stay.
    struct stat st;
    if (statPath(path, &st)) {
        p->syncedSize = st.st_size;
        p->syncedMtime = st.st_mtime;
    }
}

// Replaces the whole stored object. Writing an extended attribute does not touch the file's
// modification time, so saving the state does not itself make the file look changed.
bool writePlaceholder(const QString &path, const Placeholder &p)
{
    QJsonObject object;
    object.insert(QLatin1String("identity"), QString::fromLatin1(p.identity.toBase64()));
    object.insert(QLatin1String("pin"), static_cast<int>(p.pin));
    object.insert(QLatin1String("inSync"), static_cast<int>(p.inSync));
    object.insert(QLatin1String("dehydrated"), p.dehydrated);
    object.insert(QLatin1String("populated"), p.populated);
    object.insert(QLatin1String("syncedSize"), static_cast<qint64>(p.syncedSize));
    object.insert(QLatin1String("syncedMtime"), static_cast<qint64>(p.syncedMtime));
    return writeAttribute(path, placeholderAttribute, object);
}

// The state to report, as opposed to the stored mark. Example: a file marked at size 10 and date
// 1000 that grows to 11 bytes is reported as not in sync, though its attribute still says in sync.
// The attribute itself is not updated here.
CF_IN_SYNC_STATE effectiveInSync(const QString &path, const Placeholder &p)
{
    if (p.inSync != CF_IN_SYNC_STATE_IN_SYNC)
        return CF_IN_SYNC_STATE_NOT_IN_SYNC;
    struct stat st;
    // Directories keep their stored mark: their date moves whenever an entry is added or removed,
    // which says nothing about the directory's own state.
    if (!statPath(path, &st) || S_ISDIR(st.st_mode))
        return p.inSync;
    if (st.st_size != p.syncedSize || st.st_mtime != p.syncedMtime)
        return CF_IN_SYNC_STATE_NOT_IN_SYNC;
    return p.inSync;
}

// Sets the access time to the same value and clears the fraction of a second. Seconds are enough,
// because the in-sync check compares whole seconds.
bool setModificationTime(const QString &path, std::int64_t unixTime)
{
    struct timespec times[2];
    times[0].tv_sec = unixTime;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

std::int64_t filetimeToUnix(const LARGE_INTEGER &time)
{
    // The input counts 100 ns steps, so 10,000,000 of them make a second. Example:
    // 116444736010000000 minus the offset is 10000000, which gives Unix time 1. Fractions of a
    // second are cut off.
    return (time.QuadPart - filetimeEpochOffset) / 10000000LL;
}

// Drops the content: the file keeps its logical size and date but holds no data blocks.
bool dropContent(const QString &path, std::int64_t size)
{
    // The date is read before truncating, because truncate moves it. The size passed in may differ
    // from the present one, which is how CfUpdatePlaceholder resizes a dehydrated file.
    struct stat st;
    if (!statPath(path, &st))
        return false;
    const QByteArray local = QFile::encodeName(path);
    // The first truncate frees all data, the second extends the file again as one hole that reads
    // as zeros. Going straight to the final size would keep the old bytes. The inode stays, and
    // with it the extended attributes.
    if (::truncate(local.constData(), 0) != 0 || ::truncate(local.constData(), size) != 0)
        return false;
    return setModificationTime(path, st.st_mtime);
}

// Bytes in data extents (holes do not count; neither do blocks the file system keeps for the
// extended attributes).
std::int64_t dataBytes(const QString &path, std::int64_t size)
{
    // Hops from data extent to hole. Example: 8192 bytes with data in the first 4096 only: data is
    // at 0, the hole at 4096, so the total is 4096; the next search finds no data and ends the
    // loop. A file that cannot be opened counts as 0.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0)
        return 0;
    std::int64_t total = 0;
    off_t position = 0;
    while (position < size) {
        const off_t data = ::lseek(fd, position, SEEK_DATA);
        if (data < 0)
            break;
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        // Without a position for the next hole, the rest of the file is counted as data.
        if (hole < 0)
            hole = size;
        total += hole - data;
        position = hole;
    }
    ::close(fd);
    return total;
}

// Walks upwards from the path, which may be the root itself, and returns the nearest directory
// that carries the registration, or an empty string. The answer comes from the disk, so it does
// not depend on a connection.
QString syncRootOf(const QString &path)
{
    QString current = path;
    while (!current.isEmpty()) {
        if (readAttribute(current, syncRootAttribute))
            return current;
        const QString parent = QFileInfo(current).path();
        // The parent of "/" is "/" again; without this test the loop would not end.
        if (parent == current)
            break;
        current = parent;
    }
    return QString();
}

// ---- In-memory state ----------------------------------------------------------------------------

struct Connection {
    // 0 means not connected. The numbering in State starts above it, so Transfer::connection can
    // use 0 as "the provider has not been asked yet".
    CF_CONNECTION_KEY key = 0;
    // In the form cleanPath gives, because connectionForRoot compares it literally.
    QString root;
    std::map<CF_CALLBACK_TYPE, CF_CALLBACK> callbacks;
    // Handed back in callbacks as it was given. It is not owned, and the provider has to keep it
    // valid for as long as callbacks may run.
    void *context = nullptr;
    DWORD flags = 0;
};

// One request to the provider: the hydration of a file or, with placeholders set, the listing of a
// directory. It is shared between the thread that runs the request and the provider's calls; the
// fields those calls change are guarded by State::mutex.
struct Transfer {
    std::int64_t key = 0;
    // Stays 0 until runOpen has found a connection that will take the request. Until then the open
    // cannot be cancelled and does not count as in flight.
    CF_CONNECTION_KEY connection = 0;
    bool placeholders = false;
    QString path;
    std::int64_t fileSize = 0;
    // Byte ranges written so far, start -> end.
    std::map<std::int64_t, std::int64_t> written;
    // Once set it stays set: a failure or a cancellation refuses later data and makes the open
    // fail, even if the written ranges cover the file.
    bool failed = false;
    bool cancelled = false;
    // Used for listings: CfExecute sets it with the provider's status, and CfStandInListDirectory
    // looks at it after the callback.
    bool answered = false;
    NTSTATUS answer = STATUS_UNSUCCESSFUL;
    // Collects the transfers and progress the provider reports; runOpen copies them into the
    // report it delivers.
    CfStandInOpenReport report;
    CfStandInOpenId openId = 0;
    // The ids and texts the callbacks see; they live as long as the transfer.
    std::wstring volume;
    std::wstring normalizedPath;
    std::wstring pattern;
    CF_PROCESS_INFO processInfo{};
    std::wstring applicationId;
};

// What a HANDLE points to. It holds a path and no open descriptor, so operations look the file up
// anew, and a handle does not follow a renamed file. It is freed through CfCloseHandle or
// CloseHandle.
struct Handle {
    QString path;
};

// The state of the process. The mutex is not recursive: injected, connectionForRoot and
// findTransfer take it themselves and must not be called while it is held. Callbacks run without
// it, because the provider answers them with calls that lock it.
struct State {
    std::mutex mutex;
    std::map<CF_CONNECTION_KEY, std::shared_ptr<Connection>> connections;
    // Opens are listed here under the key the provider uses, and in opens under the id the opening
    // program uses. Both entries share one Transfer and are removed together; listings appear here
    // only.
    std::map<std::int64_t, std::shared_ptr<Transfer>> transfers;
    std::map<CfStandInOpenId, std::shared_ptr<Transfer>> opens;
    // Results to return by function name, in place of doing the work.
    std::map<std::string, HRESULT> failures;
    // Cleaned paths that refuse an exclusive CreateFileW.
    std::set<QString> heldOpen;
    bool sidAvailable = true;
    CF_CONNECTION_KEY nextConnectionKey = 0x5a000001;
    std::int64_t nextTransferKey = 6699;
    CfStandInOpenId nextOpenId = 1;
};

State &state()
{
    static State s;
    return s;
}

// The failure set for a function, or S_OK for none. S_OK is zero, so callers can test the result
// directly and go on when nothing was set.
HRESULT injected(const char *function)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.failures.find(function);
    return it == s.failures.end() ? S_OK : it->second;
}

// Matches the whole string, so root has to come from cleanPath or syncRootOf. The returned pointer
// keeps the connection usable even if it is disconnected meanwhile.
std::shared_ptr<Connection> connectionForRoot(const QString &root)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const auto &entry : s.connections) {
        if (entry.second->root == root)
            return entry.second;
    }
    return nullptr;
}

// Maps both "no handle" values to null, which makes closing them harmless. Anything else must be a
// pointer made by this API, since it is cast without a check.
Handle *toHandle(HANDLE handle)
{
    if (!handle || handle == INVALID_HANDLE_VALUE)
        return nullptr;
    return static_cast<Handle *>(handle);
}

// Copies what fits and terminates it. Example: "abcdef" into a buffer of length 4 gives "abc" and
// the terminator. A null buffer or a length of 0 does nothing.
void writeWide(const QString &text, wchar_t *buffer, DWORD length)
{
    if (!buffer || length == 0)
        return;
    const int count = std::min<int>(text.size(), static_cast<int>(length) - 1);
    const int written = text.left(count).toWCharArray(buffer);
    // toWCharArray adds no terminator. Its return value is used rather than count, because a
    // surrogate pair becomes one wchar_t where that type has 32 bits.
    buffer[written] = 0;
}

// Calls function for every entry below path, depth first (for recursive pin changes).
template <typename Function>
void forEachBelow(const QString &path, Function function)
{
    // Hidden and system entries are asked for explicitly, since QDir would otherwise leave dot
    // files out and they would keep their old pin state.
    const QFileInfoList children = QDir(path).entryInfoList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo &child : children) {
        function(child.absoluteFilePath());
        // Linked directories are passed to the function but not entered; following them could
        // leave the tree or run in a circle.
        if (child.isDir() && !child.isSymLink())
            forEachBelow(child.absoluteFilePath(), function);
    }
}

// The map is sorted by start, so one pass finds the first gap. Example for size 6000: 0-4096 and
// 4096-6000 cover it, while 0-4096 and 5000-6000 fail, as 5000 lies beyond 4096. Overlaps do no
// harm, and a size of 0 is covered without any range.
bool rangesCover(const std::map<std::int64_t, std::int64_t> &ranges, std::int64_t size)
{
    std::int64_t reached = 0;
    for (const auto &range : ranges) {
        if (range.first > reached)
            return false;
        reached = std::max(reached, range.second);
    }
    return reached >= size;
}

// Key and connection must both match, so a key cannot be used through another connection. The
// result stays valid for the caller even if the request ends meanwhile.
std::shared_ptr<Transfer> findTransfer(CF_CONNECTION_KEY connection, std::int64_t key)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.transfers.find(key);
    if (it == s.transfers.end() || it->second->connection != connection)
        return nullptr;
    return it->second;
}

// Records a TRANSFER_DATA operation and checks it: S_OK when its bytes may go into the file (or, for a
// failure status, once the request is marked failed).
HRESULT acceptTransferData(Transfer &transfer, std::int64_t offset, std::int64_t length, NTSTATUS status)
{
    {
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        // Recorded ahead of the checks, so the report also shows operations that are refused
        // below.
        transfer.report.transfers.push_back({offset, length, status});
        if (status != STATUS_SUCCESS) {
            transfer.failed = true;
            return S_OK;
        }
        // After a failure or a cancellation the outcome is settled, and further data is turned
        // away before it reaches the file.
        if (transfer.failed || transfer.cancelled)
            return HRESULT_CLOUD_FILE_REQUEST_CANCELED;
    }
    // Data goes in whole blocks; only the piece that ends the file may be shorter.
    const bool aligned = offset % blockSize == 0 && (length % blockSize == 0 || offset + length == transfer.fileSize);
    // Example for a file of 10000 bytes: 0 with length 8192 passes, and so does 8192 with length
    // 1808, since it ends the file. 8192 with length 1000 is refused, being neither whole blocks
    // nor the end.
    if (offset < 0 || length <= 0 || offset + length > transfer.fileSize || !aligned)
        return HRESULT_CLOUD_FILE_INVALID_REQUEST;
    return S_OK;
}

void recordWritten(Transfer &transfer, std::int64_t offset, std::int64_t length)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A new offset starts with an end of 0. If the same offset is written twice, the longer range
    // counts: 4096 bytes and then 8192 bytes at 0 leave 0-8192.
    auto &end = transfer.written[offset];
    end = std::max(end, offset + length);
}

// The texts in info point into transfer, so transfer has to outlive info and must not be filled
// again while a callback may be reading them.
void fillCallbackInfo(CF_CALLBACK_INFO *info, const Connection &connection, Transfer &transfer, DWORD processId)
{
    // Clears the fields not set below; ProcessInfo in particular stays null when the process id is
    // 0.
    std::memset(info, 0, sizeof(*info));
    info->StructSize = sizeof(*info);
    info->ConnectionKey = connection.key;
    info->CallbackContext = connection.context;
    transfer.volume = std::wstring();
    transfer.normalizedPath = transfer.path.toStdWString();
    info->VolumeDosName = transfer.volume.c_str();
    info->VolumeGuidName = transfer.volume.c_str();
    info->NormalizedPath = transfer.normalizedPath.c_str();
    info->TransferKey.QuadPart = transfer.key;
    info->FileSize.QuadPart = transfer.fileSize;
    if (processId != 0) {
        transfer.applicationId = QStringLiteral("pid-%1").arg(processId).toStdWString();
        transfer.processInfo.StructSize = sizeof(CF_PROCESS_INFO);
        transfer.processInfo.ProcessId = processId;
        transfer.processInfo.ApplicationId = transfer.applicationId.c_str();
        transfer.processInfo.ImagePath = transfer.applicationId.c_str();
        transfer.processInfo.PackageName = transfer.volume.c_str();
        info->ProcessInfo = &transfer.processInfo;
    }
}

// Runs an open from start to end on the thread made for it. The result is judged as soon as the
// fetch-data callback returns, so the provider has to deliver its data and any failure before
// returning from it.
void runOpen(const QString &path, DWORD processId, const std::shared_ptr<Transfer> &transfer,
    const std::function<void(const CfStandInOpenReport &)> &completion)
{
    CfStandInOpenReport report;
    // The way out of each path, so completion is called once. The request is removed first and the
    // lock released, so completion may call this API and no longer finds the open in flight. The
    // report is a local: copy it to keep it.
    auto finish = [&](HRESULT result) {
        report.result = result;
        {
            State &s = state();
            std::lock_guard<std::mutex> lock(s.mutex);
            s.opens.erase(transfer->openId);
            s.transfers.erase(transfer->key);
        }
        if (completion)
            completion(report);
    };

    struct stat st;
    if (path.isEmpty() || !statPath(path, &st))
        return finish(HRESULT_FILE_NOT_FOUND);
    const auto placeholder = readPlaceholder(path);
    // Anything but a dehydrated placeholder file opens at once, with no callback and no need for a
    // connection.
    if (!placeholder || !placeholder->dehydrated || S_ISDIR(st.st_mode))
        return finish(S_OK);

    const QString root = syncRootOf(path);
    if (root.isEmpty())
        return finish(HRESULT_CLOUD_FILE_NOT_UNDER_SYNC_ROOT);
    const std::shared_ptr<Connection> connection = connectionForRoot(root);
    if (!connection)
        return finish(HRESULT_CLOUD_FILE_PROVIDER_NOT_RUNNING);
    // With this flag the connected process may not trigger hydration by opening its own dehydrated
    // files.
    if ((connection->flags & CF_CONNECT_FLAG_BLOCK_SELF_IMPLICIT_HYDRATION)
        && processId == static_cast<DWORD>(::getpid()))
        return finish(HRESULT_ACCESS_DENIED);
    const auto callback = connection->callbacks.find(CF_CALLBACK_TYPE_FETCH_DATA);
    if (callback == connection->callbacks.end() || !callback->second)
        return finish(HRESULT_CLOUD_FILE_PROVIDER_NOT_RUNNING);

    {
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        // From here on the open counts as in flight and can be cancelled. The file size is the
        // logical one, which a dehydrated file keeps.
        transfer->connection = connection->key;
        transfer->path = path;
        transfer->fileSize = st.st_size;
    }
    report.transferKey = transfer->key;
    report.fetchDataCalled = true;

    CF_CALLBACK_INFO info;
    fillCallbackInfo(&info, *connection, *transfer, processId);
    CF_CALLBACK_PARAMETERS parameters;
    std::memset(&parameters, 0, sizeof(parameters));
    parameters.ParamSize = sizeof(parameters);
    // The whole file is asked for in a single request.
    parameters.FetchData.RequiredFileOffset.QuadPart = 0;
    parameters.FetchData.RequiredLength.QuadPart = st.st_size;
    // The lock must not be held here: the provider answers with calls that take it.
    callback->second(&info, &parameters);

    bool complete = false;
    {
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        report.transfers = transfer->report.transfers;
        report.progress = transfer->report.progress;
        complete = !transfer->failed && !transfer->cancelled && rangesCover(transfer->written, transfer->fileSize);
    }
    if (!complete) {
        // A hydration that did not finish leaves nothing half-written behind.
        dropContent(path, st.st_size);
        // dropContent restores the date it finds, which by now may be that of a partial write. The
        // date from before the request has to be set again, or the file would look locally
        // changed.
        setModificationTime(path, st.st_mtime);
        return finish(transfer->cancelled ? HRESULT_CLOUD_FILE_REQUEST_CANCELED : HRESULT_CLOUD_FILE_UNSUCCESSFUL);
    }
    // Read again rather than reusing the earlier copy: the pin state or identity may have been
    // changed during the callback, and writing the old copy would undo that.
    auto hydrated = readPlaceholder(path);
    if (hydrated) {
        hydrated->dehydrated = false;
        writePlaceholder(path, *hydrated);
    }
    // Writing the content moved the date. With the old date back and the size unchanged, a file
    // that was in sync before stays in sync.
    setModificationTime(path, st.st_mtime);

    // Optional for the provider. It reuses info, whose texts are still held by the transfer.
    const auto openCompletion = connection->callbacks.find(CF_CALLBACK_TYPE_NOTIFY_FILE_OPEN_COMPLETION);
    if (openCompletion != connection->callbacks.end() && openCompletion->second) {
        std::memset(&parameters, 0, sizeof(parameters));
        parameters.ParamSize = sizeof(parameters);
        openCompletion->second(&info, &parameters);
    }
    finish(S_OK);
}

} // namespace

// ---- Sync roots ---------------------------------------------------------------------------------

HRESULT CfRegisterSyncRoot(PCWSTR syncRootPath, const CF_SYNC_REGISTRATION *registration,
    const CF_SYNC_POLICIES *policies, DWORD registerFlags)
{
    if (const HRESULT failure = injected("CfRegisterSyncRoot"))
        return failure;
    const QString root = cleanPath(syncRootPath);
    if (!registration || !policies || root.isEmpty())
        return E_INVALIDARG;
    if (!QFileInfo(root).isDir())
        return HRESULT_FILE_NOT_FOUND;
    // A second registration needs the update flag, which rewrites the stored object below.
    if (readAttribute(root, syncRootAttribute) && !(registerFlags & CF_REGISTER_FLAG_UPDATE))
        return HRESULT_FILE_EXISTS;
    // Finding the root again depends on the presence of this object; CfStandInIsSyncRoot also
    // reads the provider name from it.
    QJsonObject object;
    object.insert(QLatin1String("provider"), fromWide(registration->ProviderName));
    object.insert(QLatin1String("version"), fromWide(registration->ProviderVersion));
    object.insert(QLatin1String("hydration"), static_cast<int>(policies->Hydration.Primary));
    object.insert(QLatin1String("population"), static_cast<int>(policies->Population.Primary));
    object.insert(QLatin1String("inSync"), static_cast<qint64>(policies->InSync));
    if (!writeAttribute(root, syncRootAttribute, object))
        return HRESULT_ACCESS_DENIED;
    // The root itself is a placeholder directory: it has a pin state like everything below it.
    if (!readPlaceholder(root)) {
        // Done on first registration only, so an update keeps the root's pin state. No size or
        // date is remembered, because the in-sync check does not compare them for directories.
        Placeholder p;
        p.populated = true;
        p.inSync = CF_IN_SYNC_STATE_IN_SYNC;
        writePlaceholder(root, p);
    }
    return S_OK;
}

HRESULT CfUnregisterSyncRoot(PCWSTR syncRootPath)
{
    if (const HRESULT failure = injected("CfUnregisterSyncRoot"))
        return failure;
    const QString root = cleanPath(syncRootPath);
    if (root.isEmpty() || !readAttribute(root, syncRootAttribute))
        return HRESULT_CLOUD_FILE_NOT_UNDER_SYNC_ROOT;
    {
        // Also ends a connection that is still open. The placeholder attributes of the root and of
        // what lies below it are left as they are.
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        for (auto it = s.connections.begin(); it != s.connections.end();) {
            if (it->second->root == root)
                it = s.connections.erase(it);
            else
                ++it;
        }
    }
    return removeAttribute(root, syncRootAttribute) ? S_OK : HRESULT_ACCESS_DENIED;
}

HRESULT CfConnectSyncRoot(PCWSTR syncRootPath, const CF_CALLBACK_REGISTRATION *callbackTable, LPCVOID callbackContext,
    DWORD connectFlags, CF_CONNECTION_KEY *connectionKey)
{
    if (const HRESULT failure = injected("CfConnectSyncRoot"))
        return failure;
    const QString root = cleanPath(syncRootPath);
    if (!callbackTable || !connectionKey || root.isEmpty())
        return E_INVALIDARG;
    if (!readAttribute(root, syncRootAttribute))
        return HRESULT_CLOUD_FILE_NOT_UNDER_SYNC_ROOT;
    // One connection per root. The helper takes the lock itself, so it has to be called before the
    // lock below.
    if (connectionForRoot(root))
        return HRESULT_CLOUD_FILE_INVALID_REQUEST;
    auto connection = std::make_shared<Connection>();
    connection->root = root;
    connection->context = const_cast<void *>(callbackContext);
    connection->flags = connectFlags;
    // The table ends with an entry of type CF_CALLBACK_TYPE_NONE, without which the loop would run
    // past it. The entries are copied, so the table may go away after the call; if a type occurs
    // twice, the later entry wins.
    for (const CF_CALLBACK_REGISTRATION *entry = callbackTable; entry->Type != CF_CALLBACK_TYPE_NONE; ++entry)
        connection->callbacks[entry->Type] = entry->Callback;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Keys count up and are not given out again after a disconnect, so an old key does not reach a
    // newer connection.
    connection->key = s.nextConnectionKey++;
    s.connections[connection->key] = connection;
    *connectionKey = connection->key;
    return S_OK;
}

// Stops new requests but does not wait for running ones: an open that already holds the connection
// can still call its callbacks after this returns. A key that is unknown or already disconnected
// gives E_INVALIDARG.
HRESULT CfDisconnectSyncRoot(CF_CONNECTION_KEY connectionKey)
{
    if (const HRESULT failure = injected("CfDisconnectSyncRoot"))
        return failure;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.connections.erase(connectionKey) ? S_OK : E_INVALIDARG;
}

// ---- Handles and information --------------------------------------------------------------------

HRESULT CfOpenFileWithOplock(PCWSTR filePath, DWORD flags, HANDLE *protectedHandle)
{
    // Takes no lock on the file; the handle just names an existing file or directory. On failure
    // the output is left untouched. The caller frees the handle with CfCloseHandle.
    Q_UNUSED(flags)
    if (const HRESULT failure = injected("CfOpenFileWithOplock"))
        return failure;
    if (!protectedHandle)
        return E_INVALIDARG;
    const QString path = cleanPath(filePath);
    if (path.isEmpty() || !QFileInfo::exists(path))
        return HRESULT_FILE_NOT_FOUND;
    *protectedHandle = new Handle{path};
    return S_OK;
}

// Null and INVALID_HANDLE_VALUE are accepted and do nothing.
void CfCloseHandle(HANDLE fileHandle)
{
    delete toHandle(fileHandle);
}

HANDLE CreateFileW(PCWSTR fileName, DWORD desiredAccess, DWORD shareMode, void *securityAttributes,
    DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile)
{
    // Creates no file and does not hydrate one. Modes other than OPEN_EXISTING fail as "file not
    // found".
    Q_UNUSED(desiredAccess)
    Q_UNUSED(securityAttributes)
    Q_UNUSED(flagsAndAttributes)
    Q_UNUSED(templateFile)
    const QString path = cleanPath(fileName);
    if (creationDisposition != OPEN_EXISTING || path.isEmpty() || !QFileInfo::exists(path)) {
        lastError = 2; // file not found
        return INVALID_HANDLE_VALUE;
    }
    // A share mode of 0 asks for exclusive use, which a file held open by a program refuses.
    // Requests that share get through even then.
    if (shareMode == 0) {
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.heldOpen.count(path)) {
            lastError = 32; // sharing violation
            return INVALID_HANDLE_VALUE;
        }
    }
    return new Handle{path};
}

// False when there was nothing to close.
bool CloseHandle(HANDLE handle)
{
    Handle *h = toHandle(handle);
    delete h;
    return h != nullptr;
}

DWORD GetLastError()
{
    return lastError;
}

HRESULT CfGetPlaceholderInfo(HANDLE fileHandle, CF_PLACEHOLDER_INFO_CLASS infoClass, void *infoBuffer,
    DWORD infoBufferLength, DWORD *returnedLength)
{
    if (const HRESULT failure = injected("CfGetPlaceholderInfo"))
        return failure;
    const Handle *handle = toHandle(fileHandle);
    if (!handle)
        return E_HANDLE;
    if (infoClass != CF_PLACEHOLDER_INFO_BASIC || !infoBuffer)
        return E_INVALIDARG;
    const auto placeholder = readPlaceholder(handle->path);
    if (!placeholder)
        return HRESULT_NOT_A_CLOUD_FILE;
    // The structure ends in the identity bytes, so the length needed is the offset of that field
    // plus the size of the identity. A buffer that is too small gets nothing written, and
    // returnedLength is set on success only.
    const DWORD needed = static_cast<DWORD>(
        offsetof(CF_PLACEHOLDER_BASIC_INFO, FileIdentity) + placeholder->identity.size());
    if (needed > infoBufferLength)
        return HRESULT_MORE_DATA;
    struct stat st;
    struct stat rootSt;
    statPath(handle->path, &st);
    const QString root = syncRootOf(handle->path);
    const bool haveRoot = !root.isEmpty() && statPath(root, &rootSt);
    auto *info = static_cast<CF_PLACEHOLDER_BASIC_INFO *>(infoBuffer);
    info->PinState = placeholder->pin;
    // The state worked out against the disk, so a local change shows here although the stored mark
    // is still set.
    info->InSyncState = effectiveInSync(handle->path, *placeholder);
    // Inode numbers serve as file ids; the id of the sync root is 0 when the path lies under none.
    info->FileId.QuadPart = static_cast<std::int64_t>(st.st_ino);
    info->SyncRootFileId.QuadPart = haveRoot ? static_cast<std::int64_t>(rootSt.st_ino) : 0;
    info->FileIdentityLength = static_cast<std::uint32_t>(placeholder->identity.size());
    std::memcpy(info->FileIdentity, placeholder->identity.constData(),
        static_cast<size_t>(placeholder->identity.size()));
    if (returnedLength)
        *returnedLength = needed;
    return S_OK;
}

// Derives the attribute bits from the file type and the placeholder state. A failure gives
// INVALID_FILE_ATTRIBUTES and does not set the last error.
DWORD GetFileAttributesW(PCWSTR fileName)
{
    const QString path = cleanPath(fileName);
    struct stat st;
    if (path.isEmpty() || !statPath(path, &st))
        return INVALID_FILE_ATTRIBUTES;
    DWORD attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
    const auto placeholder = readPlaceholder(path);
    if (placeholder) {
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        // These bits tell callers that the content is not on the disk. Directories do not get
        // them.
        if (placeholder->dehydrated && !S_ISDIR(st.st_mode))
            attributes |= FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;
        if (placeholder->pin == CF_PIN_STATE_PINNED)
            attributes |= FILE_ATTRIBUTE_PINNED;
        else if (placeholder->pin == CF_PIN_STATE_UNPINNED)
            attributes |= FILE_ATTRIBUTE_UNPINNED;
    }
    // FILE_ATTRIBUTE_NORMAL stands alone by definition: a plain file with no other bit gets it,
    // while a pinned placeholder has the reparse point and pinned bits instead.
    return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

bool CfStandInFindData(PCWSTR path, WIN32_FIND_DATAW *findData)
{
    if (!findData)
        return false;
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    std::memset(findData, 0, sizeof(*findData));
    const QFileInfo info(cleanPath(path));
    findData->dwFileAttributes = attributes;
    // The logical size, so a dehydrated file shows its full length.
    findData->nFileSize = info.isDir() ? 0 : info.size();
    // The reparse tag is meaningful only together with the reparse point attribute, so it is set
    // just then.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        findData->dwReserved0 = IO_REPARSE_TAG_CLOUD;
    writeWide(info.fileName(), findData->cFileName, sizeof(findData->cFileName) / sizeof(wchar_t));
    return true;
}

bool CfStandInCurrentUserSid(wchar_t *buffer, DWORD bufferLength)
{
    {
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.sidAvailable)
            return false;
    }
    // The last part is the user id: user 1000 gets "S-1-5-21-0-0-0-1000".
    writeWide(QStringLiteral("S-1-5-21-0-0-0-%1").arg(::getuid()), buffer, bufferLength);
    return true;
}

bool CfStandInSystemMessage(HRESULT result, wchar_t *buffer, DWORD bufferLength)
{
    static const std::map<HRESULT, const char *> messages = {
        {S_OK, "The operation completed successfully."},
        {E_INVALIDARG, "The parameter is incorrect."},
        {E_HANDLE, "The handle is invalid."},
        {E_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
        {HRESULT_FILE_NOT_FOUND, "The system cannot find the file specified."},
        {HRESULT_ACCESS_DENIED, "Access is denied."},
        {HRESULT_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process."},
        {HRESULT_FILE_EXISTS, "The file exists."},
        {HRESULT_MORE_DATA, "More data is available."},
        {HRESULT_CLOUD_FILE_PROVIDER_NOT_RUNNING, "The cloud file provider is not running."},
        {HRESULT_CLOUD_FILE_NOT_IN_SYNC, "The file is not in sync with the cloud."},
        {HRESULT_NOT_A_CLOUD_FILE, "The file is not a cloud file."},
        {HRESULT_CLOUD_FILE_UNSUCCESSFUL, "The cloud operation was unsuccessful."},
        {HRESULT_CLOUD_FILE_NOT_UNDER_SYNC_ROOT, "The operation is only supported on files under a cloud sync root."},
        {HRESULT_CLOUD_FILE_INVALID_REQUEST, "The cloud operation is invalid."},
        {HRESULT_CLOUD_FILE_REQUEST_CANCELED, "The cloud operation was canceled."},
        {HRESULT_CLOUD_FILE_PINNED, "The operation cannot be performed on cloud files that are pinned."},
    };
    const auto it = messages.find(result);
    // A result without a text returns false and leaves the buffer untouched, so the caller has to
    // provide its own wording.
    if (it == messages.end())
        return false;
    writeWide(QString::fromLatin1(it->second), buffer, bufferLength);
    return true;
}

// ---- Placeholders -------------------------------------------------------------------------------

HRESULT CfCreatePlaceholders(PCWSTR baseDirectoryPath, CF_PLACEHOLDER_CREATE_INFO *placeholderArray,
    DWORD placeholderCount, DWORD createFlags, DWORD *entriesProcessed)
{
    // Entries are handled independently: a failure does not stop the later ones. Example: of three
    // entries the second already exists; the first and third are created, entriesProcessed is 2,
    // the second's Result is HRESULT_FILE_EXISTS, and the call returns that too.
    Q_UNUSED(createFlags)
    if (entriesProcessed)
        *entriesProcessed = 0;
    if (const HRESULT failure = injected("CfCreatePlaceholders"))
        return failure;
    const QString base = cleanPath(baseDirectoryPath);
    if (base.isEmpty() || !QFileInfo(base).isDir())
        return HRESULT_FILE_NOT_FOUND;
    if (syncRootOf(base).isEmpty())
        return HRESULT_CLOUD_FILE_NOT_UNDER_SYNC_ROOT;
    if (placeholderCount > 0 && !placeholderArray)
        return E_INVALIDARG;

    HRESULT overall = S_OK;
    for (DWORD i = 0; i < placeholderCount; ++i) {
        CF_PLACEHOLDER_CREATE_INFO &info = placeholderArray[i];
        const QString name = fromWide(info.RelativeFileName);
        const QString path = base + QLatin1Char('/') + name;
        const QByteArray local = QFile::encodeName(path);
        const bool isDirectory = info.FsMetadata.BasicInfo.FileAttributes & FILE_ATTRIBUTE_DIRECTORY;
        HRESULT result = S_OK;
        // The name has to be a single path component; an entry in a subdirectory needs a call with
        // that directory as base.
        if (name.isEmpty() || name.contains(QLatin1Char('/'))) {
            result = E_INVALIDARG;
        } else if (QFileInfo::exists(path)) {
            result = HRESULT_FILE_EXISTS;
        } else if (isDirectory) {
            if (::mkdir(local.constData(), 0777) != 0)
                result = HRESULT_ACCESS_DENIED;
        } else {
            // O_EXCL refuses a file that appears after the check above. ftruncate gives the new
            // file its logical size without writing data, which is the dehydrated form.
            const int fd = ::open(local.constData(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            if (fd < 0 || ::ftruncate(fd, info.FsMetadata.FileSize.QuadPart) != 0)
                result = HRESULT_ACCESS_DENIED;
            if (fd >= 0)
                ::close(fd);
        }
        if (result == S_OK) {
            // Has to precede rememberSynced, which reads the date back from the disk. A time of 0
            // leaves the date of creation.
            if (info.FsMetadata.BasicInfo.LastWriteTime.QuadPart > 0)
                setModificationTime(path, filetimeToUnix(info.FsMetadata.BasicInfo.LastWriteTime));
            Placeholder p;
            p.identity = QByteArray(static_cast<const char *>(info.FileIdentity),
                static_cast<int>(info.FileIdentityLength));
            // New files start without content. A directory has none to miss; what can be open for
            // it is whether its entries are known, which populated records.
            p.dehydrated = !isDirectory;
            p.populated = isDirectory && (info.Flags & CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION);
            if (info.Flags & CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC) {
                p.inSync = CF_IN_SYNC_STATE_IN_SYNC;
                rememberSynced(path, &p);
            }
            if (!writePlaceholder(path, p))
                result = HRESULT_ACCESS_DENIED;
        }
        info.Result = result;
        if (result == S_OK) {
            if (entriesProcessed)
                ++*entriesProcessed;
        } else if (overall == S_OK) {
            // Keeps the first failure as the result of the whole call.
            overall = result;
        }
    }
    return overall;
}

HRESULT CfConvertToPlaceholder(HANDLE fileHandle, LPCVOID fileIdentity, DWORD fileIdentityLength, DWORD convertFlags,
    USN *convertUsn, void *overlapped)
{
    Q_UNUSED(convertUsn)
    Q_UNUSED(overlapped)
    if (const HRESULT failure = injected("CfConvertToPlaceholder"))
        return failure;
    const Handle *handle = toHandle(fileHandle);
    if (!handle)
        return E_HANDLE;
    if (syncRootOf(handle->path).isEmpty())
        return HRESULT_CLOUD_FILE_NOT_UNDER_SYNC_ROOT;
    // A file that already is a placeholder is refused; CfUpdatePlaceholder changes those.
    if (readPlaceholder(handle->path))
        return HRESULT_CLOUD_FILE_INVALID_REQUEST;
    struct stat st;
    if (!statPath(handle->path, &st))
        return HRESULT_FILE_NOT_FOUND;
    Placeholder p;
    if (fileIdentity && fileIdentityLength > 0)
        p.identity = QByteArray(static_cast<const char *>(fileIdentity), static_cast<int>(fileIdentityLength));
    // A directory that was there before the conversion counts as having its entries already.
    p.populated = S_ISDIR(st.st_mode);
    // For a directory the dehydrate flag is ignored without an error. For a file the content is
    // dropped, while size and date stay as they were.
    if ((convertFlags & CF_CONVERT_FLAG_DEHYDRATE) && !S_ISDIR(st.st_mode)) {
        if (!dropContent(handle->path, st.st_size))
            return HRESULT_ACCESS_DENIED;
        p.dehydrated = true;
    }
    if (convertFlags & CF_CONVERT_FLAG_MARK_IN_SYNC) {
        p.inSync = CF_IN_SYNC_STATE_IN_SYNC;
        rememberSynced(handle->path, &p);
    }
    return writePlaceholder(handle->path, p) ? S_OK : HRESULT_ACCESS_DENIED;
}

HRESULT CfUpdatePlaceholder(HANDLE fileHandle, const CF_FS_METADATA *fsMetadata, LPCVOID fileIdentity,
    DWORD fileIdentityLength, const CF_FILE_RANGE *dehydrateRangeArray, DWORD dehydrateRangeCount, DWORD updateFlags,
    USN *updateUsn, void *overlapped)
{
    Q_UNUSED(updateUsn)
    Q_UNUSED(overlapped)
    if (const HRESULT failure = injected("CfUpdatePlaceholder"))
        return failure;
    const Handle *handle = toHandle(fileHandle);
    if (!handle)
        return E_HANDLE;
    auto p = readPlaceholder(handle->path);
    if (!p)
        return HRESULT_NOT_A_CLOUD_FILE;
    struct stat st;
    if (!statPath(handle->path, &st))
        return HRESULT_FILE_NOT_FOUND;
    const bool isDirectory = S_ISDIR(st.st_mode);
    // The ranges only have to be present: whatever they contain, the whole file is dehydrated.
    const bool dehydrate = (updateFlags & CF_UPDATE_FLAG_DEHYDRATE) && dehydrateRangeCount > 0 && dehydrateRangeArray;
    // A pinned file has to keep its content, so dehydrating it is refused, and so is dehydrating a
    // directory. Both are checked before anything is changed.
    if (dehydrate && (isDirectory || p->pin == CF_PIN_STATE_PINNED))
        return isDirectory ? HRESULT_CLOUD_FILE_INVALID_REQUEST : HRESULT_CLOUD_FILE_PINNED;

    // A new size from the metadata applies only when the file has no content or is about to lose
    // it. Example: a dehydrated file of 100 bytes told 250 becomes a hole of 250, while a hydrated
    // one keeps its 100 bytes, since resizing would damage real content.
    std::int64_t size = st.st_size;
    if (fsMetadata && !isDirectory && (p->dehydrated || dehydrate))
        size = fsMetadata->FileSize.QuadPart;
    if (dehydrate || (p->dehydrated && size != st.st_size)) {
        if (!dropContent(handle->path, size))
            return HRESULT_ACCESS_DENIED;
        p->dehydrated = true;
    }
    // Has to follow dropContent, which puts the old date back, and precede rememberSynced, which
    // reads the new one.
    if (fsMetadata && fsMetadata->BasicInfo.LastWriteTime.QuadPart > 0)
        setModificationTime(handle->path, filetimeToUnix(fsMetadata->BasicInfo.LastWriteTime));
    // A null or empty identity keeps the stored one.
    if (fileIdentity && fileIdentityLength > 0)
        p->identity = QByteArray(static_cast<const char *>(fileIdentity), static_cast<int>(fileIdentityLength));
    // Without this flag the remembered size and date stay as they were, so a file whose size or
    // date was changed above is reported as not in sync.
    if (updateFlags & CF_UPDATE_FLAG_MARK_IN_SYNC) {
        p->inSync = CF_IN_SYNC_STATE_IN_SYNC;
        rememberSynced(handle->path, &*p);
    }
    return writePlaceholder(handle->path, *p) ? S_OK : HRESULT_ACCESS_DENIED;
}

HRESULT CfSetPinState(HANDLE fileHandle, CF_PIN_STATE pinState, DWORD pinFlags, void *overlapped)
{
    // Changes the stored pin state alone; no content is fetched or dropped here.
    Q_UNUSED(overlapped)
    if (const HRESULT failure = injected("CfSetPinState"))
        return failure;
    const Handle *handle = toHandle(fileHandle);
    if (!handle)
        return E_HANDLE;
    if (pinState > CF_PIN_STATE_INHERIT)
        return E_INVALIDARG;
    // False for anything that is not a placeholder. The recursive pass ignores that result, so
    // ordinary files inside the tree are skipped and do not make the call fail.
    auto setOne = [pinState](const QString &path) {
        auto p = readPlaceholder(path);
        if (!p)
            return false;
        p->pin = pinState;
        return writePlaceholder(path, *p);
    };
    // With CF_SET_PIN_FLAG_RECURSE_ONLY the entry itself keeps its state and need not be a
    // placeholder.
    if (!(pinFlags & CF_SET_PIN_FLAG_RECURSE_ONLY)) {
        if (!readPlaceholder(handle->path))
            return HRESULT_NOT_A_CLOUD_FILE;
        if (!setOne(handle->path))
            return HRESULT_ACCESS_DENIED;
    }
    if (pinFlags & (CF_SET_PIN_FLAG_RECURSE | CF_SET_PIN_FLAG_RECURSE_ONLY))
        forEachBelow(handle->path, [&](const QString &path) { setOne(path); });
    return S_OK;
}

// ---- Transfers ----------------------------------------------------------------------------------

HRESULT CfExecute(const CF_OPERATION_INFO *opInfo, CF_OPERATION_PARAMETERS *opParams)
{
    if (const HRESULT failure = injected("CfExecute"))
        return failure;
    if (!opInfo || !opParams)
        return E_INVALIDARG;
    // The request is found while it runs; once the open or listing has ended, its key is refused.
    const std::shared_ptr<Transfer> transfer = findTransfer(opInfo->ConnectionKey, opInfo->TransferKey.QuadPart);
    if (!transfer)
        return HRESULT_CLOUD_FILE_INVALID_REQUEST;

    if (opInfo->Type == CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS) {
        // The kind of operation has to fit the kind of request: a listing cannot be answered with
        // data, nor a hydration with entries.
        if (!transfer->placeholders)
            return HRESULT_CLOUD_FILE_INVALID_REQUEST;
        const auto &params = opParams->TransferPlaceholders;
        {
            State &s = state();
            std::lock_guard<std::mutex> lock(s.mutex);
            transfer->answered = true;
            transfer->answer = params.CompletionStatus;
        }
        // The entries passed in are not created here; only the provider's status counts.
        opParams->TransferPlaceholders.EntriesProcessed = 0;
        // With this flag the provider declares the directory complete, which is stored with it.
        // Without the flag, or on a failure status, the directory is left as it was.
        if (params.CompletionStatus == STATUS_SUCCESS
            && (params.Flags & CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION)) {
            if (auto p = readPlaceholder(transfer->path)) {
                p->populated = true;
                writePlaceholder(transfer->path, *p);
            }
        }
        return S_OK;
    }
    if (opInfo->Type != CF_OPERATION_TYPE_TRANSFER_DATA || transfer->placeholders)
        return HRESULT_CLOUD_FILE_INVALID_REQUEST;

    const auto &params = opParams->TransferData;
    const std::int64_t offset = params.Offset.QuadPart;
    const std::int64_t length = params.Length.QuadPart;
    if (const HRESULT refused = acceptTransferData(*transfer, offset, length, params.CompletionStatus))
        return refused;
    // A failure status carries no bytes. Marking the request failed was the whole operation, and
    // as such it succeeded.
    if (params.CompletionStatus != STATUS_SUCCESS)
        return S_OK;
    if (!params.Buffer)
        return HRESULT_CLOUD_FILE_INVALID_REQUEST;
    // Opened without O_TRUNC: other ranges may already be written, and the logical size has to
    // stay.
    const int fd = ::open(QFile::encodeName(transfer->path).constData(), O_WRONLY);
    if (fd < 0)
        return HRESULT_ACCESS_DENIED;
    const char *data = static_cast<const char *>(params.Buffer);
    std::int64_t done = 0;
    while (done < length) {
        // Pieces of 64 KiB: one large write makes the kernel compact memory for a page-cache folio as large.
        const ssize_t n = ::pwrite(fd, data + done,
            static_cast<size_t>(std::min<std::int64_t>(length - done, 64 * 1024)), offset + done);
        // A short write just advances by what was stored; an error or no progress ends the loop.
        // Example: 163840 bytes go out as 65536, 65536 and 32768.
        if (n <= 0)
            break;
        done += n;
    }
    ::close(fd);
    // An incomplete piece is not recorded, so the open sees a gap there unless the provider sends
    // the piece again.
    if (done != length)
        return HRESULT_ACCESS_DENIED;
    recordWritten(*transfer, offset, length);
    return S_OK;
}

HRESULT CfStandInOpenTransferFile(CF_CONNECTION_KEY connectionKey, LARGE_INTEGER transferKey, int *fd)
{
    // Lets the provider write into the file itself instead of passing buffers to CfExecute. Ranges
    // written this way must be reported with CfStandInTransferWritten, or the open counts them as
    // missing and drops them. The caller closes the descriptor.
    if (!fd)
        return E_INVALIDARG;
    *fd = -1;
    if (const HRESULT failure = injected("CfStandInOpenTransferFile"))
        return failure;
    const std::shared_ptr<Transfer> transfer = findTransfer(connectionKey, transferKey.QuadPart);
    if (!transfer || transfer->placeholders)
        return HRESULT_CLOUD_FILE_INVALID_REQUEST;
    QString path;
    {
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (transfer->failed || transfer->cancelled)
            return HRESULT_CLOUD_FILE_REQUEST_CANCELED;
        path = transfer->path;
    }
    // O_CLOEXEC keeps the descriptor out of programs the process starts.
    const int opened = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
    if (opened < 0)
        return HRESULT_ACCESS_DENIED;
    *fd = opened;
    return S_OK;
}

HRESULT CfStandInTransferWritten(CF_CONNECTION_KEY connectionKey, LARGE_INTEGER transferKey, LARGE_INTEGER offset,
    LARGE_INTEGER length)
{
    // Bookkeeping only, so the bytes have to be in the file before the call. The range follows the
    // same block rules as in CfExecute. This call reports success alone; a failure goes through
    // CfExecute with a failure status.
    if (const HRESULT failure = injected("CfStandInTransferWritten"))
        return failure;
    const std::shared_ptr<Transfer> transfer = findTransfer(connectionKey, transferKey.QuadPart);
    if (!transfer || transfer->placeholders)
        return HRESULT_CLOUD_FILE_INVALID_REQUEST;
    if (const HRESULT refused = acceptTransferData(*transfer, offset.QuadPart, length.QuadPart, STATUS_SUCCESS))
        return refused;
    recordWritten(*transfer, offset.QuadPart, length.QuadPart);
    return S_OK;
}

HRESULT CfReportProviderProgress(CF_CONNECTION_KEY connectionKey, LARGE_INTEGER transferKey,
    LARGE_INTEGER providerProgressTotal, LARGE_INTEGER providerProgressCompleted)
{
    if (const HRESULT failure = injected("CfReportProviderProgress"))
        return failure;
    const std::shared_ptr<Transfer> transfer = findTransfer(connectionKey, transferKey.QuadPart);
    if (!transfer)
        return HRESULT_CLOUD_FILE_INVALID_REQUEST;
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only noted for the report: progress has no influence on whether the open succeeds.
    transfer->report.progress.push_back({providerProgressTotal.QuadPart, providerProgressCompleted.QuadPart});
    return S_OK;
}

// ---- Simulated programs -------------------------------------------------------------------------

CfStandInOpenId CfStandInBeginOpenForRead(PCWSTR path, DWORD processId,
    std::function<void(const CfStandInOpenReport &)> completion)
{
    // Registered before the thread starts, because the thread removes the entries again when it
    // ends. A quick open may be over before this function returns, and its id is then no longer
    // known.
    auto transfer = std::make_shared<Transfer>();
    const QString cleaned = cleanPath(path);
    {
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        transfer->key = s.nextTransferKey++;
        transfer->openId = s.nextOpenId++;
        s.transfers[transfer->key] = transfer;
        s.opens[transfer->openId] = transfer;
    }
    // The thread is detached and nobody waits for it, so it owns copies of all it uses. completion
    // runs on that thread, and whatever it refers to has to live until then.
    std::thread([cleaned, processId, transfer, completion = std::move(completion)] {
        runOpen(cleaned, processId, transfer, completion);
    }).detach();
    return transfer->openId;
}

CfStandInOpenReport CfStandInOpenForRead(PCWSTR path, DWORD processId)
{
    // Blocks until the open has ended. Do not call it on a thread that the provider's callback
    // waits for, such as one whose event loop does the download: neither side could go on.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    CfStandInOpenReport result;
    CfStandInBeginOpenForRead(path, processId, [&](const CfStandInOpenReport &report) {
        std::lock_guard<std::mutex> lock(mutex);
        result = report;
        finished = true;
        // Notified with the lock held: the waiter cannot return, and so destroy these locals,
        // before the callback is done with them.
        done.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    // The open may have finished before the wait starts; the flag catches that.
    done.wait(lock, [&] { return finished; });
    return result;
}

bool CfStandInCancelOpen(CfStandInOpenId id)
{
    std::shared_ptr<Transfer> transfer;
    std::shared_ptr<Connection> connection;
    {
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        const auto it = s.opens.find(id);
        // False when the open is unknown, has ended, or has not reached the provider; there is
        // nothing to cancel then.
        if (it == s.opens.end() || it->second->connection == 0)
            return false;
        transfer = it->second;
        const auto c = s.connections.find(transfer->connection);
        if (c != s.connections.end())
            connection = c->second;
        // Takes effect at once: from here on data is refused and the open will fail, whether or
        // not the provider reacts to the callback.
        transfer->cancelled = true;
    }
    if (!connection)
        return true;
    const auto callback = connection->callbacks.find(CF_CALLBACK_TYPE_CANCEL_FETCH_DATA);
    if (callback == connection->callbacks.end() || !callback->second)
        return true;
    const DWORD processId = transfer->processInfo.ProcessId;
    // Runs on its own thread, so the canceller does not wait for the provider. The shared pointers
    // captured keep request and connection alive until the callback is done.
    std::thread([transfer, connection, processId, cb = callback->second] {
        // The cancel request carries the same path and keys as the request it cancels, but its own
        // copies of the texts.
        Transfer copy;
        // Filling the callback info from the original would replace texts that the fetch-data
        // callback may still be reading.
        copy.key = transfer->key;
        copy.path = transfer->path;
        copy.fileSize = transfer->fileSize;
        CF_CALLBACK_INFO info;
        fillCallbackInfo(&info, *connection, copy, processId);
        CF_CALLBACK_PARAMETERS parameters;
        std::memset(&parameters, 0, sizeof(parameters));
        parameters.ParamSize = sizeof(parameters);
        parameters.Cancel.FileOffset.QuadPart = 0;
        parameters.Cancel.Length.QuadPart = copy.fileSize;
        cb(&info, &parameters);
    }).detach();
    return true;
}

HRESULT CfStandInListDirectory(PCWSTR directory, DWORD processId, NTSTATUS *answer)
{
    // The value that remains when the provider is not asked or does not answer.
    if (answer)
        *answer = STATUS_UNSUCCESSFUL;
    const QString path = cleanPath(directory);
    if (path.isEmpty() || !QFileInfo(path).isDir())
        return HRESULT_FILE_NOT_FOUND;
    const QString root = syncRootOf(path);
    if (root.isEmpty())
        return HRESULT_CLOUD_FILE_NOT_UNDER_SYNC_ROOT;
    const std::shared_ptr<Connection> connection = connectionForRoot(root);
    if (!connection)
        return HRESULT_CLOUD_FILE_PROVIDER_NOT_RUNNING;
    // The stored populated flag is not consulted, so the provider is asked each time a directory
    // is listed.
    const auto callback = connection->callbacks.find(CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS);
    if (callback == connection->callbacks.end() || !callback->second)
        return HRESULT_CLOUD_FILE_PROVIDER_NOT_RUNNING;

    auto transfer = std::make_shared<Transfer>();
    // Marks the request as a listing, which keeps it out of the in-flight count and refuses data
    // operations on it.
    transfer->placeholders = true;
    transfer->connection = connection->key;
    transfer->path = path;
    {
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        transfer->key = s.nextTransferKey++;
        s.transfers[transfer->key] = transfer;
    }
    // The callback runs on a thread other than the caller's, as the provider would see it.
    // Capturing by reference works because the thread is joined before the locals go away.
    std::thread worker([&] {
        CF_CALLBACK_INFO info;
        fillCallbackInfo(&info, *connection, *transfer, processId);
        CF_CALLBACK_PARAMETERS parameters;
        std::memset(&parameters, 0, sizeof(parameters));
        parameters.ParamSize = sizeof(parameters);
        transfer->pattern = std::wstring(L"*");
        parameters.FetchPlaceholders.Pattern = transfer->pattern.c_str();
        callback->second(&info, &parameters);
    });
    worker.join();
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.transfers.erase(transfer->key);
    // The provider has to answer through CfExecute before its callback returns. No answer is a
    // failure, and so is an answer with any status but success.
    if (!transfer->answered)
        return HRESULT_CLOUD_FILE_UNSUCCESSFUL;
    if (answer)
        *answer = transfer->answer;
    return transfer->answer == STATUS_SUCCESS ? S_OK : HRESULT_CLOUD_FILE_UNSUCCESSFUL;
}

// ---- Inspection and faults ----------------------------------------------------------------------

bool CfStandInGetState(PCWSTR path, CfStandInPlaceholderState *result)
{
    // On false the result is left untouched. An ordinary file succeeds too, with isPlaceholder not
    // set.
    const QString cleaned = cleanPath(path);
    struct stat st;
    if (!result || cleaned.isEmpty() || !statPath(cleaned, &st))
        return false;
    *result = CfStandInPlaceholderState();
    result->isDirectory = S_ISDIR(st.st_mode);
    result->logicalSize = st.st_size;
    // Counts real data, which tells a dehydrated file (0) from one that has content, although both
    // show the same logical size.
    result->allocatedSize = dataBytes(cleaned, st.st_size);
    if (const auto p = readPlaceholder(cleaned)) {
        result->isPlaceholder = true;
        result->dehydrated = p->dehydrated;
        result->pinState = p->pin;
        result->inSyncState = effectiveInSync(cleaned, *p);
        result->identity = p->identity.toStdString();
    }
    return true;
}

bool CfStandInIsSyncRoot(PCWSTR path, std::wstring *providerName)
{
    // True for the registered directory itself, not for paths below it; syncRootOf searches
    // upwards instead.
    const auto object = readAttribute(cleanPath(path), syncRootAttribute);
    if (object && providerName)
        *providerName = object->value(QLatin1String("provider")).toString().toStdWString();
    return object.has_value();
}

bool CfStandInIsConnected(PCWSTR syncRootPath)
{
    return connectionForRoot(cleanPath(syncRootPath)) != nullptr;
}

int CfStandInTransfersInFlight()
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    int count = 0;
    for (const auto &entry : s.transfers) {
        // Counts hydrations that have reached a connection and have not ended. Listings and opens
        // that need no provider are left out.
        if (!entry.second->placeholders && entry.second->connection != 0)
            ++count;
    }
    return count;
}

// The name has to match the one the function passes to injected. The failure applies to each later
// call until S_OK is set for that name or the faults are reset.
void CfStandInSetFailure(const char *functionName, HRESULT result)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (result == S_OK)
        s.failures.erase(functionName);
    else
        s.failures[functionName] = result;
}

void CfStandInSetHeldOpen(PCWSTR path, bool held)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The path is cleaned the same way as in CreateFileW, so both find the same entry. The file
    // need not exist.
    if (held)
        s.heldOpen.insert(cleanPath(path));
    else
        s.heldOpen.erase(cleanPath(path));
}

void CfStandInSetSidAvailable(bool available)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sidAvailable = available;
}

// Clears the faults alone: connections, running requests and the state kept with the files stay.
void CfStandInResetFaults()
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failures.clear();
    s.heldOpen.clear();
    s.sidAvailable = true;
}
