#include "cfapi.h"
#include "cfstandin.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QDateTime>
#include <QFileInfo>
#include <QTest>

#include <cstring>
#include <mutex>

#include <unistd.h>

namespace {

// The result is a temporary, so w(x).c_str() is good only inside the full expression that makes
// it. Where a struct keeps the pointer for a later call, as in registerRoot and createFile, the
// string is held in a named local instead.
std::wstring w(const QString &text)
{
    return text.toStdWString();
}

// The provider side for these tests: answers fetch-data with the bytes in `content`, in pieces of
// `piece` bytes, or with a failure.
struct Provider {
    QByteArray content;
    // Must be above zero, since the transfer loop advances by it. The last piece is cut to what is
    // left.
    qint64 piece = 8192;
    bool fail = false;
    // Writes the content through the request's descriptor and reports `reported` bytes of it as written.
    bool throughFile = false;
    // Read only when throughFile is set. init() does not reset it, so a test that sets throughFile
    // sets this too.
    qint64 reported = 0;
    int fetchCalls = 0;
    // Guards fetchCalls alone. The other fields are filled in by a test before it opens a file,
    // and fetchData reads them without the lock.
    std::mutex mutex;
};
// The callback is a plain function and the connection is made with a null context, so this is its
// only way to the fixture's Provider.
Provider *provider = nullptr;

// Counts the call, then answers in one of three ways: a failure for the required range, a write
// through a descriptor, or a series of CfExecute transfers. The last two deal with the whole
// content from offset 0, whatever range was asked for.
void fetchData(const CF_CALLBACK_INFO *info, const CF_CALLBACK_PARAMETERS *params)
{
    {
        std::lock_guard<std::mutex> lock(provider->mutex);
        ++provider->fetchCalls;
    }
    CF_OPERATION_INFO op;
    std::memset(&op, 0, sizeof(op));
    op.StructSize = sizeof(op);
    op.Type = CF_OPERATION_TYPE_TRANSFER_DATA;
    // The two keys tie every answer to the request it belongs to, so both are copied from the
    // callback info.
    op.ConnectionKey = info->ConnectionKey;
    op.TransferKey = info->TransferKey;
    CF_OPERATION_PARAMETERS p;
    std::memset(&p, 0, sizeof(p));
    p.ParamSize = sizeof(p);
    // ProcessInfo is expected because init() connects with CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO. A
    // request without it is answered as a failure, which makes the opening test fail visibly.
    if (provider->fail || !info->ProcessInfo) {
        p.TransferData.CompletionStatus = STATUS_UNSUCCESSFUL;
        // The failure names the whole required range and carries no buffer, as p was zeroed above.
        p.TransferData.Offset = params->FetchData.RequiredFileOffset;
        p.TransferData.Length = params->FetchData.RequiredLength;
        CfExecute(&op, &p);
        return;
    }
    if (provider->throughFile) {
        int fd = -1;
        if (CfStandInOpenTransferFile(info->ConnectionKey, info->TransferKey, &fd) != S_OK)
            return;
        // All of the content goes into the file even when less will be reported, so a test can
        // tell bytes that are merely present from bytes that were declared written. A short write
        // counts as a failure and nothing is reported.
        const bool written = ::pwrite(fd, provider->content.constData(), size_t(provider->content.size()), 0)
            == provider->content.size();
        ::close(fd);
        LARGE_INTEGER offset{0};
        LARGE_INTEGER length{provider->reported};
        if (written)
            CfStandInTransferWritten(info->ConnectionKey, info->TransferKey, offset, length);
        return;
    }
    // With 10000 bytes and pieces of 8192 this sends 8192 bytes at offset 0, then 1808 at offset
    // 8192. Empty content sends nothing at all.
    for (qint64 offset = 0; offset < provider->content.size(); offset += provider->piece) {
        const qint64 length = qMin<qint64>(provider->piece, provider->content.size() - offset);
        p.TransferData.CompletionStatus = STATUS_SUCCESS;
        p.TransferData.Buffer = provider->content.constData() + offset;
        p.TransferData.Offset.QuadPart = offset;
        p.TransferData.Length.QuadPart = length;
        CfExecute(&op, &p);
        // Progress is reported between pieces and not after the last one: 10000 bytes in pieces of
        // 8192 give one report, a file that fits in one piece gives none.
        if (offset + length != provider->content.size()) {
            LARGE_INTEGER total{provider->content.size()};
            LARGE_INTEGER done{offset};
            CfReportProviderProgress(info->ConnectionKey, info->TransferKey, total, done);
        }
    }
}

// The table is passed without a count, so the CF_CALLBACK_TYPE_NONE entry has to stay last to end
// it.
const CF_CALLBACK_REGISTRATION callbacks[] = {
    {CF_CALLBACK_TYPE_FETCH_DATA, fetchData},
    {CF_CALLBACK_TYPE_NONE, nullptr},
};

} // namespace

