/*
 * Connects sync folders to the Windows Cloud Files API: registers and connects sync roots, answers
 * the platform's callbacks, and creates, converts, updates and dehydrates placeholders.
 * connectSyncRoot() gives the platform the callback table and a CallbackHandler, which callbacks
 * get back as CallbackContext. A fetch-data callback blocks its own thread in an event loop while
 * the handler, reached by queued calls, works on another. The placeholder functions open a handle
 * for each platform call and report failure as text in a Result or as an empty value.
 */
#include "cfapiwrapper.h"

#include "cfapi.h"
#include "cfstandin.h"
#include "cfapishellextensions.h"
#include "config/theme.h"
#include "filesystem.h"
#include "hydrationjob.h"
#include "utility.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QPointer>

#include <cstring>

#include <unistd.h>

namespace {

using Kiv::CfApiWrapper::CallbackHandler;

// The function-local static is built on first use and shared by later calls. QtInfoMsg keeps the
// qCDebug lines off unless logging rules turn them on.
const QLoggingCategory &lcCfApiWrapper()
{
    static const QLoggingCategory category("corvane.sync.vfs.cfapi.wrapper", QtInfoMsg);
    return category;
}

// Parent key of the entries whose names syncRootId() builds.
const QString syncRootManagerKey = QStringLiteral(
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager");

// Callers keep the result in a local variable, because the pointer from c_str() is valid only
// while that string lives.
std::wstring toWide(const QString &text)
{
    return text.toStdWString();
}

QString invalidModtimeText(const QString &path, qint64 modtime)
{
    return QStringLiteral("Could not update metadata due to invalid modification time for %1: %2")
        .arg(path)
        .arg(modtime);
}

// Puts one time on all four stamps, so a placeholder shows the item's modification time as its
// creation and access time too. Attributes and size are left to the callers, which clear the
// structure first.
void fillTimes(CF_FS_METADATA *metadata, qint64 modtime)
{
    LARGE_INTEGER time;
    Kiv::Utility::UnixTimeToLargeIntegerFiletime(modtime, &time);
    metadata->BasicInfo.CreationTime = time;
    metadata->BasicInfo.LastAccessTime = time;
    metadata->BasicInfo.LastWriteTime = time;
    metadata->BasicInfo.ChangeTime = time;
}

// Release function for handles from CfOpenFileWithOplock, which CloseHandle must not close.
// handleForPath() pairs each handle with the function that fits it.
void cfCloseHandleRelease(void *handle)
{
    CfCloseHandle(handle);
}

void closeHandleRelease(void *handle)
{
    CloseHandle(handle);
}

// ---- Callbacks ----------------------------------------------------------------------------------

QString callbackPath(const CF_CALLBACK_INFO *info)
{
    // The volume part is a drive such as "C:" and the normalized path starts at the volume's root,
    // so the plain sum is already an absolute path.
    return QString::fromWCharArray(info->VolumeDosName) + QString::fromWCharArray(info->NormalizedPath);
}

// Sends the answer to a fetch-data request; the two keys tell the platform which transfer it
// belongs to. sendTransferError() uses it with a failure status and no buffer. Errors of the
// platform calls are only logged, as nothing is returned to the caller.
void cfApiSendTransferInfo(CF_CONNECTION_KEY connectionKey, LARGE_INTEGER transferKey, NTSTATUS status,
    const void *buffer, qint64 offset, qint64 length, qint64 totalLength)
{
    CF_OPERATION_INFO opInfo;
    // Cleared first, so that fields not set here reach the platform as zero. StructSize tells it
    // which layout it was given.
    std::memset(&opInfo, 0, sizeof(opInfo));
    opInfo.StructSize = sizeof(opInfo);
    opInfo.Type = CF_OPERATION_TYPE_TRANSFER_DATA;
    opInfo.ConnectionKey = connectionKey;
    opInfo.TransferKey = transferKey;

    CF_OPERATION_PARAMETERS opParams;
    std::memset(&opParams, 0, sizeof(opParams));
    opParams.ParamSize = sizeof(opParams);
    opParams.TransferData.Flags = CF_OPERATION_TRANSFER_DATA_FLAG_NONE;
    opParams.TransferData.CompletionStatus = status;
    opParams.TransferData.Buffer = buffer;
    opParams.TransferData.Offset.QuadPart = offset;
    opParams.TransferData.Length.QuadPart = length;

    const HRESULT result = CfExecute(&opInfo, &opParams);
    if (result != S_OK) {
        qCCritical(lcCfApiWrapper) << "Couldn't send transfer info" << QString::number(transferKey.QuadPart, 16) << ":"
                                   << result << Kiv::CfApiWrapper::comErrorText(result);
    }
    // No progress is reported when the range reaches the end of the file: offset 60 and length 40
    // of a 100-byte file make 100, and the report is skipped.
    if (offset + length != totalLength) {
        LARGE_INTEGER total;
        total.QuadPart = totalLength;
        LARGE_INTEGER completed;
        completed.QuadPart = offset;
        const HRESULT progress = CfReportProviderProgress(connectionKey, transferKey, total, completed);
        if (progress != S_OK) {
            qCCritical(lcCfApiWrapper) << "Couldn't report provider progress"
                                       << QString::number(transferKey.QuadPart, 16) << ":" << progress
                                       << Kiv::CfApiWrapper::comErrorText(progress);
        }
    }
}

// Answers a fetch-placeholders request with no entries at all. With a success status, the flag
// tells the platform that the directory is complete as it stands, so it need not ask for the
// listing again.
void cfApiSendPlaceholdersTransferInfo(CF_CONNECTION_KEY connectionKey, LARGE_INTEGER transferKey, NTSTATUS status)
{
    CF_OPERATION_INFO opInfo;
    std::memset(&opInfo, 0, sizeof(opInfo));
    opInfo.StructSize = sizeof(opInfo);
    opInfo.Type = CF_OPERATION_TYPE_TRANSFER_PLACEHOLDERS;
    opInfo.ConnectionKey = connectionKey;
    opInfo.TransferKey = transferKey;

    CF_OPERATION_PARAMETERS opParams;
    std::memset(&opParams, 0, sizeof(opParams));
    opParams.ParamSize = sizeof(opParams);
    opParams.TransferPlaceholders.Flags = CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION;
    opParams.TransferPlaceholders.CompletionStatus = status;
    opParams.TransferPlaceholders.PlaceholderTotalCount.QuadPart = 0;
    opParams.TransferPlaceholders.PlaceholderArray = nullptr;
    opParams.TransferPlaceholders.PlaceholderCount = 0;
    opParams.TransferPlaceholders.EntriesProcessed = 0;

    const HRESULT result = CfExecute(&opInfo, &opParams);
    if (result != S_OK) {
        qCCritical(lcCfApiWrapper) << "Couldn't send transfer info" << QString::number(transferKey.QuadPart, 16) << ":"
                                   << result << Kiv::CfApiWrapper::comErrorText(result);
    }
    // EntriesProcessed is an output of CfExecute, so it is read only after the call.
    qCInfo(lcCfApiWrapper) << "number of processes entries:" << opParams.TransferPlaceholders.EntriesProcessed;
}

// Without process information nothing is logged; the callbacks that depend on it test for it
// themselves and refuse the request.
void logProcessInfo(const CF_CALLBACK_INFO *info, const char *processIdText, const char *applicationIdText)
{
    if (!info->ProcessInfo)
        return;
    qCInfo(lcCfApiWrapper) << processIdText << info->ProcessInfo->ProcessId;
    qCInfo(lcCfApiWrapper) << applicationIdText << QString::fromWCharArray(info->ProcessInfo->ApplicationId);
}

// One fetch-data request, on the platform's callback thread. The plug-in's job writes the content
// straight into the placeholder through a descriptor of the request (the bytes never pass this
// thread or the plug-in's); here the request is handed to the job, its progress is reported, and
// once it succeeded the written range is reported to the platform, which then counts the file as
// hydrated. Every way out after the job was made finalizes it, so no job is left behind.
class FetchDataRequest {
public:
    FetchDataRequest(const CF_CALLBACK_INFO *info, const CF_CALLBACK_PARAMETERS *parameters)
        : _info(info)
        , _parameters(parameters)
        , _handler(static_cast<CallbackHandler *>(info->CallbackContext))
        , _path(callbackPath(info))
        , _requestId(Kiv::CfApiWrapper::requestIdFromTransferKey(info->TransferKey.QuadPart))
        , _fileSize(info->FileSize.QuadPart)
    {
        Q_ASSERT(_handler);
    }

    // Every failed step ends in sendTransferError(), so the program reading the file gets an error
    // instead of waiting on. Finalizing comes last, because the handler has to be told whether the
    // platform took the content.
    void run()
    {
        if (!isCallerAllowed() || !startJob()) {
            sendTransferError();
            return;
        }
        waitForJob();
        // The journal hears of the file only once the platform took its content.
        const bool delivered = _jobSucceeded && reportWritten();
        // This also runs after a failed job, so that the handler can drop it. Any status but
        // Success, including one caused by undelivered content, turns into a transfer error.
        if (finalizeJob(delivered) != Kiv::HydrationJob::Success)
            sendTransferError();
    }

private:
    // The platform must say who opened the file, and the client itself must not: it would wait for itself.
    bool isCallerAllowed() const
    {
        if (!_info->ProcessInfo) {
            qCCritical(lcCfApiWrapper) << "Callback parameters did not contain required process info required for "
                                          "the implicit hydration check, aborting"
                                       << _path << _requestId;
            return false;
        }
        logProcessInfo(_info, "Fetch data requested by process id:", "Fetch data requested by application id:");
        if (_info->ProcessInfo->ProcessId == static_cast<DWORD>(QCoreApplication::applicationPid())) {
            qCCritical(lcCfApiWrapper)
                << "implicit hydration triggered by the client itself. Will lead to a deadlock. Cancel" << _path
                << _requestId;
            return false;
        }
        return true;
    }

    // Hands the request and the placeholder's descriptor to the plug-in and waits for its answer.
    bool startJob()
    {
        int fd = -1;
        const HRESULT opened = CfStandInOpenTransferFile(_info->ConnectionKey, _info->TransferKey, &fd);
        if (opened != S_OK) {
            qCCritical(lcCfApiWrapper) << "Couldn't open the placeholder for the transfer" << _path << _requestId
                                       << Kiv::CfApiWrapper::comErrorText(opened);
            return false;
        }
        // Connected before the request, so a job that ends at once is never missed.
        QObject::connect(_handler, &CallbackHandler::hydrationRequestProgress, &_loop,
            [this](const QString &id, qint64 bytes) {
                // One handler serves the requests of the whole sync root, so signals that carry
                // another request's id are passed over.
                if (id == _requestId)
                    reportProgress(bytes);
            });
        QObject::connect(_handler, &CallbackHandler::hydrationRequestFinished, &_loop,
            [this](const QString &id, bool succeeded) {
                if (id != _requestId)
                    return;
                // The flags are set before quit(), because waitForJob() tests them and not the way
                // the loop ended. This signal can already arrive in the loop that startJob() runs
                // while it waits for the answer.
                _jobFinished = true;
                _jobSucceeded = succeeded;
                _loop.quit();
            });
        // A plug-in that goes away finishes nothing.
        QObject::connect(_handler, &QObject::destroyed, &_loop, [this] { _loop.quit(); });
        bool answered = false;
        bool ready = false;
        // Makes one slot for each outcome. isReady is copied, but answered and ready are locals
        // captured by reference, so both connections have to be cut before startJob() returns.
        const auto answer = [&](bool isReady) {
            return [&, isReady](const QString &id) {
                if (id != _requestId)
                    return;
                answered = true;
                ready = isReady;
                _loop.quit();
            };
        };
        const auto readyConnection = QObject::connect(_handler, &CallbackHandler::hydrationRequestReady, &_loop,
            answer(true));
        const auto failedConnection = QObject::connect(_handler, &CallbackHandler::hydrationRequestFailed, &_loop,
            answer(false));

        qCDebug(lcCfApiWrapper) << "Request hydration for" << _path << _requestId;
        // The lambda runs later on the handler's thread, so it gets local copies. Naming the
        // members inside it would capture this request object instead.
        auto *handler = _handler.data();
        const QString requestId = _requestId;
        const QString path = _path;
        // Once the call is queued, the descriptor belongs to the handler, which closes it. If it
        // cannot be queued, no one else knows the descriptor, so it is closed here.
        if (!QMetaObject::invokeMethod(
                handler, [=] { handler->requestHydration(requestId, path, fd); }, Qt::QueuedConnection)) {
            qCCritical(lcCfApiWrapper) << "Failed to trigger hydration for" << _path << _requestId;
            ::close(fd);
            QObject::disconnect(_handler, nullptr, &_loop, nullptr);
            return false;
        }
        // The job may finish before the answer is seen here; the answer still comes first.
        while (!answered && _handler)
            _loop.exec();
        // Only the two answer slots go; the progress and finished connections stay for
        // waitForJob().
        QObject::disconnect(readyConnection);
        QObject::disconnect(failedConnection);
        qCInfo(lcCfApiWrapper) << "VFS replied for hydration of" << _path << _requestId << "status was:" << ready;
        // run() does not wait for a refused request, so its remaining connections are dropped
        // here.
        if (!ready)
            QObject::disconnect(_handler, nullptr, &_loop, nullptr);
        return ready;
    }

    // Returns at once when the finished signal already came during startJob(). A quit() on a loop
    // that is not running has no effect, so calling exec() without testing the flag could wait
    // forever.
    void waitForJob()
    {
        while (!_jobFinished && _handler)
            _loop.exec();
    }

    void reportProgress(qint64 bytes)
    {
        // Stored before the test below, because reportWritten() later takes this count as the
        // length of the transfer. With a file of 100 bytes, 40 is stored and reported as 40 of
        // 100, while 100 is stored but not reported.
        _written = bytes;
        // The platform hears of the end from the transfer itself.
        if (bytes >= _fileSize)
            return;
        LARGE_INTEGER total;
        total.QuadPart = _fileSize;
        LARGE_INTEGER completed;
        completed.QuadPart = bytes;
        const HRESULT result = CfReportProviderProgress(_info->ConnectionKey, _info->TransferKey, total, completed);
        if (result != S_OK)
            qCWarning(lcCfApiWrapper) << "Couldn't report provider progress" << _requestId
                                      << Kiv::CfApiWrapper::comErrorText(result);
    }

    // Records the job's outcome; HydrationJob::Error when the plug-in went away.
    int finalizeJob(bool delivered)
    {
        QObject::disconnect(_handler, nullptr, &_loop, nullptr);
        int status = Kiv::HydrationJob::Error;
        auto *handler = _handler.data();
        const QString requestId = _requestId;
        // The blocking call returns after the handler's thread has run finalizeHydrationJob() and
        // its result is in status. It would deadlock if this request ran on the handler's own
        // thread, so it must stay on a callback thread.
        if (!handler
            || !QMetaObject::invokeMethod(
                handler, [=] { return handler->finalizeHydrationJob(requestId, delivered); },
                Qt::BlockingQueuedConnection, &status)) {
            qCCritical(lcCfApiWrapper) << "Failed to finalize hydration job for" << _path << _requestId;
            return Kiv::HydrationJob::Error;
        }
        return status;
    }

    // Tells the platform the job wrote the content from the file's start.
    bool reportWritten()
    {
        // With no bytes written, as for an empty file, there is no range to announce, and the
        // content counts as delivered.
        if (_written <= 0)
            return true;
        LARGE_INTEGER offset;
        offset.QuadPart = 0;
        LARGE_INTEGER length;
        length.QuadPart = _written;
        const HRESULT result = CfStandInTransferWritten(_info->ConnectionKey, _info->TransferKey, offset, length);
        if (result == S_OK)
            return true;
        qCCritical(lcCfApiWrapper) << "The platform did not take the hydrated content of" << _path << _requestId
                                   << Kiv::CfApiWrapper::comErrorText(result);
        return false;
    }

    // Fails the range that the platform said it requires, not the whole file, and passes no data
    // with it.
    void sendTransferError()
    {
        cfApiSendTransferInfo(_info->ConnectionKey, _info->TransferKey, STATUS_UNSUCCESSFUL, nullptr,
            _parameters->FetchData.RequiredFileOffset.QuadPart, _parameters->FetchData.RequiredLength.QuadPart,
            _fileSize);
    }

    // Both pointers belong to the platform and are borrowed for the length of the callback, so a
    // request must not outlive it.
    const CF_CALLBACK_INFO *_info;
    const CF_CALLBACK_PARAMETERS *_parameters;
    // The handler lives on another thread and can be destroyed while this one waits. The QPointer
    // then turns null, which ends the waiting loops and makes finalizeJob() report an error.
    QPointer<CallbackHandler> _handler;
    const QString _path;
    const QString _requestId;
    const qint64 _fileSize;
    // The context object of the signal connections. As it belongs to the callback thread, their
    // slots run on that thread and only while the loop runs, so the members below are not shared
    // between threads. Signals that arrive between two exec() calls stay queued until the next
    // one.
    QEventLoop _loop;
    bool _jobFinished = false;
    bool _jobSucceeded = false;
    qint64 _written = 0;
};

// The request lives on the stack and run() returns only when the transfer has ended or failed, so
// the borrowed pointers stay valid throughout.
void cfApiFetchDataCallback(const CF_CALLBACK_INFO *callbackInfo, const CF_CALLBACK_PARAMETERS *callbackParameters)
{
    qCDebug(lcCfApiWrapper) << "Fetch data callback called. File size:" << callbackInfo->FileSize.QuadPart;
    qCInfo(lcCfApiWrapper) << "Desktop client process id:" << QCoreApplication::applicationPid();
    FetchDataRequest(callbackInfo, callbackParameters).run();
}

// Queues the cancellation and returns without waiting for it. The id comes from the transfer key
// in the same way as in FetchDataRequest, so it names the job that the fetch started.
void cfApiCancelFetchData(const CF_CALLBACK_INFO *callbackInfo, const CF_CALLBACK_PARAMETERS *)
{
    const QString path = callbackPath(callbackInfo);
    const QString requestId = Kiv::CfApiWrapper::requestIdFromTransferKey(callbackInfo->TransferKey.QuadPart);
    qCInfo(lcCfApiWrapper) << "Cancel fetch data of" << path;
    qCInfo(lcCfApiWrapper) << "Desktop client process id:" << QCoreApplication::applicationPid();
    logProcessInfo(callbackInfo,
        "Cancel fetch data requested by process id:", "Cancel fetch data requested by application id:");

    auto *handler = static_cast<CallbackHandler *>(callbackInfo->CallbackContext);
    const bool invoked = handler
        && QMetaObject::invokeMethod(
            handler, [=] { handler->cancelHydration(requestId, path); }, Qt::QueuedConnection);
    if (!invoked)
        qCCritical(lcCfApiWrapper) << "Failed to cancel hydration for" << path << requestId;
}

// Lists no entries: a path in the sync folder gets an empty, successful answer and other paths get
// a failure. The entries themselves are made by createPlaceholderInfo() and
// createPlaceholdersInfo(). Requests without process information, or from this very process, are
// refused before the path is looked at.
void cfApiFetchPlaceHolders(const CF_CALLBACK_INFO *callbackInfo, const CF_CALLBACK_PARAMETERS *callbackParameters)
{
    const QString path = callbackPath(callbackInfo);
    const QString requestId = Kiv::CfApiWrapper::requestIdFromTransferKey(callbackInfo->TransferKey.QuadPart);
    qCDebug(lcCfApiWrapper) << "Fetch placeholders callback called. File size:" << callbackInfo->FileSize.QuadPart;
    qCDebug(lcCfApiWrapper) << "Desktop client proccess id:" << QCoreApplication::applicationPid();
    if (callbackInfo->ProcessInfo) {
        qCDebug(lcCfApiWrapper) << "Fetch placeholders requested by proccess id:"
                                << callbackInfo->ProcessInfo->ProcessId;
        qCDebug(lcCfApiWrapper) << "Fetch placeholders requested by application id:"
                                << QString::fromWCharArray(callbackInfo->ProcessInfo->ApplicationId);
    }
    qCDebug(lcCfApiWrapper) << "Fetch placeholders requested for path" << path;
    if (callbackParameters->FetchPlaceholders.Pattern)
        qCDebug(lcCfApiWrapper) << "Fetch placeholders requested with pattern:"
                                << QString::fromWCharArray(callbackParameters->FetchPlaceholders.Pattern);

    if (!callbackInfo->ProcessInfo) {
        cfApiSendPlaceholdersTransferInfo(callbackInfo->ConnectionKey, callbackInfo->TransferKey, STATUS_UNSUCCESSFUL);
        return;
    }
    if (callbackInfo->ProcessInfo->ProcessId == static_cast<DWORD>(QCoreApplication::applicationPid())) {
        qCCritical(lcCfApiWrapper)
            << "implicit hydration triggered by the client itself. Will lead to a deadlock. Cancel" << path
            << requestId;
        cfApiSendPlaceholdersTransferInfo(callbackInfo->ConnectionKey, callbackInfo->TransferKey, STATUS_UNSUCCESSFUL);
        return;
    }

    auto *handler = static_cast<CallbackHandler *>(callbackInfo->CallbackContext);
    // Canonical paths have links resolved and use '/' throughout, so both sides can be compared as
    // text. For a missing path the result is empty, which is why an empty root is ruled out below.
    const QString requested = QFileInfo(path).canonicalFilePath();
    const QString root = QFileInfo(handler->params()._filesystemPath).canonicalFilePath();
    // A whole path component must match: "/sync" is no root of "/syncother".
    if (!root.isEmpty() && (requested == root || requested.startsWith(root + QLatin1Char('/')))) {
        // Serves the log line only. With root "/sync", remote path "/docs/" and request "/sync/a",
        // the inner mid() leaves "a", the sum is "/docs/a" and the outer mid() makes it "docs/a".
        // For the root itself the inner part is empty.
        const QString serverPath = (handler->params()._remotePath + requested.mid(root.size() + 1)).mid(1);
        qCDebug(lcCfApiWrapper) << "sending empty placeholders for" << path << serverPath << requestId;
        cfApiSendPlaceholdersTransferInfo(callbackInfo->ConnectionKey, callbackInfo->TransferKey, STATUS_SUCCESS);
        qCInfo(lcCfApiWrapper) << "call for finalizeNewPlaceholders succeeded";
    } else {
        qCCritical(lcCfApiWrapper) << "wrong path" << requested << root;
        cfApiSendPlaceholdersTransferInfo(callbackInfo->ConnectionKey, callbackInfo->TransferKey, STATUS_UNSUCCESSFUL);
    }
}

// Common body of the callbacks that only leave a trace in the log: no answer goes to the platform
// and the handler is not involved.
void logOnlyCallback(const CF_CALLBACK_INFO *callbackInfo, const char *first, const char *processIdText,
    const char *applicationIdText)
{
    qCDebug(lcCfApiWrapper) << first << callbackPath(callbackInfo)
                            << Kiv::CfApiWrapper::requestIdFromTransferKey(callbackInfo->TransferKey.QuadPart);
    qCInfo(lcCfApiWrapper) << "Desktop client process id:" << QCoreApplication::applicationPid();
    logProcessInfo(callbackInfo, processIdText, applicationIdText);
}

void cfApiNotifyFileOpenCompletion(const CF_CALLBACK_INFO *callbackInfo, const CF_CALLBACK_PARAMETERS *)
{
    logOnlyCallback(callbackInfo,
        "Open file completion:", "Open file completed by process id:", "Open file completed by application id:");
}

void cfApiNotifyFileCloseCompletion(const CF_CALLBACK_INFO *callbackInfo, const CF_CALLBACK_PARAMETERS *)
{
    logOnlyCallback(callbackInfo,
        "Close file completion:", "Close file completion by process id:", "Close file completion by application id:");
}

// Sends no verdict on the data. registerSyncRoot() sets no hydration modifier, so it does not ask
// the platform to require validation.
void cfApiValidateData(const CF_CALLBACK_INFO *callbackInfo, const CF_CALLBACK_PARAMETERS *)
{
    logOnlyCallback(callbackInfo,
        "Validate data:", "Validate data requested by process id:", "Validate data requested by application id:");
}

void cfApiCancelFetchPlaceHolders(const CF_CALLBACK_INFO *callbackInfo, const CF_CALLBACK_PARAMETERS *)
{
    logOnlyCallback(callbackInfo, "Cancel fetch placeholder:", "Cancel fetch placeholder requested by process id:",
        "Cancel fetch placeholder requested by application id:");
}

// The platform reads the table up to the CF_CALLBACK_TYPE_NONE entry, so new callbacks have to go
// before it.
const CF_CALLBACK_REGISTRATION cfApiCallbacks[] = {
    {CF_CALLBACK_TYPE_FETCH_DATA, cfApiFetchDataCallback},
    {CF_CALLBACK_TYPE_CANCEL_FETCH_DATA, cfApiCancelFetchData},
    {CF_CALLBACK_TYPE_NOTIFY_FILE_OPEN_COMPLETION, cfApiNotifyFileOpenCompletion},
    {CF_CALLBACK_TYPE_NOTIFY_FILE_CLOSE_COMPLETION, cfApiNotifyFileCloseCompletion},
    {CF_CALLBACK_TYPE_VALIDATE_DATA, cfApiValidateData},
    {CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, cfApiFetchPlaceHolders},
    {CF_CALLBACK_TYPE_CANCEL_FETCH_PLACEHOLDERS, cfApiCancelFetchPlaceHolders},
    {CF_CALLBACK_TYPE_NONE, nullptr},
};

// Gives a new placeholder the online-only state of an online-only parent, else the inherited one.
Kiv::PinState defaultPinStateBelow(const QString &parentPath)
{
    // A parent that is no placeholder, or cannot be queried, yields an empty info and so falls
    // through to the inherited state.
    const auto parentInfo = Kiv::CfApiWrapper::findPlaceholderInfo(parentPath);
    if (parentInfo && parentInfo->PinState == CF_PIN_STATE_UNPINNED)
        return Kiv::PinState::OnlineOnly;
    return Kiv::PinState::Inherited;
}

} // namespace

namespace Kiv {
namespace CfApiWrapper {

// ---- Placeholder information --------------------------------------------------------------------

PlaceHolderInfo::PlaceHolderInfo(std::vector<char> &&buffer)
    : _data(buffer)
{
}

// An empty buffer is what marks "no placeholder", so the source is cleared and counts as empty
// after the move.
PlaceHolderInfo::PlaceHolderInfo(PlaceHolderInfo &&other) noexcept
    : _data(std::move(other._data))
{
    other._data.clear();
}

PlaceHolderInfo &PlaceHolderInfo::operator=(PlaceHolderInfo &&other) noexcept
{
    // Without this test, moving an object onto itself would end in the clear() below and lose its
    // data.
    if (this == &other)
        return *this;
    _data = std::move(other._data);
    other._data.clear();
    return *this;
}

// Views the raw bytes as the structure that the platform wrote into them. The pointer holds only
// as long as this object keeps its buffer, and an empty object has no structure behind it, so test
// for that first as pinState() does.
const CF_PLACEHOLDER_BASIC_INFO *PlaceHolderInfo::get() const
{
    return reinterpret_cast<const CF_PLACEHOLDER_BASIC_INFO *>(_data.data());
}

Optional<PinState> PlaceHolderInfo::pinState() const
{
    if (_data.empty())
        return {};
    return cfPinStateToPinState(get()->PinState);
}

// Gives the key in lower-case hexadecimal, so 255 becomes "ff". Callbacks of the same transfer get
// the same text, which makes it usable as the name of the job.
QString requestIdFromTransferKey(qint64 transferKey)
{
    return QString::number(transferKey, 16);
}

// Prefers the system's own message. Without one, codes from 0x80040201 to 0x8004FFFF are shown as
// a dispatch error number: for 0x80040205 the low half is 0x205, and taking off 0x200 leaves 5.
// Other codes are printed in upper-case hexadecimal.
QString comErrorText(qint32 result)
{
    wchar_t buffer[512];
    if (CfStandInSystemMessage(result, buffer, 512))
        return QString::fromWCharArray(buffer);
    // Failure codes are negative as signed numbers; the cast makes the range test and the
    // hexadecimal text work on the unsigned value.
    const auto code = static_cast<quint32>(result);
    if (code >= 0x80040201 && code <= 0x8004FFFF)
        return QStringLiteral("IDispatch error #%1").arg(static_cast<int>((code & 0xFFFF) - 0x200));
    return QStringLiteral("Unknown error 0x%1").arg(QString::number(code, 16).toUpper());
}

PinState cfPinStateToPinState(quint32 cfPinState)
{
    switch (cfPinState) {
    case CF_PIN_STATE_UNSPECIFIED:
        return PinState::Unspecified;
    case CF_PIN_STATE_PINNED:
        return PinState::AlwaysLocal;
    case CF_PIN_STATE_UNPINNED:
        return PinState::OnlineOnly;
    case CF_PIN_STATE_EXCLUDED:
        return PinState::Excluded;
    // Takes in CF_PIN_STATE_INHERIT as well as values that have no case above.
    default:
        return PinState::Inherited;
    }
}

quint32 pinStateToCfPinState(PinState state)
{
    switch (state) {
    case PinState::Inherited:
        return CF_PIN_STATE_INHERIT;
    case PinState::AlwaysLocal:
        return CF_PIN_STATE_PINNED;
    case PinState::OnlineOnly:
        return CF_PIN_STATE_UNPINNED;
    case PinState::Unspecified:
        return CF_PIN_STATE_UNSPECIFIED;
    // States without a case of their own, Excluded among them, are passed on as unspecified.
    default:
        return CF_PIN_STATE_UNSPECIFIED;
    }
}

// Opens a file or directory for the platform calls. An empty path, a missing file and a failed
// open all give an empty handle after a log line, so callers need to test only for that. The
// returned FileHandle carries its release function and closes the handle when it goes out of
// scope.
FileHandle handleForPath(const QString &path)
{
    if (path.isEmpty()) {
        qCWarning(lcCfApiWrapper) << "empty path";
        return {};
    }
    if (!FileSystem::fileExists(path, QFileInfo())) {
        qCWarning(lcCfApiWrapper) << "does not exist" << path;
        return {};
    }
    if (FileSystem::isDir(path, QFileInfo())) {
        HANDLE handle = nullptr;
        const std::wstring wide = toWide(path);
        const HRESULT result = CfOpenFileWithOplock(wide.c_str(), CF_OPEN_FILE_FLAG_NONE, &handle);
        if (result == S_OK)
            return FileHandle(handle, cfCloseHandleRelease);
        qCWarning(lcCfApiWrapper) << "Could not open handle for " << path << " result: " << comErrorText(result);
    } else if (FileSystem::isFile(path, QFileInfo())) {
        const QString longPath = FileSystem::longWinPath(path);
        const std::wstring wide = toWide(longPath);
        // Access 0 asks for neither reading nor writing, which is enough for querying and changing
        // placeholder state and does not itself request the content of a dehydrated file.
        HANDLE handle = CreateFileW(wide.c_str(), 0, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE)
            return FileHandle(handle, closeHandleRelease);
        qCCritical(lcCfApiWrapper) << "Could not CreateFile for longpath:" << longPath
                                   << "with error:" << GetLastError();
    }
    qCWarning(lcCfApiWrapper) << "no handle was created";
    return {};
}

// The result is empty in three cases: no handle could be opened, the file is not a placeholder, or
// the query failed. Callers cannot tell these apart; only the log does.
PlaceHolderInfo findPlaceholderInfo(const QString &path)
{
    const FileHandle handle = handleForPath(path);
    if (!handle)
        return {};
    // The structure ends in a file identity of varying length, so the buffer is larger than the
    // structure and is cut to the size actually written after the call.
    constexpr DWORD bufferSize = 512;
    std::vector<char> buffer(bufferSize, 0);
    DWORD actualSize = 0;
    const HRESULT result = CfGetPlaceholderInfo(handle.get(), CF_PLACEHOLDER_INFO_BASIC, buffer.data(), bufferSize,
        &actualSize);
    if (result == S_OK) {
        buffer.resize(actualSize);
        return PlaceHolderInfo(std::move(buffer));
    }
    // An ordinary file is an expected answer here, so it is not logged as a failure.
    if (result == HRESULT_NOT_A_CLOUD_FILE)
        return {};
    qCWarning(lcCfApiWrapper) << "Failed to retrieve placeholder info:" << comErrorText(result);
    return {};
}

bool isSparseFile(const QString &path)
{
    const std::wstring wide = toWide(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    // A path that cannot be read is no dehydrated placeholder (the failure value has every bit set).
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    return attributes & FILE_ATTRIBUTE_SPARSE_FILE;
}

// A path without placeholder information counts as in sync, so a true result does not prove that
// the path is a placeholder.
bool isPlaceHolderInSync(const QString &path)
{
    const auto info = findPlaceholderInfo(path);
    if (!info)
        return true;
    return info->InSyncState == CF_IN_SYNC_STATE_IN_SYNC;
}

// findDataOut has to point to a WIN32_FIND_DATAW, because the untyped pointer is cast without a
// check.
bool findData(const QString &path, void *findDataOut)
{
    const std::wstring wide = toWide(path);
    return CfStandInFindData(wide.c_str(), static_cast<WIN32_FIND_DATAW *>(findDataOut));
}

// ---- Sync-root registration ---------------------------------------------------------------------

QString retrieveWindowsSid()
{
    wchar_t buffer[256];
    // The empty string means failure, and each function here that builds an id or prefix from the
    // SID gives up on it first.
    if (!CfStandInCurrentUserSid(buffer, 256)) {
        qCCritical(lcCfApiWrapper) << "GetTokenInformation failed with error" << GetLastError();
        return QString();
    }
    return QString::fromWCharArray(buffer);
}

QString syncRootManagerRegistryKey()
{
    return syncRootManagerKey;
}

namespace {
// Keeps '!' free as the separator of id parts and the backslash as the separator of registry keys.
// '%' has to be replaced first, or the '%' of the other two escapes would be escaped again. For
// example, "a!b%" first becomes "a!b%25" and then "a%21b%25".
QString escapeIdPart(QString part)
{
    part.replace(QLatin1Char('%'), QLatin1String("%25"));
    part.replace(QLatin1Char('\\'), QLatin1String("%5C"));
    part.replace(QLatin1Char('!'), QLatin1String("%21"));
    return part;
}
} // namespace

// The alias comes last, so the entries of one provider, user and account share a prefix, which
// deleteSyncRootRegistryKey() and isAnySyncRoot() search for. Provider "P", SID "S-1", account
// "a!b" and alias "1" give "P!S-1!a%21b!1".
QString syncRootId(const QString &providerName, const QString &windowsSid, const QString &accountDisplayName,
    const QString &folderAlias)
{
    // The arg() overload with several strings fills all places in one pass. Chained calls could
    // take an escape such as "%21" inside a part for a place marker.
    return QStringLiteral("%1!%2!%3!%4")
        .arg(escapeIdPart(providerName), escapeIdPart(windowsSid), escapeIdPart(accountDisplayName),
            escapeIdPart(folderAlias));
}

// Writes the entry that the shell reads for this sync folder, under HKEY_LOCAL_MACHINE. A missing
// SID stops it before the first write, and a value that cannot be written makes it delete the
// whole key and return false, so that no partial entry is kept.
bool createSyncRootRegistryKeys(const QString &providerName, const QString &folderAlias,
    const QString &navigationPaneClsid, const QString &displayName, const QString &accountDisplayName,
    const QString &syncRootPath)
{
    const QString windowsSid = retrieveWindowsSid();
    if (windowsSid.isEmpty()) {
        qCWarning(lcCfApiWrapper)
            << "Failed to set Registry keys for shell integration, as windowsSid is empty. Progress bar will not work.";
        return false;
    }

    const QString syncRootKey = syncRootManagerKey + QLatin1Char('\\')
        + syncRootId(providerName, windowsSid, accountDisplayName, folderAlias);
    const QString userSyncRootsKey = syncRootKey + QStringLiteral("\\UserSyncRoots\\");
    qCDebug(lcCfApiWrapper) << "syncRootPath" << syncRootPath;
    qCDebug(lcCfApiWrapper) << " will use DisplayNameResource" << displayName;

    struct RegistryValue {
        QString key;
        QString name;
        DWORD type;
        QVariant value;
    };
    // The value named by the SID holds the local folder, and deleteSyncRootRegistryKey() reads it
    // back to find the right entry. The two handler class ids are those that
    // registerShellExtension() registers, so both places have to keep using the same constants.
    const QList<RegistryValue> values = {
        {syncRootKey, QStringLiteral("Flags"), Kiv::REG_DWORD,
            Theme::instance()->enforceVirtualFilesSyncFolder() ? 2u : 34u},
        {syncRootKey, QStringLiteral("DisplayNameResource"), Kiv::REG_EXPAND_SZ, displayName},
        {syncRootKey, QStringLiteral("IconResource"), Kiv::REG_EXPAND_SZ,
            QDir::toNativeSeparators(QCoreApplication::applicationFilePath()) + QStringLiteral(",0")},
        {userSyncRootsKey, windowsSid, Kiv::REG_SZ, syncRootPath},
        {syncRootKey, QStringLiteral("CustomStateHandler"), Kiv::REG_SZ, cfapi::customStateProviderClsid},
        {syncRootKey, QStringLiteral("ThumbnailProvider"), Kiv::REG_SZ, cfapi::thumbnailProviderClsid},
        {syncRootKey, QStringLiteral("NamespaceCLSID"), Kiv::REG_SZ, navigationPaneClsid},
    };
    for (const RegistryValue &value : values) {
        if (!Utility::registrySetKeyValue(HKEY_LOCAL_MACHINE, value.key, value.name, value.type, value.value)) {
            qCWarning(lcCfApiWrapper)
                << "Failed to set Registry keys for shell integration. Progress bar will not work.";
            Utility::registryDeleteKeyTree(HKEY_LOCAL_MACHINE, syncRootKey);
            return false;
        }
        qCDebug(lcCfApiWrapper) << "Registering keys - subKey:" << value.key << " - valueName:" << value.name
                                << " - type:" << value.type << " - value:" << value.value.toString();
    }
    qCInfo(lcCfApiWrapper) << "Successfully set Registry keys for shell integration at:" << syncRootKey
                           << ". Progress bar will work.";
    return true;
}

// Finds the entry without knowing its folder alias: among the subkeys with the account's prefix,
// it deletes the one whose value for this user equals syncRootPath. The paths are compared
// exactly, so the caller has to spell the path as it was when registered. Finding no match, or no
// parent key at all, counts as success.
bool deleteSyncRootRegistryKey(const QString &syncRootPath, const QString &providerName,
    const QString &accountDisplayName)
{
    if (!Utility::registryKeyExists(HKEY_LOCAL_MACHINE, syncRootManagerKey))
        return true;
    const QString windowsSid = retrieveWindowsSid();
    if (windowsSid.isEmpty()) {
        qCWarning(lcCfApiWrapper) << "Failed to delete Registry key for shell integration on path" << syncRootPath
                                  << ". Because windowsSid is empty.";
        return false;
    }
    // Whole escaped parts only: the prefix ends where the alias begins.
    const QString prefix = QStringLiteral("%1!%2!%3!")
                               .arg(escapeIdPart(providerName), escapeIdPart(windowsSid),
                                   escapeIdPart(accountDisplayName));
    bool result = true;
    Utility::registryWalkSubKeys(HKEY_LOCAL_MACHINE, syncRootManagerKey, [&](HKEY, const QString &subKey) {
        if (!subKey.startsWith(prefix))
            return;
        const QString userKey = syncRootManagerKey + QLatin1Char('\\') + subKey + QStringLiteral("\\UserSyncRoots\\");
        const QString path = Utility::registryGetKeyValue(HKEY_LOCAL_MACHINE, userKey, windowsSid).toString();
        if (path == syncRootPath)
            result = Utility::registryDeleteKeyTree(HKEY_LOCAL_MACHINE,
                syncRootManagerKey + QLatin1Char('\\') + subKey);
    });
    return result;
}

// A failure to write the registry entry is only logged, since that entry serves the shell's
// display. The returned result depends on CfRegisterSyncRoot alone.
Result<void, QString> registerSyncRoot(const QString &path, const QString &providerName, const QString &providerVersion,
    const QString &folderAlias, const QString &navigationPaneClsid, const QString &displayName,
    const QString &accountDisplayName)
{
    if (!createSyncRootRegistryKeys(providerName, folderAlias, navigationPaneClsid, displayName, accountDisplayName,
            path))
        qCWarning(lcCfApiWrapper) << "Failed to create the registry key for path:" << path;

    // registration keeps bare pointers into name and version, so both strings have to live until
    // CfRegisterSyncRoot has returned.
    const std::wstring name = toWide(providerName);
    const std::wstring version = toWide(providerVersion);
    CF_SYNC_REGISTRATION registration;
    std::memset(&registration, 0, sizeof(registration));
    registration.StructSize = sizeof(registration);
    registration.ProviderName = name.c_str();
    registration.ProviderVersion = version.c_str();

    CF_SYNC_POLICIES policies;
    std::memset(&policies, 0, sizeof(policies));
    policies.StructSize = sizeof(policies);
    // Full hydration makes the platform wait for the whole file before a read completes, which
    // fits FetchDataRequest, as it announces the content in one piece at the end. The population
    // policy below declares directories complete, which fits the empty listings sent by
    // cfApiFetchPlaceHolders().
    policies.Hydration.Primary = CF_HYDRATION_POLICY_FULL;
    policies.Hydration.Modifier = CF_HYDRATION_POLICY_MODIFIER_NONE;
    policies.Population.Primary = CF_POPULATION_POLICY_ALWAYS_FULL;
    policies.Population.Modifier = CF_POPULATION_POLICY_MODIFIER_NONE;
    policies.InSync = CF_INSYNC_POLICY_PRESERVE_INSYNC_FOR_SYNC_ENGINE;
    policies.HardLink = CF_HARDLINK_POLICY_NONE;
    policies.PlaceholderManagement = CF_PLACEHOLDER_MANAGEMENT_POLICY_DEFAULT;

    const std::wstring widePath = toWide(path);
    // The update flag allows a folder that is already registered to be registered again with the
    // current values.
    const HRESULT result = CfRegisterSyncRoot(widePath.c_str(), &registration, &policies, CF_REGISTER_FLAG_UPDATE);
    if (result != S_OK)
        return comErrorText(result);
    return {};
}

// Removes the shell's registry entry first and goes on even if that fails. Only the outcome of
// CfUnregisterSyncRoot is returned.
Result<void, QString> unregisterSyncRoot(const QString &path, const QString &providerName,
    const QString &accountDisplayName)
{
    if (!deleteSyncRootRegistryKey(path, providerName, accountDisplayName))
        qCWarning(lcCfApiWrapper) << "Failed to delete the registry key for path:" << path;
    const std::wstring widePath = toWide(path);
    const HRESULT result = CfUnregisterSyncRoot(widePath.c_str());
    if (result != S_OK)
        return comErrorText(result);
    return {};
}

// Looks for at least one registry entry of this provider, user and account, whatever its alias or
// folder. A missing SID or parent key gives false.
bool isAnySyncRoot(const QString &providerName, const QString &accountDisplayName)
{
    const QString windowsSid = retrieveWindowsSid();
    if (windowsSid.isEmpty()) {
        qCWarning(lcCfApiWrapper) << "Could not retrieve Windows Sid.";
        return false;
    }
    // The closing '!' makes the account name match as a whole: "home" does not find the entries of
    // "home2".
    const QString prefix = QStringLiteral("%1!%2!%3!")
                               .arg(escapeIdPart(providerName), escapeIdPart(windowsSid),
                                   escapeIdPart(accountDisplayName));
    if (!Utility::registryKeyExists(HKEY_LOCAL_MACHINE, syncRootManagerKey))
        return false;
    bool found = false;
    Utility::registryWalkSubKeys(HKEY_LOCAL_MACHINE, syncRootManagerKey, [&](HKEY, const QString &subKey) {
        if (subKey.startsWith(prefix))
            found = true;
    });
    return found;
}

// ---- Connection ---------------------------------------------------------------------------------

Result<qint64, QString> connectSyncRoot(const QString &path, CallbackHandler *handler)
{
    CF_CONNECTION_KEY key = 0;
    const std::wstring widePath = toWide(path);
    // The handler pointer comes back in each callback, so the handler has to outlive the
    // connection. The flags secure what the callbacks build on: process information for the caller
    // checks and full paths for callbackPath(). The last one has the platform block hydration
    // caused by this process, which the process id checks in the callbacks also refuse.
    const HRESULT result = CfConnectSyncRoot(widePath.c_str(), cfApiCallbacks, handler,
        CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO | CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH
            | CF_CONNECT_FLAG_BLOCK_SELF_IMPLICIT_HYDRATION,
        &key);
    if (result != S_OK)
        return comErrorText(result);
    return static_cast<qint64>(key);
}

// Takes the key that connectSyncRoot() returned. The rvalue parameter makes the caller hand it
// over with std::move or as a temporary, as the key has no use once the root is disconnected.
Result<void, QString> disconnectSyncRoot(qint64 &&key)
{
    const HRESULT result = CfDisconnectSyncRoot(key);
    if (result != S_OK) {
        const QString text = Utility::formatWinError(result);
        qCWarning(lcCfApiWrapper) << "Disconnecting sync root failed" << text;
        return text;
    }
    return {};
}

// ---- Placeholder operations ---------------------------------------------------------------------

QString createErrorMessageForPlaceholderUpdateAndCreate(const QString &path, const QString &message)
{
    // With separators turned into '/', one search finds a '#' at the start of any path component:
    // "/a/#b" matches, "/a/b#c" does not. A match only adds a hint to the message; the error code
    // from the platform plays no part in it.
    const QString slashPath = QDir::fromNativeSeparators(path);
    if (slashPath.contains(QStringLiteral("/#"))) {
        qCInfo(lcCfApiWrapper).noquote() << "Failed to create/update a placeholder for path \"" + slashPath
                + "\" that has a leading '#'.";
        return message + QStringLiteral(": ")
            + QObject::tr("Paths beginning with '#' character are not supported in VFS mode.");
    }
    return message;
}

Result<Vfs::ConvertToPlaceholderResult, QString> setPinState(const QString &path, PinState state,
    SetPinRecurseMode mode)
{
    const auto cfState = static_cast<CF_PIN_STATE>(pinStateToCfPinState(state));
    // NoRecurse changes path alone, Recurse changes it and everything below it, and the remaining
    // mode changes only what lies below.
    const DWORD flags = mode == NoRecurse ? CF_SET_PIN_FLAG_NONE
        : mode == Recurse                 ? CF_SET_PIN_FLAG_RECURSE
                                          : CF_SET_PIN_FLAG_RECURSE_ONLY;
    // The temporary FileHandle lives until the end of the full statement, so the handle stays open
    // during the call and is closed right after it. The other operations below rely on the same
    // rule.
    const HRESULT result = CfSetPinState(handleForPath(path).get(), cfState, flags, nullptr);
    if (result == S_OK)
        return Vfs::ConvertToPlaceholderResult::Ok;
    qCWarning(lcCfApiWrapper) << "Couldn't set pin state"
                              << QMetaEnum::fromType<PinState>().valueToKey(static_cast<int>(state)) << "for" << path
                              << "with recurse mode" << static_cast<int>(mode) << ":" << comErrorText(result);
    return QStringLiteral("Couldn't set pin state");
}

// Creates a single placeholder that is marked in sync, then sets its pin state. The order is
// fixed, because setPinState() opens the file by its path and so needs it to exist. A modification
// time of zero or less is refused before anything is created.
Result<void, QString> createPlaceholderInfo(const QString &path, qint64 modtime, qint64 size, const QByteArray &fileId)
{
    if (modtime <= 0)
        return invalidModtimeText(path, modtime);

    // The platform wants the parent folder and a name relative to it: "/sync/docs/a.txt" is split
    // into "/sync/docs" and "a.txt".
    const QFileInfo info(path);
    const std::wstring base = toWide(QDir::toNativeSeparators(info.path()));
    const std::wstring relativeName = toWide(info.fileName());
    const bool isDirectory = FileSystem::isDir(path);

    CF_PLACEHOLDER_CREATE_INFO createInfo;
    std::memset(&createInfo, 0, sizeof(createInfo));
    createInfo.RelativeFileName = relativeName.c_str();
    // createInfo holds bare pointers into fileId and relativeName, which both outlive the call
    // that reads them.
    createInfo.FileIdentity = fileId.constData();
    createInfo.FileIdentityLength = static_cast<DWORD>(fileId.size());
    createInfo.Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    fillTimes(&createInfo.FsMetadata, modtime);
    if (isDirectory) {
        // Declares the directory complete, so that opening it does not make the platform ask for
        // its entries. A directory has size 0, whatever size was passed in.
        createInfo.Flags |= CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION;
        createInfo.FsMetadata.BasicInfo.FileAttributes = FILE_ATTRIBUTE_DIRECTORY;
        createInfo.FsMetadata.FileSize.QuadPart = 0;
    } else {
        createInfo.FsMetadata.BasicInfo.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        createInfo.FsMetadata.FileSize.QuadPart = size;
    }

    qCDebug(lcCfApiWrapper) << "CfCreatePlaceholders" << path << modtime;
    const HRESULT result = CfCreatePlaceholders(base.c_str(), &createInfo, 1, CF_CREATE_FLAG_NONE, nullptr);
    if (result != S_OK) {
        qCWarning(lcCfApiWrapper) << "Couldn't create placeholder info for" << path << ":" << comErrorText(result);
        return QStringLiteral("Couldn't create placeholder info");
    }

    // The state depends on the parent folder: below an online-only folder the new item becomes
    // online-only itself, otherwise it inherits.
    const PinState state = defaultPinStateBelow(QDir::toNativeSeparators(info.absolutePath()));
    if (!setPinState(path, state, NoRecurse))
        return QStringLiteral("Couldn't set the default inherit pin state");
    return {};
}

// Batch form of createPlaceholderInfo() for entries below one base folder. An entry with a
// modification time of zero or less is logged and left out instead of failing the batch: times
// 100, 0 and 200 leave two entries. A platform error, in contrast, fails the whole call, and the
// result of each entry goes to the debug log.
Result<void, QString> createPlaceholdersInfo(const QString &localBasePath, const QList<PlaceholdersInfo> &entries)
{
    QList<PlaceholdersInfo> kept;
    for (const PlaceholdersInfo &entry : entries) {
        if (entry.modtime <= 0) {
            qCWarning(lcCfApiWrapper) << "Skip invalid modtime file: " << entry.name << "modtime:" << entry.modtime;
            continue;
        }
        kept.append(entry);
    }

    // The structures point into the names and ids held by kept, so that list must not change until
    // CfCreatePlaceholders has returned.
    std::vector<CF_PLACEHOLDER_CREATE_INFO> infos(static_cast<size_t>(kept.size()));
    for (int i = 0; i < kept.size(); ++i) {
        const PlaceholdersInfo &entry = kept.at(i);
        CF_PLACEHOLDER_CREATE_INFO &info = infos[static_cast<size_t>(i)];
        std::memset(&info, 0, sizeof(info));
        info.RelativeFileName = entry.nativeName.c_str();
        info.FileIdentity = entry.fileId.constData();
        info.FileIdentityLength = static_cast<DWORD>(entry.fileId.size());
        info.Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
        fillTimes(&info.FsMetadata, entry.modtime);
        if (entry.isDirectory || entry.fileInfo.isDir()) {
            info.Flags |= CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION;
            info.FsMetadata.BasicInfo.FileAttributes = FILE_ATTRIBUTE_DIRECTORY;
            info.FsMetadata.FileSize.QuadPart = 0;
        } else {
            info.FsMetadata.BasicInfo.FileAttributes = FILE_ATTRIBUTE_NORMAL;
            info.FsMetadata.FileSize.QuadPart = entry.size;
        }
    }

    DWORD entriesProcessed = 0;
    const std::wstring base = toWide(localBasePath);
    const HRESULT result = CfCreatePlaceholders(base.c_str(), infos.data(), static_cast<DWORD>(infos.size()),
        CF_CREATE_FLAG_NONE, &entriesProcessed);
    if (result != S_OK) {
        qCWarning(lcCfApiWrapper) << "Couldn't create placeholders info"
                                  << ":" << comErrorText(result)
                                  << "number of placeholders created:" << entriesProcessed;
        for (const CF_PLACEHOLDER_CREATE_INFO &info : infos)
            qCDebug(lcCfApiWrapper) << QString::fromWCharArray(info.RelativeFileName) << comErrorText(info.Result);
        return QStringLiteral("Couldn't create placeholder info");
    }

    // Pin states need a second pass, since the files exist only after the call above. The parent
    // is taken from the joined path, so an entry named "docs/a.txt" follows the state of "docs"
    // and not that of the base folder. The first pin state that cannot be set ends the loop with
    // an error.
    for (const PlaceholdersInfo &entry : std::as_const(kept)) {
        const QFileInfo joined(localBasePath + QDir::separator() + entry.name);
        const PinState state = defaultPinStateBelow(QDir::toNativeSeparators(joined.absolutePath()));
        if (!setPinState(QDir::toNativeSeparators(joined.absoluteFilePath()), state, NoRecurse))
            return QStringLiteral("Couldn't set the default inherit pin state");
    }
    return {};
}

// Turns the existing file or directory at path into a placeholder that is marked in sync; without
// a dehydrate flag, its content stays on disk. The pin state is taken from replacesPath if that is
// still a placeholder, and is otherwise set to inherited.
Result<Vfs::ConvertToPlaceholderResult, QString> convertToPlaceholder(const QString &path, const VfsFileItem &item,
    const QString &replacesPath)
{
    // The identity is the file id as UTF-16 text with its terminating zero.
    const std::u16string identity = QString::fromUtf8(item._fileId).toStdU16String();
    // Counted in bytes and with the terminator: an id of 8 characters gives (8 + 1) * 2 = 18.
    size_t identityLength = (identity.size() + 1) * sizeof(char16_t);
    const DWORD length = Utility::convertSizeToDWORD(identityLength);
    const bool isDirectory = item._type == ItemTypeDirectory || item._type == ItemTypeVirtualDirectory;
    // For a directory, ALWAYS_FULL declares its listing complete, in line with the flag used when
    // directories are created.
    const DWORD flags = CF_CONVERT_FLAG_MARK_IN_SYNC | (isDirectory ? CF_CONVERT_FLAG_ALWAYS_FULL : 0);

    const HRESULT result = CfConvertToPlaceholder(handleForPath(path).get(), identity.c_str(), length, flags, nullptr,
        nullptr);
    if (result != S_OK) {
        const QString message = createErrorMessageForPlaceholderUpdateAndCreate(path,
            QStringLiteral("Couldn't convert to placeholder"));
        qCWarning(lcCfApiWrapper) << message << path << ":" << comErrorText(result);
        return message;
    }

    if (!replacesPath.isEmpty()) {
        const auto replacedInfo = findPlaceholderInfo(replacesPath);
        if (replacedInfo)
            return setPinState(path, cfPinStateToPinState(replacedInfo->PinState), NoRecurse);
    }
    return setPinState(path, PinState::Inherited, NoRecurse);
}

// Writes times and size along with the id and the in-sync mark, so the item needs a modification
// time above zero.
Result<Vfs::ConvertToPlaceholderResult, QString> updatePlaceholderInfo(const QString &path, const VfsFileItem &item,
    const QString &replacesPath)
{
    return updatePlaceholderState(path, item, replacesPath, AllMetadata);
}

// Leaves times and size as they are, so the item's modification time is not checked either.
Result<Vfs::ConvertToPlaceholderResult, QString> updatePlaceholderMarkInSync(const QString &path,
    const VfsFileItem &item, const QString &replacesPath)
{
    return updatePlaceholderState(path, item, replacesPath, OnlyInSyncState);
}

// Common part of the two functions above. The pin state is read before the update and set again
// after it, so the user's choice is kept; if it cannot be set again, the call fails although the
// update went through.
Result<Vfs::ConvertToPlaceholderResult, QString> updatePlaceholderState(const QString &path, const VfsFileItem &item,
    const QString &replacesPath, CfApiUpdateMetadataType updateType)
{
    if (updateType == AllMetadata && item._modtime <= 0)
        return invalidModtimeText(path, item._modtime);

    // When replacesPath is given, the placeholder to look up is the replaced one, so path takes
    // over its pin state. If no placeholder is found there, the update is refused before anything
    // changes.
    const auto info = findPlaceholderInfo(replacesPath.isEmpty() ? path : replacesPath);
    if (!info)
        return QStringLiteral("Can't update non existing placeholder info");
    const PinState previousPinState = cfPinStateToPinState(info->PinState);

    CF_FS_METADATA metadata;
    std::memset(&metadata, 0, sizeof(metadata));
    fillTimes(&metadata, item._modtime);
    metadata.FileSize.QuadPart = item._size;
    qCInfo(lcCfApiWrapper) << "updatePlaceholderState" << path << item._modtime;

    // The metadata is filled in for both update types but passed only for AllMetadata. A null
    // pointer tells the platform to leave times and size alone.
    const HRESULT result = CfUpdatePlaceholder(handleForPath(path).get(),
        updateType == AllMetadata ? &metadata : nullptr, item._fileId.constData(),
        static_cast<DWORD>(item._fileId.size()), nullptr, 0, CF_UPDATE_FLAG_MARK_IN_SYNC, nullptr, nullptr);
    if (result != S_OK) {
        const QString message = createErrorMessageForPlaceholderUpdateAndCreate(path,
            QStringLiteral("Couldn't update placeholder info"));
        qCWarning(lcCfApiWrapper) << message << path << ":" << comErrorText(result) << replacesPath;
        return message;
    }

    if (!setPinState(path, previousPinState, NoRecurse))
        return QStringLiteral("Couldn't restore pin state");
    return Vfs::ConvertToPlaceholderResult::Ok;
}

// Frees the local content of a file and keeps it as an online-only item. An ordinary file is
// converted and dehydrated in a single call; an existing placeholder first becomes online-only and
// is then dehydrated through an update. modtime serves only as a check, because neither way writes
// it.
Result<Vfs::ConvertToPlaceholderResult, QString> dehydratePlaceholder(const QString &path, qint64 modtime, qint64 size,
    const QByteArray &fileId)
{
    if (modtime <= 0)
        return invalidModtimeText(path, modtime);

    if (!findPlaceholderInfo(path)) {
        const HRESULT result = CfConvertToPlaceholder(handleForPath(path).get(), fileId.constData(),
            static_cast<DWORD>(fileId.size()), CF_CONVERT_FLAG_MARK_IN_SYNC | CF_CONVERT_FLAG_DEHYDRATE, nullptr,
            nullptr);
        if (result != S_OK) {
            const QString message = createErrorMessageForPlaceholderUpdateAndCreate(path,
                QStringLiteral("Couldn't convert to placeholder"));
            qCWarning(lcCfApiWrapper) << message << path << ":" << comErrorText(result);
            return message;
        }
        return Vfs::ConvertToPlaceholderResult::Ok;
    }

    // This comes before the dehydration, because a file still pinned as always local is meant to
    // keep its content.
    setPinState(path, PinState::OnlineOnly, NoRecurse);
    CF_FILE_RANGE range;
    // A single range covers the file from its start: a size of 4096 stands for bytes 0 to 4095.
    // The caller therefore has to pass the full size for all of the content to be dropped.
    range.StartingOffset.QuadPart = 0;
    range.Length.QuadPart = size;
    const HRESULT result = CfUpdatePlaceholder(handleForPath(path).get(), nullptr, fileId.constData(),
        static_cast<DWORD>(fileId.size()), &range, 1, CF_UPDATE_FLAG_MARK_IN_SYNC | CF_UPDATE_FLAG_DEHYDRATE, nullptr,
        nullptr);
    if (result != S_OK) {
        const QString message = createErrorMessageForPlaceholderUpdateAndCreate(path,
            QStringLiteral("Couldn't update placeholder info"));
        qCWarning(lcCfApiWrapper) << message << path << ":" << comErrorText(result);
        return message;
    }
    return Vfs::ConvertToPlaceholderResult::Ok;
}

} // namespace CfApiWrapper
} // namespace Kiv