// Qt Test runs init() before and cleanup() after each test function, and again for each data row.
// All of them share one object, so whatever a test changes in the members stays until init()
// resets it.
class TestCloudFiles : public QObject {
    Q_OBJECT

    Kiv::Test::TestEnv _env;
    QString _root;
    // Filled in by CfConnectSyncRoot in init() and used for disconnecting.
    CF_CONNECTION_KEY _key = 0;
    Provider _provider;

    // Registers the directory with the update flag, so a root that is already registered is
    // updated instead of refused.
    HRESULT registerRoot(const QString &root)
    {
        const std::wstring name = L"VANDRA";
        const std::wstring version = L"1";
        CF_SYNC_REGISTRATION registration{};
        registration.StructSize = sizeof(registration);
        registration.ProviderName = name.c_str();
        registration.ProviderVersion = version.c_str();
        CF_SYNC_POLICIES policies{};
        policies.StructSize = sizeof(policies);
        // Full hydration means that an open needs the entire file, not just the part being read.
        // With always-full population the directory listing is taken as complete, so fetch-data is
        // the only callback the table needs.
        policies.Hydration.Primary = CF_HYDRATION_POLICY_FULL;
        policies.Population.Primary = CF_POPULATION_POLICY_ALWAYS_FULL;
        return CfRegisterSyncRoot(w(root).c_str(), &registration, &policies, CF_REGISTER_FLAG_UPDATE);
    }

    // Creates one placeholder directly under the root. The size is only metadata: no content is
    // handed over here, so tests that open the file set the provider's content to the same length.
    HRESULT createFile(const QString &name, qint64 size, const QByteArray &identity, qint64 modtime = 1700000000)
    {
        const std::wstring relative = w(name);
        CF_PLACEHOLDER_CREATE_INFO info{};
        info.RelativeFileName = relative.c_str();
        info.FsMetadata.BasicInfo.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        // File times count 100 ns ticks from 1601, while modtime is in seconds from 1970. The
        // default 1700000000 becomes 17000000000000000 ticks plus the offset between the two
        // epochs, 133444736000000000.
        info.FsMetadata.BasicInfo.LastWriteTime.QuadPart = modtime * 10000000LL + 116444736000000000LL;
        info.FsMetadata.FileSize.QuadPart = size;
        // Points into the caller's byte array, which outlives the call. The length leaves out the
        // terminating zero, so "id-1" is 4 bytes.
        info.FileIdentity = identity.constData();
        info.FileIdentityLength = static_cast<DWORD>(identity.size());
        info.Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
        DWORD done = 0;
        return CfCreatePlaceholders(w(_root).c_str(), &info, 1, CF_CREATE_FLAG_NONE, &done);
    }

    // Looks the file up by path, so it also works after handles are closed or the file has been
    // renamed.
    CfStandInPlaceholderState stateOf(const QString &path)
    {
        CfStandInPlaceholderState state;
        CfStandInGetState(w(path).c_str(), &state);
        return state;
    }

private slots:
    void init()
    {
        // Set before connecting, because a callback may use the pointer as soon as the root is
        // connected.
        provider = &_provider;
        _provider.content.clear();
        _provider.piece = 8192;
        _provider.fail = false;
        _provider.throughFile = false;
        _provider.fetchCalls = 0;
        CfStandInResetFaults();
        // The number keeps counting across tests and data rows, giving root-1, root-2 and so on.
        // Rows that create the same f.bin therefore never meet a file left by an earlier row.
        static int rootNumber = 0;
        _root = _env.makeDir(QStringLiteral("root-%1").arg(++rootNumber));
        QCOMPARE(registerRoot(_root), S_OK);
        // The first flag asks for the ProcessInfo that fetchData checks. The second keeps this
        // process from triggering hydration by its own opens, which is why the tests open files
        // under another process id.
        QCOMPARE(CfConnectSyncRoot(w(_root).c_str(), callbacks, nullptr,
                     CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO | CF_CONNECT_FLAG_BLOCK_SELF_IMPLICIT_HYDRATION, &_key),
            S_OK);
    }

    void cleanup()
    {
        // Results are ignored on purpose: some tests have already disconnected or unregistered the
        // root, and these calls then have nothing left to do. Disconnecting comes before
        // unregistering.
        CfDisconnectSyncRoot(_key);
        CfUnregisterSyncRoot(w(_root).c_str());
    }

    void syncRootLifecycle()
    {
        // Hides the global of the same name within this test.
        std::wstring provider;
        QVERIFY(CfStandInIsSyncRoot(w(_root).c_str(), &provider));
        QCOMPARE(provider, std::wstring(L"VANDRA"));
        QVERIFY(CfStandInIsConnected(w(_root).c_str()));
        CF_CONNECTION_KEY second = 0;
        // A root takes one connection at a time, so a second one is refused while the first is
        // alive.
        QVERIFY(CfConnectSyncRoot(w(_root).c_str(), callbacks, nullptr, 0, &second) != S_OK);

        QCOMPARE(CfDisconnectSyncRoot(_key), S_OK);
        QVERIFY(CfDisconnectSyncRoot(_key) != S_OK);
        QCOMPARE(CfUnregisterSyncRoot(w(_root).c_str()), S_OK);
        QVERIFY(!CfStandInIsSyncRoot(w(_root).c_str()));
        // Once unregistered, the directory counts as any other, and connecting gives the same
        // error as the directory below that was never a root.
        QCOMPARE(CfConnectSyncRoot(w(_root).c_str(), callbacks, nullptr, 0, &second),
            HRESULT_CLOUD_FILE_NOT_UNDER_SYNC_ROOT);

        const QString outside = _env.makeDir(QStringLiteral("outside"));
        // Even a call with no entries is refused, so the root is checked regardless of the count.
        QCOMPARE(CfCreatePlaceholders(w(outside).c_str(), nullptr, 0, 0, nullptr),
            HRESULT_CLOUD_FILE_NOT_UNDER_SYNC_ROOT);
    }

    void createdPlaceholderIsSparseAndSurvivesRename()
    {
        QCOMPARE(createFile(QStringLiteral("a.bin"), 100000, "id-1"), S_OK);
        const QString path = _root + QStringLiteral("/a.bin");
        CfStandInPlaceholderState state = stateOf(path);
        QVERIFY(state.isPlaceholder);
        QVERIFY(state.dehydrated);
        QCOMPARE(state.logicalSize, qint64(100000));
        QCOMPARE(state.allocatedSize, qint64(0));
        QCOMPARE(state.identity, std::string("id-1"));
        QCOMPARE(state.inSyncState, CF_IN_SYNC_STATE_IN_SYNC);
        QCOMPARE(QFileInfo(path).lastModified().toSecsSinceEpoch(), qint64(1700000000));
        const DWORD attributes = GetFileAttributesW(w(path).c_str());
        QVERIFY(attributes & FILE_ATTRIBUTE_SPARSE_FILE);
        QVERIFY(attributes & FILE_ATTRIBUTE_REPARSE_POINT);

        // The name is taken, so the second create fails. The identity checked after the rename is
        // still "id-1", which shows that the first placeholder was left alone.
        QCOMPARE(createFile(QStringLiteral("a.bin"), 1, "id-2"), HRESULT_FILE_EXISTS);

        const QString renamed = _root + QStringLiteral("/b.bin");
        // An ordinary file system rename that does not go through the cloud files calls, so the
        // placeholder state has to travel with the file itself.
        QVERIFY(QFile::rename(path, renamed));
        state = stateOf(renamed);
        QVERIFY(state.isPlaceholder && state.dehydrated);
        QCOMPARE(state.identity, std::string("id-1"));
    }

    void placeholderInfoAndInSync()
    {
        QCOMPARE(createFile(QStringLiteral("a.txt"), 10, "abc"), S_OK);
        const QString path = _root + QStringLiteral("/a.txt");
        HANDLE handle = nullptr;
        QCOMPARE(CfOpenFileWithOplock(w(path).c_str(), 0, &handle), S_OK);
        std::vector<char> buffer(512);
        DWORD length = 0;
        QCOMPARE(CfGetPlaceholderInfo(handle, CF_PLACEHOLDER_INFO_BASIC, buffer.data(), 512, &length), S_OK);
        auto *info = reinterpret_cast<CF_PLACEHOLDER_BASIC_INFO *>(buffer.data());
        // The length runs to the start of the identity plus its 3 bytes. It is not sizeof the
        // struct, which would include the array's declared size and padding.
        QCOMPARE(length, DWORD(offsetof(CF_PLACEHOLDER_BASIC_INFO, FileIdentity) + 3));
        QCOMPARE(info->InSyncState, CF_IN_SYNC_STATE_IN_SYNC);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(info->FileIdentity), 3), QByteArray("abc"));
        // 20 bytes are too few for the information, so the call reports that there is more instead
        // of succeeding.
        QCOMPARE(CfGetPlaceholderInfo(handle, CF_PLACEHOLDER_INFO_BASIC, buffer.data(), 20, &length),
            HRESULT_MORE_DATA);
        CfCloseHandle(handle);

        // A local change makes it read as not in sync.
        QVERIFY(::truncate(QFile::encodeName(path).constData(), 5) == 0);
        // The file was cut from 10 to 5 bytes behind the API's back, and that alone has to clear
        // the in-sync state set at creation.
        QCOMPARE(stateOf(path).inSyncState, CF_IN_SYNC_STATE_NOT_IN_SYNC);

        // writeFile takes a path relative to the test environment's directory, hence the root's
        // own directory name in front. The file lies inside the root but was never converted.
        const QString plain = _env.writeFile(QFileInfo(_root).fileName() + QStringLiteral("/plain.txt"), "x");
        QCOMPARE(CfOpenFileWithOplock(w(plain).c_str(), 0, &handle), S_OK);
        QCOMPARE(CfGetPlaceholderInfo(handle, CF_PLACEHOLDER_INFO_BASIC, buffer.data(), 512, &length),
            HRESULT_NOT_A_CLOUD_FILE);
        CfCloseHandle(handle);
    }

    void pinStatesRecurse()
    {
        const QString dir = _root + QStringLiteral("/d");
        QVERIFY(QDir().mkpath(dir + QStringLiteral("/e")));
        const QString file = _env.writeFile(QFileInfo(_root).fileName() + QStringLiteral("/d/e/f.txt"), "x");
        // Every level is converted first, so that the directory, its subdirectory and the file can
        // all hold a pin state.
        for (const QString &path : {dir, dir + QStringLiteral("/e"), file}) {
            HANDLE handle = CreateFileW(w(path).c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            QVERIFY(handle != INVALID_HANDLE_VALUE);
            QCOMPARE(CfConvertToPlaceholder(handle, "i", 1, CF_CONVERT_FLAG_MARK_IN_SYNC, nullptr, nullptr), S_OK);
            CloseHandle(handle);
        }
        HANDLE handle = CreateFileW(w(dir).c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        // Recurse-only changes what lies below the directory and skips the directory itself, so it
        // stays unspecified while the file two levels down becomes pinned.
        QCOMPARE(CfSetPinState(handle, CF_PIN_STATE_PINNED, CF_SET_PIN_FLAG_RECURSE_ONLY, nullptr), S_OK);
        QCOMPARE(stateOf(dir).pinState, CF_PIN_STATE_UNSPECIFIED);
        QCOMPARE(stateOf(file).pinState, CF_PIN_STATE_PINNED);
        QVERIFY(GetFileAttributesW(w(file).c_str()) & FILE_ATTRIBUTE_PINNED);
        QCOMPARE(CfSetPinState(handle, CF_PIN_STATE_UNPINNED, CF_SET_PIN_FLAG_RECURSE, nullptr), S_OK);
        QCOMPARE(stateOf(dir).pinState, CF_PIN_STATE_UNPINNED);
        QCOMPARE(stateOf(file).pinState, CF_PIN_STATE_UNPINNED);
        // Without a recurse flag only the directory changes. The file keeps the unpinned state
        // from the call before.
        QCOMPARE(CfSetPinState(handle, CF_PIN_STATE_PINNED, CF_SET_PIN_FLAG_NONE, nullptr), S_OK);
        QCOMPARE(stateOf(file).pinState, CF_PIN_STATE_UNPINNED);
        CloseHandle(handle);
        QCOMPARE(CfSetPinState(nullptr, CF_PIN_STATE_PINNED, 0, nullptr), E_HANDLE);
        // Pin changes never move content.
        QVERIFY(!stateOf(file).dehydrated);
    }

    void dehydrateKeepsSizeAndRefusesPinned()
    {
        const QString path = _env.writeFile(QFileInfo(_root).fileName() + QStringLiteral("/doc.txt"),
            QByteArray(20000, 'd'));
        HANDLE handle = CreateFileW(w(path).c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        QCOMPARE(CfConvertToPlaceholder(handle, "i", 1, CF_CONVERT_FLAG_MARK_IN_SYNC, nullptr, nullptr), S_OK);
        QCOMPARE(CfSetPinState(handle, CF_PIN_STATE_PINNED, 0, nullptr), S_OK);
        // Offset 0 and length 20000, the whole file.
        CF_FILE_RANGE range{{0}, {20000}};
        // Pinned content must stay local, so dehydration is refused. The same range goes through
        // below once the file is unpinned.
        QCOMPARE(CfUpdatePlaceholder(handle, nullptr, nullptr, 0, &range, 1, CF_UPDATE_FLAG_DEHYDRATE, nullptr,
                     nullptr),
            HRESULT_CLOUD_FILE_PINNED);
        QCOMPARE(CfSetPinState(handle, CF_PIN_STATE_UNPINNED, 0, nullptr), S_OK);
        // One call drops the content and replaces the identity "i" with "j". The checks below
        // expect the size to remain 20000 with nothing allocated.
        QCOMPARE(CfUpdatePlaceholder(handle, nullptr, "j", 1, &range, 1,
                     CF_UPDATE_FLAG_DEHYDRATE | CF_UPDATE_FLAG_MARK_IN_SYNC, nullptr, nullptr),
            S_OK);
        CloseHandle(handle);
        const CfStandInPlaceholderState state = stateOf(path);
        QVERIFY(state.dehydrated);
        QCOMPARE(state.logicalSize, qint64(20000));
        QCOMPARE(state.allocatedSize, qint64(0));
        QCOMPARE(state.identity, std::string("j"));
    }

    void heldOpenFileCannotBeOpenedExclusively()
    {
        // Written outside the sync root, so this covers an ordinary file and not a placeholder.
        const QString path = _env.writeFile(QStringLiteral("held.txt"), "x");
        CfStandInSetHeldOpen(w(path).c_str(), true);
        QCOMPARE(CreateFileW(w(path).c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
        // 32 is the Windows sharing violation code. It is read straight after the failed open,
        // before another call can replace it.
        QCOMPARE(GetLastError(), DWORD(32));
        CfStandInSetHeldOpen(w(path).c_str(), false);
        HANDLE handle = CreateFileW(w(path).c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        QVERIFY(handle != INVALID_HANDLE_VALUE);
        CloseHandle(handle);
    }

    void openForRead_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<qint64>("piece");
        QTest::addColumn<bool>("fail");
        QTest::addColumn<HRESULT>("result");
        // Transfers have to start and end on 4096-byte blocks, except that the last may stop at
        // the end of the file. Here 8192 is two blocks and the remaining 1808 bytes end the file.
        QTest::newRow("blocks and a short end") << 10000 << qint64(8192) << false << S_OK;
        QTest::newRow("exact blocks") << 8192 << qint64(4096) << false << S_OK;
        QTest::newRow("provider fails") << 10000 << qint64(8192) << true << HRESULT_CLOUD_FILE_UNSUCCESSFUL;
        // The first piece covers 0 to 3000, which is neither a whole block nor the end of the
        // file, so the open fails although the provider has all the bytes.
        QTest::newRow("pieces not in whole blocks")
            << 10000 << qint64(3000) << false << HRESULT_CLOUD_FILE_UNSUCCESSFUL;
    }

    void openForRead()
    {
        QFETCH(int, size);
        QFETCH(qint64, piece);
        QFETCH(bool, fail);
        QFETCH(HRESULT, result);
        // The letters repeat every 26 bytes and 4096 is not a multiple of 26, so a block put in
        // the wrong place shows up in the comparison.
        QByteArray content(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            content[i] = char('a' + i % 26);
        _provider.content = content;
        _provider.piece = piece;
        _provider.fail = fail;
        QCOMPARE(createFile(QStringLiteral("f.bin"), size, "id"), S_OK);
        const QString path = _root + QStringLiteral("/f.bin");

        // Any process id other than our own will do: an open by the provider's own process is
        // refused without a callback, as openRefusedWithoutCallback checks.
        const CfStandInOpenReport report = CfStandInOpenForRead(w(path).c_str(), ::getpid() + 1);
        QCOMPARE(report.result, result);
        QVERIFY(report.fetchDataCalled);
        // The request must be finished by the time the open returns, on failure as well as on
        // success.
        QCOMPARE(CfStandInTransfersInFlight(), 0);
        const CfStandInPlaceholderState state = stateOf(path);
        // Hydration is all or nothing: a failed open leaves the placeholder dehydrated, with its
        // size and modification time as they were.
        QCOMPARE(state.dehydrated, result != S_OK);
        QCOMPARE(state.logicalSize, qint64(size));
        QCOMPARE(QFileInfo(path).lastModified().toSecsSinceEpoch(), qint64(1700000000));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        if (result == S_OK) {
            QCOMPARE(file.readAll(), content);
            QCOMPARE(state.inSyncState, CF_IN_SYNC_STATE_IN_SYNC);
            // A second open finds the content there.
            QCOMPARE(CfStandInOpenForRead(w(path).c_str(), ::getpid() + 1).fetchDataCalled, false);
        } else {
            // Pieces accepted before a failure must not stay on disk either.
            QCOMPARE(state.allocatedSize, qint64(0));
        }
    }

    /// The provider writes through a descriptor of the request: only what it reports as written counts,
    /// and a request not covered whole leaves nothing behind.
    void openWrittenThroughDescriptor_data()
    {
        QTest::addColumn<qint64>("reported");
        QTest::addColumn<HRESULT>("result");
        QTest::newRow("whole file reported") << qint64(10000) << S_OK;
        // 8192 is a whole number of blocks, but the last 1808 bytes are never declared, so the
        // request is not covered.
        QTest::newRow("blocks reported, the end not") << qint64(8192) << HRESULT_CLOUD_FILE_UNSUCCESSFUL;
        QTest::newRow("range not in whole blocks") << qint64(3000) << HRESULT_CLOUD_FILE_UNSUCCESSFUL;
        // 12288 is three whole blocks, yet it reaches beyond the 10000 bytes of the file.
        QTest::newRow("range past the end") << qint64(12288) << HRESULT_CLOUD_FILE_UNSUCCESSFUL;
    }

    void openWrittenThroughDescriptor()
    {
        QFETCH(qint64, reported);
        QFETCH(HRESULT, result);
        QByteArray content(10000, Qt::Uninitialized);
        for (int i = 0; i < content.size(); ++i)
            content[i] = char('a' + i % 26);
        _provider.content = content;
        _provider.throughFile = true;
        _provider.reported = reported;
        QCOMPARE(createFile(QStringLiteral("f.bin"), content.size(), "id"), S_OK);
        const QString path = _root + QStringLiteral("/f.bin");

        const CfStandInOpenReport report = CfStandInOpenForRead(w(path).c_str(), ::getpid() + 1);
        QCOMPARE(report.result, result);
        const CfStandInPlaceholderState state = stateOf(path);
        // The provider writes all 10000 bytes in every row, so the outcome depends only on what it
        // reported.
        QCOMPARE(state.dehydrated, result != S_OK);
        QCOMPARE(state.logicalSize, qint64(content.size()));
        if (result == S_OK) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), content);
        } else {
            QCOMPARE(state.allocatedSize, qint64(0));
        }
        // No descriptor outside a running request.
        int fd = -1;
        // The key belongs to the request that has just ended. It must be refused whether that
        // request succeeded or failed, and fd must be left untouched.
        QCOMPARE(CfStandInOpenTransferFile(_key, LARGE_INTEGER{report.transferKey}, &fd),
            HRESULT_CLOUD_FILE_INVALID_REQUEST);
        QCOMPARE(fd, -1);
    }

    void openRefusedWithoutCallback_data()
    {
        QTest::addColumn<bool>("ownProcess");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<HRESULT>("result");
        QTest::newRow("provider's own process") << true << true << HRESULT_ACCESS_DENIED;
        QTest::newRow("provider not running") << false << false << HRESULT_CLOUD_FILE_PROVIDER_NOT_RUNNING;
    }

    void openRefusedWithoutCallback()
    {
        QFETCH(bool, ownProcess);
        QFETCH(bool, connected);
        QFETCH(HRESULT, result);
        QCOMPARE(createFile(QStringLiteral("g.bin"), 10, "id"), S_OK);
        // Leaves the root registered but without a provider. The disconnect in cleanup() then
        // finds the connection already gone.
        if (!connected)
            QCOMPARE(CfDisconnectSyncRoot(_key), S_OK);
        const CfStandInOpenReport report = CfStandInOpenForRead(w(_root + QStringLiteral("/g.bin")).c_str(),
            ownProcess ? ::getpid() : ::getpid() + 1);
        QCOMPARE(report.result, result);
        QVERIFY(!report.fetchDataCalled);
        QCOMPARE(_provider.fetchCalls, 0);
    }

    void injectedFailure()
    {
        // The failure is set by function name and lasts until S_OK is set for the same name. The
        // second create reuses the name "x", so it also shows that the failed call left no file
        // behind.
        CfStandInSetFailure("CfCreatePlaceholders", E_INVALIDARG);
        QCOMPARE(createFile(QStringLiteral("x"), 1, "i"), E_INVALIDARG);
        CfStandInSetFailure("CfCreatePlaceholders", S_OK);
        QCOMPARE(createFile(QStringLiteral("x"), 1, "i"), S_OK);
        wchar_t sid[64];
        QVERIFY(CfStandInCurrentUserSid(sid, 64));
        CfStandInSetSidAvailable(false);
        QVERIFY(!CfStandInCurrentUserSid(sid, 64));
    }
};

// Runs the tests with a core application only, so no display is needed. The moc include after it
// is required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestCloudFiles)
#include "tst_cloudfiles.moc"
