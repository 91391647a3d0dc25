/*
 * Runs the socket API server in the same process and thread as its clients and talks to it over
 * real local sockets, so a test has to pump the event loop for either side to move. LineClient
 * does that pumping: a test sends command lines, reads replies, and checks the side effects on
 * files, dialogs, the clipboard, signals or a fake HTTP server. One folder, one account and one
 * journal, built in initTestCase, are shared by the whole run, so tests put back what they change
 * for those that follow. Commands that open windows are queued and run later, which is why many
 * tests first wait for the pending count to reach zero.
 */
#include "socketapi/socketapi.h"

#include "account/dummycredentials.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "config/theme.h"
#include "dialogs/conflictdialog.h"
#include "engine/syncfilestatus.h"
#include "fakeserver.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "folders/navigationpanehelper.h"
#include "modalanswer.h"
#include "pinnedaccountstate.h"
#include "shellextensionutils.h"
#include "socketapi/getorcreatepubliclinkshare.h"
#include "socketapi/shellextensionsserver.h"
#include "socketapi/socketapidialogs.h"
#include "sync/syncengine.h"
#include "sync/syncfilestatustracker.h"
#include "syncjournaldb.h"
#include "testenv.h"
#include "tray/systray.h"
#include "tray/usermodel.h"
#include "utility.h"
#include "widgets/commandwindows.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QLocalSocket>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QUuid>

#include <memory>

#include <pwd.h>
#include <unistd.h>

using namespace Kiv;
using Kiv::Test::PinnedAccountState;

namespace {

/// A file-manager extension: a real local socket speaking the line protocol.
class LineClient {
public:
    // A true result means only that the socket is connected. The server's first line,
    // REGISTER_PATH, arrives once the event loop has run, so callers usually read one line before
    // sending anything.
    bool connectTo(const QString &path)
    {
        _socket.connectToServer(path);
        return _socket.waitForConnected(5000);
    }

    // The caller supplies the line end itself and may put several commands into one call. The
    // flush hands over what the socket takes at once; anything left goes out while the read
    // helpers run the loop.
    void send(const QByteArray &line)
    {
        _socket.write(line);
        _socket.flush();
    }

    /// The next line, running the event loop (the server lives in this thread); null when none comes.
    QString nextLine(int timeoutMs = 5000)
    {
        // A line already buffered is returned before the deadline is looked at, so the timeout
        // counts only while the buffer holds no complete line.
        QDeadlineTimer deadline(timeoutMs);
        while (!_socket.canReadLine()) {
            if (deadline.hasExpired())
                return {};
            // Both calls are needed: processEvents lets the server, in this same thread, read the
            // request and write its reply, and waitForReadyRead then fetches those bytes on the
            // client's side. Blocking on the socket alone would wait for a server that cannot run.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            _socket.waitForReadyRead(10);
        }
        // Drops just the line feed, so "STATUS:NOP:" plus its line end is returned as
        // "STATUS:NOP:". A carriage return sent by the server would stay and make comparisons
        // fail.
        return QString::fromUtf8(_socket.readLine()).chopped(1);
    }

    /// Lines up to and including the one that equals last.
    QStringList linesUntil(const QString &last)
    {
        // Each line gets its own timeout, not the list as a whole. When the lines stop coming, the
        // list so far is returned without last at its end; callers therefore compare the complete
        // list or check endsWith(last).
        QStringList lines;
        while (true) {
            const QString line = nextLine();
            if (line.isNull())
                return lines;
            lines.append(line);
            if (line == last)
                return lines;
        }
    }

    /// The first line that is not pushed by the server on its own (folder registration, status
    /// pushes, view refreshes), checked to begin with prefix.
    bool replyTo(const QString &prefix)
    {
        // The first line that is not a push decides the result and is consumed, even if its prefix
        // differs. Since STATUS lines are skipped as pushes, this cannot be used to wait for the
        // answer to a status query.
        while (true) {
            const QString line = nextLine();
            if (line.isNull())
                return false;
            if (line.startsWith(QLatin1String("REGISTER_PATH:")) || line.startsWith(QLatin1String("UNREGISTER_PATH:"))
                || line.startsWith(QLatin1String("UPDATE_VIEW:")) || line.startsWith(QLatin1String("STATUS:")))
                continue;
            return line.startsWith(prefix);
        }
    }

    /// Whether a line arrives within a short wait (for checking that nothing comes).
    bool hasLineSoon() { return !nextLine(300).isNull(); }

    /// Whether the server ends the connection, reading (and dropping) whatever arrives meanwhile.
    bool isDisconnectedWithin(int timeoutMs)
    {
        // Reading on matters here: a client with a small read buffer would otherwise keep it full,
        // stop taking bytes from the connection and not notice that the server has closed it.
        QDeadlineTimer deadline(timeoutMs);
        while (_socket.state() != QLocalSocket::UnconnectedState) {
            if (deadline.hasExpired())
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            _socket.readAll();
            _socket.waitForReadyRead(10);
        }
        return true;
    }

    // Public, because the test of a client that does not read sets the buffer size and writes to
    // the socket directly, going around the helpers that would read.
    QLocalSocket _socket;
};

// Builds a journal entry as a finished sync would leave it. Every record made here has the same
// etag and file id, so tests tell them apart by path. Paths are relative to the folder root
// without a leading slash, for example "docs/report.txt".
SyncJournalFileRecord makeRecord(const QByteArray &path, ItemType type = ItemTypeFile)
{
    SyncJournalFileRecord record;
    record._path = path;
    record._type = type;
    record._etag = "etag";
    record._fileId = "00000042ocid";
    record._modtime = QDateTime::currentSecsSinceEpoch();
    record._remotePerm = RemotePermissions::fromServerString(QStringLiteral("RDNVCKSW"));
    return record;
}

/// Takes down what the server has opened (the browser, the mail program, files) instead of opening it.
class RecordingDialogs : public SocketApiDialogs {
public:
    // Each call adds one entry that begins with its kind, so a single list comparison checks which
    // program was asked for, with what, and how often. A mail is noted as "mail:", the subject, a
    // bar and the body.
    void openBrowser(const QUrl &url) override { opened.append(QStringLiteral("browser:") + url.toString()); }
    void openEmailComposer(const QString &subject, const QString &body) override
    {
        opened.append(QStringLiteral("mail:") + subject + QLatin1Char('|') + body);
    }
    void openLocalFile(const QString &localPath) override { opened.append(QStringLiteral("file:") + localPath); }

    // Filled in call order and not cleared by the class; each test uses a new object.
    QStringList opened;
};

} // namespace

// Qt Test runs the private slots in the order they are declared, on one object, and calls a slot
// ending in _data first to get the rows for the slot of the same name. Helpers stay outside the
// slots section, or they would be run as tests.
class TestSocketApi : public QObject {
    Q_OBJECT

private:
    // As the application does: the server comes after the folder manager, the tray answers "Move".
    void makeSocketApi()
    {
        // Needs _folderMan to exist. A test that calls this again resets _socketApi beforehand:
        // make_unique builds the new server before the assignment destroys the old one, and the
        // two would want the same socket path.
        _socketApi = std::make_unique<SocketApi>(_folderMan.get());
        _socketApi->setUiDelegate(&_dialogs);
        // Commands that open windows run as soon as control is back in the event loop.
        _socketApi->setWindowCommandInterval(std::chrono::milliseconds(0));
        // The API object is the sender, so the connection ends with it and has to be made again
        // for each new server. Without it MOVE_ITEM would emit a signal that opens no dialog in
        // these tests.
        connect(_socketApi.get(), &SocketApi::moveItemRequested, Systray::instance(),
            &Systray::moveItemToChosenLocation);
    }

    /// The account as one whose server makes secure file drop links, on a loopback server; undone
    /// when the guard ends.
    auto offerSecureFileDrop(const QUrl &serverUrl)
    {
        // The old URL and capabilities are read before anything is replaced. The guard holds its
        // own account pointer, so the account is still there when it runs.
        const AccountPtr account = _accountState->account();
        const QUrl url = account->url();
        const QVariantMap capabilities = account->capabilities().raw();
        account->setUrl(serverUrl);
        account->setServerVersion(QStringLiteral("28.0.0"));
        // This replaces the whole capability map; nothing of the earlier one is merged in. File
        // sharing and end-to-end encryption are both announced, the latter with an API version.
        account->setCapabilities({{QStringLiteral("files_sharing"), QVariantMap{{QStringLiteral("api_enabled"), true}}},
            {QStringLiteral("end-to-end-encryption"),
                QVariantMap{{QStringLiteral("enabled"), true},
                    {QStringLiteral("api-version"), QStringLiteral("1.2")}}}});
        // The caller has to keep the returned guard in a named variable. Dropped as a temporary,
        // it would put the old account settings back before the test sends its first command.
        return qScopeGuard([account, url, capabilities] {
            account->setUrl(url);
            account->setServerVersion(QString());
            account->setCapabilities(capabilities);
        });
    }

    // The folder root in the form the server writes into its replies: native separators and no
    // slash at the end.
    QString nativeRoot() const { return QDir::toNativeSeparators(_folder->cleanLocalPath()); }
    // Gives a path with forward slashes. cleanLocalPath() ends without a slash, so one is added:
    // "docs" becomes the root followed by "/docs". An empty relative path would leave a trailing
    // slash, so tests use cleanLocalPath() itself for the root.
    QString fileInFolder(const QString &relative) const
    {
        return _folder->cleanLocalPath() + QLatin1Char('/') + relative;
    }

private slots:
    void initTestCase()
    {
        // The environment comes first because the server's socket lies in its runtime folder and
        // the sync folder in its root; both paths are taken from it below.
        _env = std::make_unique<Test::TestEnv>();
        QVERIFY(_env->isValid());
        AccountPtr account = AccountManager::createAccount();
        // No server is expected on this loopback port, so requests to the account fail. Tests that
        // need answers point the account at a FakeServer for their own duration and then restore
        // this URL.
        account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:9/")));
        auto *credentials = new DummyCredentials;
        credentials->_user = QStringLiteral("alice");
        account->setCredentials(credentials);
        // The raw pointer gives access to pin() on the test type, while _accountStateRef, set
        // right after it, keeps the object alive until cleanupTestCase.
        _accountState = new PinnedAccountState(account, PinnedAccountState::Checks::Run);
        _accountStateRef = AccountStatePtr(_accountState);
        _accountState->pin(AccountState::Connected);

        // The folder manager has to exist before the next three steps, since the user model, the
        // tray and the socket server are each handed a pointer to it.
        _folderMan = std::make_unique<FolderMan>(&_accountManager);
        UserModel::instance()->setManagers(&_accountManager, _folderMan.get());
        Systray::instance()->setManagers(&_accountManager, _folderMan.get());
        makeSocketApi();
        _localPath = _env->makeDir(QStringLiteral("sync"));
        _env->makeDir(QStringLiteral("sync/docs"));
        // These files differ in what the journal will know. report.txt gets a record further down
        // and counts as synced; new.txt and the conflict copy get none, and the menu, share and
        // lock tests depend on that difference.
        _env->writeFile(QStringLiteral("sync/docs/report.txt"), "report");
        _env->writeFile(QStringLiteral("sync/new.txt"), "new");
        _env->writeFile(QStringLiteral("sync/notes (conflicted copy 2024-01-02 030405).txt"), "conflict");
        FolderDefinition definition;
        // The alias is the key by which registeredAliases(), slotRegisterPath() and
        // slotUnregisterPath() know this folder in later tests.
        definition.alias = QStringLiteral("main");
        definition.localPath = FolderDefinition::normalizeLocalPath(_localPath);
        definition.targetPath = QStringLiteral("/");
        _folder = _folderMan->addFolder(_accountState, definition);
        QVERIFY(_folder);
        // The records are written straight into the journal instead of waiting for a sync, so the
        // tests have synced items without a server behind them.
        QVERIFY(_folder->journal()->setFileRecord(makeRecord("docs", ItemTypeDirectory)));
        QVERIFY(_folder->journal()->setFileRecord(makeRecord("docs/report.txt")));
        _env->makeDir(QStringLiteral("sync/vault"));
        _env->makeDir(QStringLiteral("sync/vault/inner"));
        // Two encrypted folders, one inside the other: vault is the top of the encrypted tree, and
        // vault/inner also carries a mangled name. The secure file drop tests expect a link for
        // the first and a refusal for the second.
        SyncJournalFileRecord vault = makeRecord("vault", ItemTypeDirectory);
        vault._e2eEncryptionStatus = SyncJournalFileRecord::EncryptedMigratedV1_2;
        QVERIFY(_folder->journal()->setFileRecord(vault));
        SyncJournalFileRecord inner = makeRecord("vault/inner", ItemTypeDirectory);
        inner._e2eEncryptionStatus = SyncJournalFileRecord::EncryptedMigratedV1_2;
        inner._e2eMangledName = "vault/0123abcd";
        QVERIFY(_folder->journal()->setFileRecord(inner));
        QVERIFY(!_socketApi->serverPath().isEmpty());
    }

    void cleanupTestCase()
    {
        _folderMan.reset();
        _socketApi.reset();
        _accountStateRef.reset();
        // Released last, because the folder, its journal and the server's socket all lie in
        // directories of this environment.
        _env.reset();
    }

    void serverIsPerUserInTheRuntimeFolder()
    {
        const QString path = _socketApi->serverPath();
        QCOMPARE(path,
            _env->runtimeDir() + QStringLiteral("/vandra-") + QString::fromLocal8Bit(::getpwuid(::getuid())->pw_name));
        // The user name comes from the system, not from the environment.
        const QByteArray user = qgetenv("USER");
        qunsetenv("USER");
        // The name is worked out afresh while USER is unset. Were it read from the environment, it
        // would now differ from the path the running server was given.
        QCOMPARE(SocketApi::serverName(), path);
        qputenv("USER", user);
        // The mask keeps just the read and write bits of group and others. Mode 0600 leaves
        // nothing and passes; 0640 leaves the group's read bit and fails. Execute bits and the
        // owner's own bits are not judged.
        QCOMPARE(QFileInfo(path).permissions()
                & (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup | QFile::WriteGroup),
            QFile::Permissions());
    }

    void connectingClientGetsRegisteredFolders()
    {
        // The client sends nothing before it reads: the registration comes as a greeting on
        // connecting. Other tests call nextLine() once after connecting to take this line out of
        // the way of their own replies.
        LineClient client;
        QVERIFY(client.connectTo(_socketApi->serverPath()));
        QCOMPARE(client.nextLine(), QStringLiteral("REGISTER_PATH:") + nativeRoot());
    }

    void replies_data()
    {
        // An empty last means that a single line is read as the whole answer. Rows whose answer
        // has several lines name the final one instead, and reading goes on until that line turns
        // up.
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QString>("last");
        QTest::addColumn<QStringList>("expected");

        const QString version = QStringLiteral("VERSION:") + Theme::instance()->version() + QStringLiteral(":1.1");
        QTest::newRow("version without colon") << QByteArray("VERSION\n") << version << QStringList{version};
        // The verb is matched without regard to case, and the carriage return before the line end
        // does not become part of the argument; the answer is the same as for a plain VERSION.
        QTest::newRow("version in lower case with CR LF")
            << QByteArray("version:\r\n") << version << QStringList{version};
        // With a key as argument just that one string is sent, still framed by BEGIN and END so
        // that a client can read it like the complete list.
        QTest::newRow("one string by key")
            << QByteArray("GET_STRINGS:CONTEXT_MENU_ICON\n") << QStringLiteral("GET_STRINGS:END")
            << QStringList{QStringLiteral("GET_STRINGS:BEGIN"), QStringLiteral("STRING:CONTEXT_MENU_ICON:Corvane"),
                   QStringLiteral("GET_STRINGS:END")};
        // Unlike the verb, the key has to match in case. An unknown key is no error: the frame
        // comes back with nothing in it.
        QTest::newRow("key is case-sensitive")
            << QByteArray("GET_STRINGS:context_menu_icon\n") << QStringLiteral("GET_STRINGS:END")
            << QStringList{QStringLiteral("GET_STRINGS:BEGIN"), QStringLiteral("GET_STRINGS:END")};
        QTest::newRow("share menu title")
            << QByteArray("SHARE_MENU_TITLE\n") << QString()
            << QStringList{QStringLiteral("SHARE_MENU_TITLE:") + Theme::instance()->appNameGUI()};
        // The error quotes the handler signature that was looked up, "command_" followed by the
        // verb. An empty line goes the same way with an empty verb, so it gets an answer too and
        // the connection stays open.
        QTest::newRow("unknown verb")
            << QByteArray("NO_SUCH_THING:x\n") << QString()
            << QStringList{QStringLiteral("ERROR:Function command_NO_SUCH_THING(QString,SocketListener*) not found")};
        QTest::newRow("empty line") << QByteArray("\n") << QString()
                                    << QStringList{QStringLiteral(
                                           "ERROR:Function command_(QString,SocketListener*) not found")};
        // An asynchronous command has the form id, bar, payload. Here 17 is the id, and the REJECT
        // line repeats it so that the client can match the refusal to its request; the general
        // ERROR line comes before it.
        QTest::newRow("async without method")
            << QByteArray("ASYNC_FOO:17|{}\n") << QStringLiteral("REJECT|17|command not found")
            << QStringList{QStringLiteral("ERROR:Function command_ASYNC_FOO(QSharedPointer<SocketApiJob>) not found"),
                   QStringLiteral("REJECT|17|command not found")};
        // Without the bar there is no id to reject, so an argument error is sent in place of
        // REJECT. The VERSION after it checks that a malformed line does not stop the reading of
        // those that follow.
        QTest::newRow("async without payload, next line still read")
            << QByteArray("ASYNC_FOO:17\nVERSION\n") << version
            << QStringList{QStringLiteral("ERROR:Function command_ASYNC_FOO(QSharedPointer<SocketApiJob>) not found"),
                   QStringLiteral("ERROR:argument count is wrong"), version};
        // A path in no sync folder gets NOP and is echoed as it was sent, so the client can still
        // assign the answer.
        QTest::newRow("status outside every folder")
            << QByteArray("RETRIEVE_FILE_STATUS:/elsewhere/a.txt\n") << QString()
            << QStringList{QStringLiteral("STATUS:NOP:/elsewhere/a.txt")};
        QTest::newRow("status of an empty path")
            << QByteArray("RETRIEVE_FOLDER_STATUS:\n") << QString() << QStringList{QStringLiteral("STATUS:NOP:")};
        // The byte 0x1e separates the paths of one request. The escape ends where it should
        // because the slash after it is not a hexadecimal digit; a path beginning with a letter
        // from a to f would be swallowed into it.
        QTest::newRow("menu for paths in no folder")
            << QByteArray("GET_MENU_ITEMS:/elsewhere/a\x1e/elsewhere/b\n") << QStringLiteral("GET_MENU_ITEMS:END")
            << QStringList{QStringLiteral("GET_MENU_ITEMS:BEGIN"), QStringLiteral("GET_MENU_ITEMS:END")};
    }

    void replies()
    {
        QFETCH(QByteArray, request);
        QFETCH(QString, last);
        QFETCH(QStringList, expected);
        LineClient client;
        QVERIFY(client.connectTo(_socketApi->serverPath()));
        QCOMPARE(client.nextLine(), QStringLiteral("REGISTER_PATH:") + nativeRoot());
        client.send(request);
        // Whole lists are compared, so an extra line, a wrong order or a timeout that cuts the
        // list short each fail the row.
        const QStringList lines = last.isEmpty() ? QStringList{client.nextLine()} : client.linesUntil(last);
        QCOMPARE(lines, expected);
    }

    void fileStatusInAFolder_data()
    {
        QTest::addColumn<QString>("verb");
        QTest::addColumn<QString>("relative");
        QTest::newRow("synced file") << QStringLiteral("RETRIEVE_FILE_STATUS") << QStringLiteral("docs/report.txt");
        // Asks for a file with the folder verb: the answer has to be the same as for the file
        // verb, since the expected word is taken from the path alone.
        QTest::newRow("same file as folder query")
            << QStringLiteral("RETRIEVE_FOLDER_STATUS") << QStringLiteral("docs/report.txt");
        QTest::newRow("folder") << QStringLiteral("RETRIEVE_FOLDER_STATUS") << QStringLiteral("docs");
        QTest::newRow("root") << QStringLiteral("RETRIEVE_FOLDER_STATUS") << QString();
    }

    void fileStatusInAFolder()
    {
        QFETCH(QString, verb);
        QFETCH(QString, relative);
        const QString path = relative.isEmpty() ? _folder->cleanLocalPath() : fileInFolder(relative);
        // The expected word comes from the tracker itself, so the test checks that the socket
        // reports what the engine knows without fixing the state. The check against NOP keeps it
        // from passing just because neither side knows the file.
        const QString word = _folder->syncEngine().syncFileStatusTracker().fileStatus(relative).toSocketAPIString();
        QVERIFY(word != QLatin1String("NOP"));

        LineClient client;
        QVERIFY(client.connectTo(_socketApi->serverPath()));
        client.nextLine();
        client.send(verb.toUtf8() + ':' + path.toUtf8() + '\n');
        QCOMPARE(client.nextLine(),
            QStringLiteral("STATUS:") + word + QLatin1Char(':') + QDir::toNativeSeparators(path));
    }

    void statusPushReachesOnlyClientsThatAsked()
    {
        LineClient asking;
        LineClient other;
        QVERIFY(asking.connectTo(_socketApi->serverPath()));
        QVERIFY(other.connectTo(_socketApi->serverPath()));
        // Both greetings are taken out first; one left unread in the second client would look like
        // a status push in the final check.
        asking.nextLine();
        other.nextLine();
        // The query is what makes this client count as interested. It names docs/report.txt, while
        // the push below is for docs/other.txt: having asked about one file in a directory is
        // enough to hear of another one there.
        asking.send("RETRIEVE_FILE_STATUS:" + fileInFolder(QStringLiteral("docs/report.txt")).toUtf8() + '\n');
        QVERIFY(asking.nextLine().startsWith(QLatin1String("STATUS:")));

        // The tracker's own push signal is what the folder manager connected.
        const QString changed = fileInFolder(QStringLiteral("docs/other.txt"));
        emit _folder->syncEngine().syncFileStatusTracker().fileStatusChanged(changed,
            SyncFileStatus(SyncFileStatus::StatusSync));
        QCOMPARE(asking.nextLine(), QStringLiteral("STATUS:SYNC:") + QDir::toNativeSeparators(changed));
        // Waits 300 ms for a line that should not come. This client has sent no query, so the push
        // has to pass it by.
        QVERIFY(!other.hasLineSoon());
    }

    // A server made after folders were set up announces them, pushes their files' states and
    // withdraws them when they go, as it does for folders added later.
    void serverMadeAfterItsFoldersKnowsThem()
    {
        // The server is taken down before the folder is added, so it cannot learn of the folder
        // through a signal and has to find it when it is constructed.
        _socketApi.reset();
        _env->writeFile(QStringLiteral("early/a.txt"), "a");
        FolderDefinition definition;
        definition.alias = QStringLiteral("early");
        definition.localPath = FolderDefinition::normalizeLocalPath(_env->makeDir(QStringLiteral("early")));
        definition.targetPath = QStringLiteral("/early");
        Folder *folder = _folderMan->addFolder(_accountState, definition);
        QVERIFY(folder);
        makeSocketApi();
        QCOMPARE(_socketApi->registeredAliases(), (QSet<QString>{QStringLiteral("early"), QStringLiteral("main")}));

        LineClient client;
        QVERIFY(client.connectTo(_socketApi->serverPath()));
        const QString root = QDir::toNativeSeparators(folder->cleanLocalPath());
        // One greeting comes for each folder, in no fixed order, so the two lines are gathered
        // first and then searched for the new root.
        const QStringList registered = {client.nextLine(), client.nextLine()};
        QVERIFY(registered.contains(QStringLiteral("REGISTER_PATH:") + root));
        const QString asked = folder->cleanLocalPath() + QStringLiteral("/a.txt");
        client.send("RETRIEVE_FILE_STATUS:" + asked.toUtf8() + '\n');
        // Lines about other files may come first, so reading goes on until one ends with the path
        // asked for. On a timeout the line is null, the loop ends and the startsWith check fails.
        QString line = client.nextLine();
        while (!line.isNull() && !line.endsWith(QDir::toNativeSeparators(asked)))
            line = client.nextLine();
        QVERIFY(line.startsWith(QLatin1String("STATUS:")));

        const QString changed = folder->cleanLocalPath() + QStringLiteral("/b.txt");
        // Emitted directly on the tracker, without a sync. It reaches the client only if the late
        // server connected to the trackers of the folders that were already there, and if the
        // query above made the client interested.
        emit folder->syncEngine().syncFileStatusTracker().fileStatusChanged(changed,
            SyncFileStatus(SyncFileStatus::StatusSync));
        const QString pushed = QStringLiteral("STATUS:SYNC:") + QDir::toNativeSeparators(changed);
        QVERIFY(client.linesUntil(pushed).endsWith(pushed));

        // Checks the withdrawal and also returns the setup to the single folder "main", which
        // later tests count on when they read one greeting per connection.
        _folderMan->removeFolder(folder);
        const QString withdrawn = QStringLiteral("UNREGISTER_PATH:") + root;
        QVERIFY(client.linesUntil(withdrawn).endsWith(withdrawn));
        QCOMPARE(_socketApi->registeredAliases(), QSet<QString>{QStringLiteral("main")});
    }

    void registrationIsSentOncePerAlias()
    {
        LineClient client;
        QVERIFY(client.connectTo(_socketApi->serverPath()));
        client.nextLine();
        SocketApi *api = _socketApi.get();
        QVERIFY(api->registeredAliases().contains(QStringLiteral("main")));
        // The alias is already registered since the server started, so a second call must not send
        // anything to connected clients.
        api->slotRegisterPath(QStringLiteral("main"));
        QVERIFY(!client.hasLineSoon());
        api->slotUnregisterPath(QStringLiteral("main"));
        QCOMPARE(client.nextLine(), QStringLiteral("UNREGISTER_PATH:") + nativeRoot());
        // Besides checking that an alias can be registered again after its withdrawal, this
        // restores the state for later tests, whose clients expect the greeting for this folder.
        api->slotRegisterPath(QStringLiteral("main"));
        QCOMPARE(client.nextLine(), QStringLiteral("REGISTER_PATH:") + nativeRoot());
    }

    void menuItems_data()
    {
        // An entry consists of the command, its flags and the text shown. The flag d is expected
        // where the item has no journal record: new.txt gets "ACTIVITY:d:", docs/report.txt gets
        // "ACTIVITY::". A folder gets no activity entry, and a conflict copy gets an enabled
        // RESOLVE_CONFLICT although it was not synced.
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QStringList>("entries");
        QTest::newRow("synced file") << QStringLiteral("docs/report.txt")
                                     << QStringList{QStringLiteral("MENU_ITEM:ACTIVITY::Activity"),
                                            QStringLiteral("MENU_ITEM:OPEN_PRIVATE_LINK::Open in browser")};
        QTest::newRow("new file in the root") << QStringLiteral("new.txt")
                                              << QStringList{QStringLiteral("MENU_ITEM:ACTIVITY:d:Activity"),
                                                     QStringLiteral("MENU_ITEM:OPEN_PRIVATE_LINK:d:Open in browser")};
        QTest::newRow("synced folder") << QStringLiteral("docs")
                                       << QStringList{QStringLiteral("MENU_ITEM:OPEN_PRIVATE_LINK::Open in browser")};
        QTest::newRow("conflict copy in the root")
            << QStringLiteral("notes (conflicted copy 2024-01-02 030405).txt")
            << QStringList{QStringLiteral("MENU_ITEM:ACTIVITY:d:Activity"),
                   QStringLiteral("MENU_ITEM:OPEN_PRIVATE_LINK:d:Open in browser"),
                   QString::fromUtf8("MENU_ITEM:RESOLVE_CONFLICT::Resolve conflict …")};
    }

    void menuItems()
    {
        QFETCH(QString, relative);
        QFETCH(QStringList, entries);
        LineClient client;
        QVERIFY(client.connectTo(_socketApi->serverPath()));
        client.nextLine();
        client.send("GET_MENU_ITEMS:" + fileInFolder(relative).toUtf8() + '\n');
        // The frame is added here so that the rows list just the entries. The comparison also
        // fixes their order and rules out further ones.
        const QStringList expected = QStringList{QStringLiteral("GET_MENU_ITEMS:BEGIN")} + entries
            + QStringList{QStringLiteral("GET_MENU_ITEMS:END")};
        QCOMPARE(client.linesUntil(QStringLiteral("GET_MENU_ITEMS:END")), expected);
    }

    void shareCommand()
    {
        // The spy is set up before the first request, so it would also count a signal wrongly
        // emitted for one of the two refused items.
        QSignalSpy spy(_socketApi.get(), &SocketApi::shareCommandReceived);
        LineClient client;
        QVERIFY(client.connectTo(_socketApi->serverPath()));
        client.nextLine();
        client.send("SHARE:" + fileInFolder(QStringLiteral("new.txt")).toUtf8() + '\n');
        QCOMPARE(client.nextLine(),
            QStringLiteral("SHARE:NOTSYNCED:") + QDir::toNativeSeparators(fileInFolder(QStringLiteral("new.txt"))));
        // The folder root is refused just like the file without a record: it belongs to the folder
        // but cannot be shared itself.
        client.send("SHARE:" + _folder->cleanLocalPath().toUtf8() + '\n');
        QCOMPARE(client.nextLine(), QStringLiteral("SHARE:NOTSYNCED:") + nativeRoot());
        client.send("SHARE:" + fileInFolder(QStringLiteral("docs/report.txt")).toUtf8() + '\n');
        QCOMPARE(client.nextLine(),
            QStringLiteral("SHARE:OK:") + QDir::toNativeSeparators(fileInFolder(QStringLiteral("docs/report.txt"))));
        // The signal is waited for because it may come after the reply; it goes through the queue
        // of window commands. One signal for three requests shows that the two refusals emitted
        // none. It carries the local path, not the native form used in the reply.
        QTRY_COMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), fileInFolder(QStringLiteral("docs/report.txt")));
    }

    void shellExtensionsCustomState_data()
    {
        // The request column is a key for the test, not the bytes that are sent. "missing", for
        // example, becomes docs/missing.txt, for which no record is written. An empty states array
        // means a known item without a state, while an answer without customStateData means that
        // the server had nothing to say about the path.
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("locked and shared") << QByteArray(
            "locked-shared") << QByteArray("{\"customStateData\":{\"states\":[0,1]},\"version\":\"2.0\"}");
        QTest::newRow("neither") << QByteArray("plain")
                                 << QByteArray("{\"customStateData\":{\"states\":[]},\"version\":\"2.0\"}");
        QTest::newRow("not in the journal") << QByteArray("missing") << QByteArray("{\"version\":\"2.0\"}");
        QTest::newRow("wrong version") << QByteArray("old-version") << QByteArray("{\"version\":\"2.0\"}");
        QTest::newRow("outside every folder") << QByteArray("outside") << QByteArray("{\"version\":\"2.0\"}");
    }

    void shellExtensionsCustomState()
    {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, reply);

        // Both records are written again for each row and stay in the journal afterwards. No such
        // files are made on disk, so the answers can rest on the journal alone.
        SyncJournalFileRecord lockedShared = makeRecord("docs/locked-shared.txt");
        lockedShared._lockstate._locked = true;
        lockedShared._isShared = true;
        lockedShared._lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(_folder->journal()->setFileRecord(lockedShared));
        SyncJournalFileRecord plain = makeRecord("docs/plain.txt");
        plain._lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(_folder->journal()->setFileRecord(plain));

        QString path = fileInFolder(QStringLiteral("docs/") + QString::fromUtf8(request) + QStringLiteral(".txt"));
        QString version = QStringLiteral("2.0");
        // Two keys change the request instead of naming a file. The wrong version is asked for
        // plain.txt, which has a record, so the bare answer can only be due to the version.
        if (request == "old-version") {
            path = fileInFolder(QStringLiteral("docs/plain.txt"));
            version = QStringLiteral("1.0");
        } else if (request == "outside") {
            path = QStringLiteral("/elsewhere/plain.txt");
        }

        // A server of its own, separate from the line protocol. Being local to the test, it gives
        // up its socket name at the end of each row, and the next row can listen there again.
        ShellExtensionsServer server(_folderMan.get());
        QVERIFY(server.isListening());
        QCOMPARE(server.serverPath(), _env->runtimeDir() + QLatin1Char('/') + VfsShellExtensions::localServerName());
        QLocalSocket client;
        client.connectToServer(server.serverPath());
        QVERIFY(client.waitForConnected(5000));
        // The text is joined without JSON escaping, so a path used here must not contain quotes or
        // backslashes.
        const QByteArray json = "{\"version\":\"" + version.toUtf8()
            + "\",\"customStateProviderRequest\":{\"filePath\":\"" + QDir::toNativeSeparators(path).toUtf8() + "\"}}";
        // The request may arrive in pieces.
        client.write(json.left(10));
        client.flush();
        // Runs the event loop between the two writes so that the server can see the first ten
        // bytes, the text {"version" with its brace and quotes, on their own. It has to keep them
        // and wait for more instead of giving up on incomplete JSON.
        QTest::qWait(0);
        client.write(json.mid(10));
        client.flush();
        // Either condition ends the wait: enough bytes for the expected answer, or a connection
        // the server has closed. A shorter answer thus fails in the comparison below and not by
        // running into the timeout.
        QTRY_VERIFY(client.state() == QLocalSocket::UnconnectedState || client.bytesAvailable() >= reply.size());
        QCOMPARE(client.readAll(), reply);
    }

    void navigationPaneEntries()
    {
        const QString nameSpace = QStringLiteral(
            "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace\\");
        const QString newStartPanel = QStringLiteral(
            "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel");
        // Another program's entry is left alone; a leftover entry of this program is removed.
        const QString foreign = QStringLiteral("{11111111-2222-3333-4444-555555555555}");
        const QString leftover = QStringLiteral("{66666666-7777-8888-9999-000000000000}");
        // Two entries that differ in their ApplicationName, which is how the helper tells its own
        // entries from others. Neither id belongs to a current folder.
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, nameSpace + foreign, QStringLiteral("ApplicationName"),
            REG_SZ, QStringLiteral("Other")));
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, nameSpace + leftover, QStringLiteral("ApplicationName"),
            REG_SZ, QStringLiteral("VANDRA")));

        NavigationPaneHelper &helper = _folderMan->navigationPaneHelper();
        QSignalSpy updated(&helper, &NavigationPaneHelper::registryUpdated);
        helper.setShowInExplorerNavigationPane(true);
        // Several requests in quick succession have to be merged: the loop asks four times, and a
        // single registryUpdated may follow.
        for (int i = 0; i < 4; ++i)
            helper.scheduleRegistryUpdate();
        QVERIFY(updated.wait());
        QCOMPARE(updated.count(), 1);

        // The folder's class id in braces is the name of its registry keys and, in NewStartPanel,
        // of a value. A null id would give a key shared by every folder without one, hence the
        // check.
        const QString t = _folder->navigationPaneClsid().toString(QUuid::WithBraces);
        QVERIFY(!_folder->navigationPaneClsid().isNull());
        const QString classKey = QStringLiteral("Software\\Classes\\CLSID\\") + t;
        // An empty value name reads the default value of the key, which holds the name shown for
        // the folder.
        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, classKey, QString()).toString(),
            _folder->shellDisplayName());
        // Read from the branch for 32-bit programs, so this also shows that the entry is written
        // there and not just under the plain CLSID key.
        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER,
                     QStringLiteral("Software\\Classes\\Wow6432Node\\CLSID\\") + t
                         + QStringLiteral("\\Instance\\InitPropertyBag"),
                     QStringLiteral("TargetFolderPath"))
                     .toString(),
            nativeRoot());
        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, classKey + QStringLiteral("\\ShellFolder"),
                     QStringLiteral("Attributes"))
                     .toUInt(),
            0xF080004Du);
        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, nameSpace + t, QStringLiteral("ApplicationName"))
                     .toString(),
            QStringLiteral("VANDRA"));
        // A value of 1 under HideDesktopIcons keeps the entry off the desktop itself; without it
        // the folder would show up there as well as in the navigation pane.
        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, newStartPanel, t).toUInt(), 1u);
        QVERIFY(Utility::registryKeyExists(HKEY_CURRENT_USER, nameSpace + foreign));
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, nameSpace + leftover));

        // Turning the setting off has to take back each part written above: the class key, the
        // NameSpace key and the value that hides the icon. The other program's entry must outlast
        // this as well.
        helper.setShowInExplorerNavigationPane(false);
        QVERIFY(updated.wait());
        // The update of the change back, scheduled later, marks the end: the four requests made one update.
        QCOMPARE(updated.count(), 2);
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, classKey));
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, nameSpace + t));
        QVERIFY(Utility::registryGetKeyValue(HKEY_CURRENT_USER, newStartPanel, t).isNull());
        QVERIFY(Utility::registryKeyExists(HKEY_CURRENT_USER, nameSpace + foreign));
    }

    void deleteItemAsksFirst_data()
    {
        QTest::addColumn<QDialogButtonBox::StandardButton>("answer");
        QTest::addColumn<bool>("deleted");

        QTest::newRow("yes") << QDialogButtonBox::Yes << true;
        QTest::newRow("no") << QDialogButtonBox::No << false;
    }

    void deleteItemAsksFirst()
    {
        QFETCH(QDialogButtonBox::StandardButton, answer);
        QFETCH(bool, deleted);

        // Written anew for each row, since the row that answers yes has the file deleted.
        const QString path = _env->writeFile(QStringLiteral("sync/drop.txt"), "drop");
        bool asked = false;
        // Installed before the command is sent, because the box opens while the event loop runs
        // inside the waits below. The cast works since QMessageBox and QDialogButtonBox give their
        // standard buttons the same values.
        Test::answerNextModal([&asked, answer](QWidget *dialog) {
            auto *box = qobject_cast<QMessageBox *>(dialog);
            asked = box && box->windowTitle() == QStringLiteral("Confirm deletion");
            if (box)
                box->button(static_cast<QMessageBox::StandardButton>(answer))->click();
        });
        LineClient client;
        QVERIFY(client.connectTo(_socketApi->serverPath()));
        client.send("DELETE_ITEM:" + path.toUtf8() + '\n');
        QTRY_VERIFY(asked);
        QTRY_COMPARE(QFile::exists(path), !deleted);
        // Clears the file away after the row that answers no; after yes there is nothing left to
        // remove.
        QFile::remove(path);
    }

    // The socket API opens no window: without a delegate nobody is asked, and nothing is deleted.
    void deleteItemWithoutDelegateKeepsTheItem()
    {
        const QString path = _env->writeFile(QStringLiteral("sync/unasked.txt"), "kept");
        _socketApi->setUiDelegate(nullptr);
        // The guard puts the shared delegate back even when a check below fails and returns early;
        // without it later tests would get no dialogs.
        const auto restore = qScopeGuard([this] { _socketApi->setUiDelegate(&_dialogs); });
        LineClient client;
        QVERIFY(client.connectTo(_socketApi->serverPath()));
        client.nextLine();
        // The VERSION reply shows that the line before it has been read. After that the queue has
        // to run empty and posted events have to be delivered: checking for a box any earlier
        // would pass merely because the command had not run yet.
        client.send("DELETE_ITEM:" + path.toUtf8() + "\nVERSION\n");
        QVERIFY(client.replyTo(QStringLiteral("VERSION:")));
        QTRY_COMPARE(_socketApi->pendingWindowCommands(), 0);
        QCoreApplication::sendPostedEvents();
        QVERIFY(!QApplication::activeModalWidget());
        QVERIFY(QFile::exists(path));
        QFile::remove(path);
    }

    // The server opens nothing itself: the browser, the mail program and files open through its delegate.
    void openingGoesThroughTheDelegate_data()
    {
        // The opens column is a key into the table of expected entries; an empty one means that
        // nothing may be opened. The file outside exists on disk, so its row tests the folder
        // check and not a failed lookup.
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<bool>("inside");
        QTest::addColumn<QString>("opens");
        QTest::newRow("file") << QByteArray("OPEN") << true << QStringLiteral("file");
        QTest::newRow("file outside the folders") << QByteArray("OPEN") << false << QString();
        QTest::newRow("private link") << QByteArray("OPEN_PRIVATE_LINK") << true << QStringLiteral("browser");
        QTest::newRow("private link by mail") << QByteArray("EMAIL_PRIVATE_LINK") << true << QStringLiteral("mail");
    }

    void openingGoesThroughTheDelegate()
    {
        QFETCH(QByteArray, command);
        QFETCH(bool, inside);
        QFETCH(QString, opens);
        const QString path = inside ? fileInFolder(QStringLiteral("docs/report.txt"))
                                    : _env->writeFile(QStringLiteral("outside.txt"), "outside");
        SyncJournalFileRecord record;
        // Read back from the journal because the fallback link is built from the numeric part of
        // the stored file id.
        QVERIFY(_folder->journal()->getFileRecord(QStringLiteral("docs/report.txt"), &record));
        // Nothing answers the server's question for the link: the link made of the file id is taken.
        const QString link = _accountState->account()->deprecatedPrivateLinkUrl(record.numericFileId()).toString();
        const QHash<QString, QString> expected{{QStringLiteral("file"), QStringLiteral("file:") + path},
            {QStringLiteral("browser"), QStringLiteral("browser:") + link},
            {QStringLiteral("mail"), QStringLiteral("mail:I shared something with you|") + link}};

        // Declared before the guard and so destroyed after it: the server gets its usual delegate
        // back while this object still exists.
        RecordingDialogs recording;
        _socketApi->setUiDelegate(&recording);
        const auto restore = qScopeGuard([this] { _socketApi->setUiDelegate(&_dialogs); });
        LineClient client;
        QVERIFY(client.connectTo(_socketApi->serverPath()));
        client.nextLine();
        client.send(command + ':' + path.toUtf8() + "\nVERSION\n");
        QVERIFY(client.replyTo(QStringLiteral("VERSION:")));
        if (opens.isEmpty()) {
            // Nothing will arrive that could be waited for, so the test waits until the command
            // has run and then looks at the list.
            QTRY_COMPARE(_socketApi->pendingWindowCommands(), 0);
            QCoreApplication::sendPostedEvents();
            QVERIFY(recording.opened.isEmpty());
        } else {
            QTRY_COMPARE(recording.opened, QStringList{expected.value(opens)});
        }
    }

    void resolveConflictOpensTheDialog()
    {
        // The contents say which version is which: the original holds "server", the conflict copy
        // "local". Choosing the local version must leave "local" under the original name and no
        // copy.
        const QString base = _env->writeFile(QStringLiteral("sync/plan.txt"), "server");
        const QString copy = _env->writeFile(QStringLiteral("sync/plan (conflicted copy 2024-01-02 030405).txt"),
            "local");
        QString title;
        // The widgets are found by object name, so renaming them in the dialog's form breaks this
        // handler. The text is noted before the click on Ok, while the dialog is sure to exist.
        Test::answerNextModal([&title](QWidget *dialog) {
            title = dialog->findChild<QLabel *>(QStringLiteral("conflictMessage"))->text();
            dialog->findChild<QCheckBox *>(QStringLiteral("localVersionRadio"))->setChecked(true);
            dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))->button(QDialogButtonBox::Ok)->click();
        });
        LineClient client;
        QVERIFY(client.connectTo(_socketApi->serverPath()));
        client.send("RESOLVE_CONFLICT:" + copy.toUtf8() + '\n');
        QTRY_VERIFY(!QFile::exists(copy));
        // The message names the original file, plan.txt, and not the conflict copy the command was
        // sent for.
        QCOMPARE(title, QStringLiteral("Conflicting versions of plan.txt."));
        QFile kept(base);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("local"));
        // Resolving changes a file in the folder, so a sync has to be scheduled to bring the
        // result to the server.
        QVERIFY(_folder->isScheduleSelfTimerActive());
        kept.close();
        QFile::remove(base);
    }

    // A command opens its dialog and returns: no event loop of its own runs while the connection is
    // being read, so a client that goes away meanwhile leaves nothing behind that is still in use.
    void commandDialogsDoNotBlock_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("relative");
        QTest::newRow("delete item") << QStringLiteral("DELETE_ITEM") << QStringLiteral("gone-client.txt");
        QTest::newRow("resolve conflict") << QStringLiteral("RESOLVE_CONFLICT")
                                          << QStringLiteral("gone-client (conflicted copy 2024-01-02 030405).txt");
        QTest::newRow("encrypt without encryption") << QStringLiteral("ENCRYPT") << QStringLiteral("docs");
        QTest::newRow("secure drop link error")
            << QStringLiteral("COPY_SECUREFILEDROP_LINK") << QStringLiteral("vault");
    }

    void commandDialogsDoNotBlock()
    {
        QFETCH(QString, command);
        QFETCH(QString, relative);
        // docs and vault are part of the shared setup. The other rows name files that do not exist
        // yet and are made here.
        if (!relative.startsWith(QLatin1String("docs")) && relative != QLatin1String("vault"))
            _env->writeFile(QStringLiteral("sync/") + relative, "x");
        // Nothing listens there: the link cannot be made, and an error box opens.
        const auto secureFileDrop = offerSecureFileDrop(QUrl(QStringLiteral("http://127.0.0.1:9/")));

        // Held by pointer so that the handler below can destroy the client, and with it the
        // connection, while the dialog is open.
        auto client = std::make_unique<LineClient>();
        QVERIFY(client->connectTo(_socketApi->serverPath()));
        QVERIFY(!client->nextLine().isNull());
        // Minus one stands for "no dialog seen yet". Test functions run outside exec(), so a
        // dialog that was merely shown is met at level 0, while one started with exec() would give
        // 1 or more.
        int loopLevel = -1;
        QPointer<QWidget> dialog;
        Test::answerNextModal(
            [&](QWidget *opened) {
                loopLevel = QThread::currentThread()->loopLevel();
                dialog = opened;
                // The client leaves while the question is open, and the server hears of it.
                const int connected = _socketApi->connectionCount();
                // The count is taken just before the client goes, because the test cares for a
                // drop by comparison and not for a fixed number. Waiting inside the handler makes
                // the server clean up the connection while the dialog it caused is still open.
                client.reset();
                const bool heard = QTest::qWaitFor([&] { return _socketApi->connectionCount() < connected; }, 10000);
                if (loopLevel > 0)
                    opened->close(); // a nested loop: end it, or the test would wait forever
                QVERIFY(heard);
            },
            10000);
        client->send(command.toUtf8() + ':' + fileInFolder(relative).toUtf8() + '\n');
        QTRY_VERIFY_WITH_TIMEOUT(loopLevel >= 0, 10000);
        QCOMPARE(loopLevel, 0);
        QVERIFY(dialog);
        // The server has already forgotten the client by now. Closing the dialog must still work,
        // and the pointer turning null shows that the dialog is deleted and not just hidden.
        dialog->close();
        QTRY_VERIFY(!dialog);

        // The server goes on serving.
        LineClient next;
        QVERIFY(next.connectTo(_socketApi->serverPath()));
        next.nextLine();
        next.send("VERSION\n");
        QVERIFY(next.replyTo(QStringLiteral("VERSION:")));
        // Removes the file made for the row. For docs and vault the call does nothing, as it does
        // not remove directories.
        QFile::remove(fileInFolder(relative));
    }

    // Windows opened by local clients: one per kind and path, raised again for a repeated request;
    // at most the limit at once (the oldest closes); a closed window is deleted.
    void commandWindowsAreReusedAndBounded_data()
    {
        // The number of each item is filled in for %1. The pattern's ending also decides what is
        // made on disk: with ".txt" a file, otherwise a directory, which ENCRYPT needs.
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("pattern");
        QTest::newRow("delete item") << QStringLiteral("DELETE_ITEM") << QStringLiteral("win%1.txt");
        QTest::newRow("resolve conflict")
            << QStringLiteral("RESOLVE_CONFLICT") << QStringLiteral("win%1 (conflicted copy 2024-01-02 030405).txt");
        QTest::newRow("move item") << QStringLiteral("MOVE_ITEM") << QStringLiteral("win%1.txt");
        QTest::newRow("encrypt without encryption") << QStringLiteral("ENCRYPT") << QStringLiteral("win%1");
    }

    void commandWindowsAreReusedAndBounded()
    {
        QFETCH(QString, command);
        QFETCH(QString, pattern);
        const int limit = CommandWindows::instance().limit();
        // Three more than may be open at once. With a limit of n, n + 3 windows are asked for one
        // after the other, so the three oldest have to give way, beginning with the one for path
        // 0.
        const int paths = limit + 3;
        for (int i = 0; i < paths; ++i) {
            if (pattern.endsWith(QLatin1String(".txt")))
                _env->writeFile(QStringLiteral("sync/") + pattern.arg(i), "x");
            else
                _env->makeDir(QStringLiteral("sync/") + pattern.arg(i));
        }
        const auto cleanup = qScopeGuard([&] {
            for (int i = 0; i < paths; ++i) {
                // Both calls are made for each path; the one that does not fit its kind fails
                // without effect.
                QFile::remove(fileInFolder(pattern.arg(i)));
                QDir().rmdir(fileInFolder(pattern.arg(i)));
            }
        });
        // Dialogs made by the commands (the program keeps a hidden proxy dialog of its own).
        const QList<QWidget *> before = QApplication::topLevelWidgets();
        // Counts the dialogs that were not there when the test began, looking them up anew at each
        // call.
        const auto openWindows = [&before] {
            QList<QWidget *> windows;
            for (QWidget *widget : QApplication::topLevelWidgets())
                if (qobject_cast<QDialog *>(widget) && !before.contains(widget))
                    windows.append(widget);
            return windows;
        };

        LineClient client;
        QVERIFY(client.connectTo(_socketApi->serverPath()));
        const auto request = [&](int i) {
            client.send(command.toUtf8() + ':' + fileInFolder(pattern.arg(i)).toUtf8() + '\n');
        };
        // ENCRYPT runs once control is back in the event loop: its call is queued before the reply to
        // the later VERSION is sent, and runs with the posted events.
        const auto served = [&] {
            client.send("VERSION\n");
            const bool replied = client.replyTo(QStringLiteral("VERSION:"));
            QCoreApplication::sendPostedEvents();
            return replied;
        };
        // Two requests for the same path before either has been served: they have to end in one
        // window.
        request(0);
        request(0);
        QVERIFY(served());
        QTRY_COMPARE(_socketApi->pendingWindowCommands(), 0);
        QCOMPARE(openWindows().size(), 1);
        QPointer<QWidget> first = openWindows().first();
        QVERIFY(first->isVisible());
        request(0);
        QVERIFY(served());
        QTRY_COMPARE(_socketApi->pendingWindowCommands(), 0);
        // Compares the pointers, not just the number: the repeated request has to bring back the
        // same window, not close it and open another.
        QCOMPARE(openWindows(), QList<QWidget *>{first.data()});

        for (int i = 1; i < paths; ++i)
            request(i);
        QVERIFY(served());
        QTRY_COMPARE(_socketApi->pendingWindowCommands(), 0);
        // The window for path 0 is the oldest and has to be gone. The list kept by CommandWindows
        // and the dialogs that really exist must then both stand at the limit, so none is
        // forgotten while still open.
        QTRY_VERIFY(!first);
        QTRY_COMPARE(openWindows().size(), limit);
        QCOMPARE(CommandWindows::instance().windows().size(), limit);

        // Closed by the user, each window is deleted.
        for (QWidget *window : openWindows())
            window->close();
        QTRY_COMPARE(openWindows().size(), 0);
        QVERIFY(CommandWindows::instance().windows().isEmpty());
    }

    // A client that never stops sending commands that open windows: every status query among them is
    // answered, while the windows wait and come at the interval; repeats for one kind and path wait
    // once, and a bounded number waits at all.
    void windowCommandFloodLeavesStatusQueriesAnswered()
    {
        // Each round sends five window commands, 1000 in all. SHARE names the same file every time
        // and counts once, the other four name a new file per round, which makes 1 + 4 * 200 = 801
        // different requests. A status query goes with every fourth round, 50 in total.
        constexpr int lines = 200;
        for (int i = 0; i < lines; ++i)
            _env->writeFile(QStringLiteral("sync/flood%1.txt").arg(i), "x");
        const QList<QWidget *> before = QApplication::topLevelWidgets();
        const auto newWindows = [&before] {
            int count = 0;
            for (QWidget *widget : QApplication::topLevelWidgets())
                count += qobject_cast<QDialog *>(widget) && !before.contains(widget) ? 1 : 0;
            return count;
        };
        const auto cleanup = qScopeGuard([&] {
            // The order matters: with the interval back at zero the waiting commands can run out,
            // then their windows are closed, and only then do the files go. Closing first would
            // let waiting commands open new windows afterwards.
            _socketApi->setWindowCommandInterval(std::chrono::milliseconds(0));
            QTRY_COMPARE(_socketApi->pendingWindowCommands(), 0);
            for (QObject *window : CommandWindows::instance().windows())
                qobject_cast<QWidget *>(window)->close();
            for (int i = 0; i < lines; ++i)
                QFile::remove(fileInFolder(QStringLiteral("flood%1.txt").arg(i)));
        });
        // A run of the windows would take hours at this pace: none but the first comes during the test.
        _socketApi->setWindowCommandInterval(std::chrono::hours(1));
        QSignalSpy shares(_socketApi.get(), &SocketApi::shareCommandReceived);
        QSignalSpy activities(_socketApi.get(), &SocketApi::fileActivityCommandReceived);

        const QString report = fileInFolder(QStringLiteral("docs/report.txt"));
        const QString statusAnswer = QStringLiteral("STATUS:OK:") + QDir::toNativeSeparators(report);
        LineClient client;
        QVERIFY(client.connectTo(_socketApi->serverPath()));
        QByteArray flood;
        int queries = 0;
        for (int i = 0; i < lines; ++i) {
            const QByteArray file = fileInFolder(QStringLiteral("flood%1.txt").arg(i)).toUtf8();
            flood += "SHARE:" + report.toUtf8() + "\nACTIVITY:" + file + "\nDELETE_ITEM:" + file + "\nMOVE_ITEM:" + file
                + "\nOPEN_PRIVATE_LINK:" + file + '\n';
            if (i % 4 == 0) {
                flood += "RETRIEVE_FILE_STATUS:" + report.toUtf8() + '\n';
                ++queries;
            }
        }
        // Sent in one go, with VERSION as the end mark: its reply comes after the answers to the
        // lines before it.
        client.send(flood + "VERSION\n");
        int answered = 0;
        // Ends at the VERSION reply or on a timeout, which leaves the count too low. Lines that
        // are not the exact status answer, such as the replies to SHARE, are passed over.
        for (QString line = client.nextLine(); !line.isNull() && !line.startsWith(QLatin1String("VERSION:"));
             line = client.nextLine())
            answered += line == statusAnswer ? 1 : 0;
        QCOMPARE(answered, queries);

        // One command may run at once, before the interval starts to hold back the rest. It may be
        // a window or a signal, so each group is allowed one.
        QVERIFY2(newWindows() <= 1, QByteArray::number(newWindows()));
        QVERIFY(shares.count() + activities.count() <= 1);
        // More different requests were sent than may wait, so the queue has to be exactly full:
        // less would mean that commands were lost too early, more that the bound does not hold.
        QCOMPARE(_socketApi->pendingWindowCommands(), SocketApi::maxPendingWindowCommands);

        // Served at last: the repeated share waited once (it may also have run before the flood was
        // read), the other waiting commands once each, the dropped ones never.
        _socketApi->setWindowCommandInterval(std::chrono::milliseconds(0));
        QTRY_COMPARE(_socketApi->pendingWindowCommands(), 0);
        QVERIFY(shares.count() >= 1 && shares.count() <= 2);
        QVERIFY(activities.count() <= SocketApi::maxPendingWindowCommands);
        QVERIFY(newWindows() <= CommandWindows::instance().limit());
    }

    // COPY_SECUREFILEDROP_LINK makes a public link without asking: only where the menu offers one.
    void secureFileDropLinkOnlyWhereOffered_data()
    {
        // The encrypted top folder vault is the one item that is offered such a link; the rows are
        // items that must be refused, among them a folder inside the encrypted one.
        QTest::addColumn<QString>("relative");
        QTest::newRow("plain file") << QStringLiteral("docs/report.txt");
        QTest::newRow("plain folder") << QStringLiteral("docs");
        QTest::newRow("folder inside an encrypted folder") << QStringLiteral("vault/inner");
        QTest::newRow("not synced") << QStringLiteral("new.txt");
        QTest::newRow("folder root") << QString();
    }

    void secureFileDropLinkOnlyWhereOffered()
    {
        QFETCH(QString, relative);
        const QString sharesPath = QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/shares");
        Test::FakeServer server;
        QVERIFY(server.listen());
        // The answer lists a link that already exists for /vault, so the command can use it
        // without making one. A request for a refused item would be recorded here as well, and so
        // show up in the count.
        server.route("GET", sharesPath,
            Test::Reply::json("{\"ocs\":{\"meta\":{\"statuscode\":200},\"data\":[{\"share_type\":3,\"id\":\"9\","
                              "\"path\":\"/vault\",\"name\":\"Context menu share\",\"token\":\"drop\","
                              "\"url\":\"http://127.0.0.1/s/drop\",\"permissions\":4}]}}"));
        const auto secureFileDrop = offerSecureFileDrop(server.url());
        // Emptied because the row before leaves the same link there, and the wait below would then
        // be over before anything had happened.
        QGuiApplication::clipboard()->clear();
        LineClient client;
        QVERIFY(client.connectTo(_socketApi->serverPath()));
        const QString path = relative.isEmpty() ? _folder->cleanLocalPath() : fileInFolder(relative);
        // The secure file drop folder after it: once its link is copied, the refused item had its turn.
        client.send("COPY_SECUREFILEDROP_LINK:" + path.toUtf8()
            + "\nCOPY_SECUREFILEDROP_LINK:" + fileInFolder(QStringLiteral("vault")).toUtf8() + '\n');
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("http://127.0.0.1/s/drop"));
        // A request in progress is a child of the server object. Once none is left, no further
        // request can follow from the lines sent, and the recorded ones can be counted.
        QTRY_VERIFY(_socketApi->findChildren<GetOrCreatePublicLinkShare *>().isEmpty());
        // The account's own connection checks may reach the server too: only share requests count.
        const auto requests = server.requests("GET", sharesPath);
        // Two commands were sent and one request may arrive; its path parameter shows that it was
        // for the offered folder and not for the refused item.
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded),
            QStringLiteral("/vault"));
    }

    // The link is made once per user action, however many lines ask for it meanwhile.
    void secureFileDropLinkIsMadeOnce()
    {
        const QString sharesPath = QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/shares");
        // One share as the server describes it. The list request wraps it in an array, the
        // creating request returns it by itself.
        const QByteArray made
            = "{\"share_type\":3,\"id\":\"9\",\"uid_file_owner\":\"alice\",\"path\":\"/vault\","
              "\"name\":\"Context menu share\",\"token\":\"drop\",\"url\":\"http://127.0.0.1/s/drop\","
              "\"permissions\":4}";
        Test::FakeServer server;
        QVERIFY(server.listen());
        // Turns true when the link is created. Until then the list comes back empty, so a first
        // run has to create the link and a later one can find it.
        bool exists = false;
        // A slow answer: more lines arrive while the first run is under way.
        server.route("GET", sharesPath, [&exists, made](const Test::RecordedRequest &) {
            Test::Reply reply = Test::Reply::json(
                "{\"ocs\":{\"meta\":{\"statuscode\":200},\"data\":[" + (exists ? made : QByteArray()) + "]}}");
            // Long enough for the second batch of lines to arrive while the first run is still
            // waiting for its list. With an instant answer the test would not cover that overlap.
            reply.delayMs = 300;
            return reply;
        });
        server.route("POST", sharesPath, [&exists, made](const Test::RecordedRequest &) {
            exists = true;
            return Test::Reply::json("{\"ocs\":{\"meta\":{\"statuscode\":200},\"data\":" + made + "}}");
        });
        const auto secureFileDrop = offerSecureFileDrop(server.url());
        QGuiApplication::clipboard()->clear();

        LineClient client;
        QVERIFY(client.connectTo(_socketApi->serverPath()));
        // The same line fifty times, sent in two batches. The second goes out once the first list
        // request has reached the server, so one batch meets a waiting command and the other a
        // running one.
        const QByteArray lines
            = ("COPY_SECUREFILEDROP_LINK:" + fileInFolder(QStringLiteral("vault")).toUtf8() + '\n').repeated(50);
        client.send(lines + "VERSION\n");
        QVERIFY(client.replyTo(QStringLiteral("VERSION:")));
        QTRY_COMPARE(server.requests("GET", sharesPath).size(), 1);
        client.send(lines + "VERSION\n");
        QVERIFY(client.replyTo(QStringLiteral("VERSION:")));
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("http://127.0.0.1/s/drop"));
        QTRY_COMPARE(_socketApi->pendingWindowCommands(), 0);
        QTRY_VERIFY(_socketApi->findChildren<GetOrCreatePublicLinkShare *>().isEmpty());
        // A hundred lines, one link created. The number of list requests is left open here, since
        // a later run may ask again and find the link.
        QCOMPARE(server.requests("POST", sharesPath).size(), 1);
    }

    // "Move …" asks where to, proposing the item's place (a conflict copy's base name), and moves
    // the item there; the next sync uploads it from its new place.
    void moveItemAsksForTheLocationAndMoves_data()
    {
        // The proposal is what the dialog has to show when it opens. For a conflict copy that is
        // the original name, so "plan (conflicted copy ...).txt" proposes plan.txt.
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QString>("proposal");
        QTest::addColumn<bool>("accept");
        QTest::newRow("new file") << QStringLiteral("docs/moving.txt") << QStringLiteral("docs/moving.txt") << true;
        QTest::newRow("conflict copy") << QStringLiteral("plan (conflicted copy 2024-01-02 030405).txt")
                                       << QStringLiteral("plan.txt") << true;
        QTest::newRow("cancelled") << QStringLiteral("docs/staying.txt") << QStringLiteral("docs/staying.txt") << false;
    }

    void moveItemAsksForTheLocationAndMoves()
    {
        QFETCH(QString, relative);
        QFETCH(QString, proposal);
        QFETCH(bool, accept);
        _env->writeFile(QStringLiteral("sync/") + relative, "moving");
        const QString source = fileInFolder(relative);
        // The user types a new name into the dialog (selectFile() leaves a focused name field alone).
        const QString target
            = QFileInfo(_folder->canonicalLocalPath() + proposal).dir().filePath(QStringLiteral("moved.txt"));

        LineClient client;
        QVERIFY(client.connectTo(_socketApi->serverPath()));
        client.nextLine();
        client.send("MOVE_ITEM:" + source.toUtf8() + '\n');
        QPointer<QFileDialog> dialog;
        // The lambda is called on each try, so the search is repeated until the dialog turns up.
        // Just a visible one counts, as the program also keeps a hidden dialog.
        QTRY_VERIFY([&] {
            for (QWidget *widget : QApplication::topLevelWidgets())
                if (auto found = qobject_cast<QFileDialog *>(widget); found && found->isVisible())
                    dialog = found;
            return !dialog.isNull();
        }());
        QCOMPARE(dialog->selectedFiles().value(0), _folder->canonicalLocalPath() + proposal);
        if (accept) {
            QSignalSpy chosen(dialog.data(), &QFileDialog::fileSelected);
            // This is the object name of the name field in Qt's own file dialog, so the test needs
            // that dialog and not the platform's.
            auto *nameField = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            QVERIFY(nameField);
            nameField->setText(QFileInfo(target).fileName());
            // accept() is protected in QFileDialog but public in QDialog. The call is virtual, so
            // the file dialog's own version still runs, with its checks and the fileSelected
            // signal.
            static_cast<QDialog *>(dialog.data())->accept();
            QCOMPARE(chosen.value(0).value(0).toString(), target);
            // Checked without waiting: the move happens during accept(), in the handler of the
            // selection.
            QVERIFY(!QFile::exists(source));
            QVERIFY(QFile::exists(target));
        } else {
            dialog->reject();
            QVERIFY(QFile::exists(source));
        }
        QTRY_VERIFY(!dialog);
        // Just one of the two exists, depending on whether the move was accepted; removing the
        // other has no effect.
        QFile::remove(source);
        QFile::remove(target);
    }

    // Commands that change files act only inside this program's sync folders: no question is asked and
    // nothing is removed elsewhere, however the path is written.
    void deleteItemOnlyInsideSyncFolders_data()
    {
        // The argument goes to the server exactly as written, while victim, relative to the
        // environment's root, is the file that has to survive. In the last row the folder itself
        // is named, and a file inside it stands for its contents.
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("victim");
        const QString root = _env->root();
        QTest::newRow("outside every folder")
            << root + QStringLiteral("/outside/victim.txt") << QStringLiteral("outside/victim.txt");
        // Begins with the sync folder's path but leads to outside/victim.txt once the dots are
        // resolved. Comparing the beginning of the text would wrongly accept it.
        QTest::newRow("dot-dot out of the folder")
            << root + QStringLiteral("/sync/../outside/victim.txt") << QStringLiteral("outside/victim.txt");
        QTest::newRow("through a link to elsewhere")
            << root + QStringLiteral("/sync/elsewhere/victim.txt") << QStringLiteral("outside/victim.txt");
        QTest::newRow("the folder root") << root + QStringLiteral("/sync") << QStringLiteral("sync/new.txt");
    }

    void deleteItemOnlyInsideSyncFolders()
    {
        QFETCH(QString, argument);
        QFETCH(QString, victim);
        _env->writeFile(QStringLiteral("outside/victim.txt"), "keep");
        // Places a link to the outside directory into the sync folder, so that
        // sync/elsewhere/victim.txt and outside/victim.txt are the same file. It exists for all
        // rows but is used by one.
        QFile::link(_env->root() + QStringLiteral("/outside"), _env->root() + QStringLiteral("/sync/elsewhere"));

        LineClient client;
        QVERIFY(client.connectTo(_socketApi->serverPath()));
        client.nextLine();
        client.send("DELETE_ITEM:" + argument.toUtf8() + "\nVERSION\n");
        // The link made above changes the folder: a run it starts may push its lines in between.
        QVERIFY(client.replyTo(QStringLiteral("VERSION:")));
        QTRY_COMPARE(_socketApi->pendingWindowCommands(), 0);
        // Looks for a box in two ways, as the active modal window and as any visible message box,
        // because the commands open their dialogs without blocking.
        QPointer<QWidget> asked = QApplication::activeModalWidget();
        const auto windows = QApplication::topLevelWidgets();
        for (QWidget *window : windows) {
            if (qobject_cast<QMessageBox *>(window) && window->isVisible())
                asked = window;
        }
        // An unexpected box is closed before the check, so that a failing row does not leave it
        // open for the tests after it.
        if (asked)
            asked->close();
        QVERIFY(!asked);
        QVERIFY(QFile::exists(_env->root() + QLatin1Char('/') + victim));
        // Removes the link itself and not the directory it points to.
        QFile::remove(_env->root() + QStringLiteral("/sync/elsewhere"));
    }

    // LOCK_FILE sends a LOCK only for a file the folder synced: never for a name the server has never
    // seen from here, a folder, or a path that exists nowhere.
    void lockOnlyForSyncedFiles()
    {
        Test::FakeServer server;
        QVERIFY(server.listen());
        // Accepts LOCK for any path, so a request for one of the refused items would succeed and
        // be recorded, and the count at the end would show it.
        server.route("LOCK", QRegularExpression(QStringLiteral(".*")), Test::Reply::text(200));
        const AccountPtr account = _accountState->account();
        const QUrl url = account->url();
        const QVariantMap capabilities = account->capabilities().raw();
        account->setUrl(server.url());
        account->setCapabilities(
            {{QStringLiteral("files"), QVariantMap{{QStringLiteral("locking"), QStringLiteral("1.0")}}}});
        // Kept for the guard: a successful lock may change the record of docs/report.txt, and
        // other tests expect it as it was in the setup.
        const SyncJournalFileRecord synced = makeRecord("docs/report.txt");
        auto restore = qScopeGuard([this, account, url, capabilities, synced] {
            account->setUrl(url);
            account->setCapabilities(capabilities);
            _folder->journal()->setFileRecord(synced);
        });

        LineClient client;
        QVERIFY(client.connectTo(_socketApi->serverPath()));
        QByteArray lines;
        // Four ways not to be a synced file: on disk without a record, not existing at all, a
        // folder that does have a record, and a conflict copy.
        for (const QString &relative : {QStringLiteral("new.txt"), QStringLiteral("nowhere/never.txt"),
                 QStringLiteral("docs"), QStringLiteral("notes (conflicted copy 2024-01-02 030405).txt")})
            lines += "LOCK_FILE:" + fileInFolder(relative).toUtf8() + '\n';
        // The synced file last: once its LOCK is there, the others had their turn.
        client.send(lines + "LOCK_FILE:" + fileInFolder(QStringLiteral("docs/report.txt")).toUtf8() + '\n');
        // Filters by method because the server also sees other requests of the account, such as
        // its connection checks.
        auto locks = [&server] {
            QStringList paths;
            for (const Test::RecordedRequest &request : server.requests()) {
                if (request.method == "LOCK")
                    paths.append(request.path);
            }
            return paths;
        };
        QTRY_VERIFY(!locks().isEmpty());
        // One more exchange after the first LOCK gives a stray second one time to arrive before
        // they are counted.
        client.send("VERSION\n");
        QVERIFY(client.replyTo(QStringLiteral("VERSION:")));
        QCOMPARE(locks().size(), 1);
        QVERIFY2(locks().first().endsWith(QLatin1String("/docs/report.txt")), qPrintable(locks().first()));
    }

    void lockRefusedWithoutServerLocking_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::newRow("lock") << QByteArray("LOCK_FILE");
        QTest::newRow("unlock") << QByteArray("UNLOCK_FILE");
    }

    // A server whose capabilities announce no file locking gets no lock request: the client is told.
    void lockRefusedWithoutServerLocking()
    {
        QFETCH(QByteArray, verb);
        Test::FakeServer server;
        QVERIFY(server.listen());
        // Answers any method on any path, so a request that should not be sent would be recorded
        // and not lost to a missing route.
        server.route("*", QRegularExpression(QStringLiteral(".*")), Test::Reply::text(200));
        const AccountPtr account = _accountState->account();
        const QUrl url = account->url();
        const QVariantMap capabilities = account->capabilities().raw();
        account->setUrl(server.url());
        account->setCapabilities({{QStringLiteral("files"), QVariantMap{{QStringLiteral("locking"), false}}}});
        const SyncJournalFileRecord synced = makeRecord("docs/report.txt");
        auto restore = qScopeGuard([this, account, url, capabilities, synced] {
            account->setUrl(url);
            account->setCapabilities(capabilities);
            _folder->journal()->setFileRecord(synced);
        });
        // The file is stored as locked by alice, the user set up in initTestCase. Unlocking
        // therefore cannot be refused for want of a lock or because of another owner; what remains
        // is the server's lack of locking.
        SyncJournalFileRecord locked = synced;
        locked._lockstate._locked = true;
        locked._lockstate._lockOwnerType = SyncFileItemEnums::UserLock;
        locked._lockstate._lockOwnerId = QStringLiteral("alice");
        QVERIFY(_folder->journal()->setFileRecord(locked));

        LineClient client;
        QVERIFY(client.connectTo(_socketApi->serverPath()));
        client.send(verb + ':' + fileInFolder(QStringLiteral("docs/report.txt")).toUtf8() + "\nVERSION\n");
        // The error has to be the first line that is not a push, and the VERSION reply after it
        // shows that the refusal leaves the connection usable.
        QVERIFY(client.replyTo(QStringLiteral("ERROR:The server offers no file locking")));
        QVERIFY(client.replyTo(QStringLiteral("VERSION:")));
        for (const Test::RecordedRequest &request : server.requests())
            QVERIFY2(request.method != "LOCK" && request.method != "UNLOCK", request.method.constData());
    }

    // A client that never reads its replies is dropped once they pile up; the program never waits on it.
    void clientThatDoesNotReadIsDropped()
    {
        // The limit is static and applies to every listener, so it is lowered to 64 KiB for this
        // test and set back at the end. A lower limit gets the client dropped after far fewer
        // replies.
        SocketListener::setMaxUnsentBytes(64 * 1024);
        LineClient client;
        // With room for only 1 KiB the client's socket soon stops taking bytes, and the replies
        // pile up on the server's side instead of in the client's memory.
        client._socket.setReadBufferSize(1024);
        QVERIFY(client.connectTo(_socketApi->serverPath()));
        const QByteArray request = "GET_MENU_ITEMS:/elsewhere/a\n";
        // Each request has 28 bytes and its answer, BEGIN and END with line ends, 40. A batch is
        // thus answered with 40,000 bytes, and the second takes the total of 80,000 past the
        // 65,536 allowed, apart from what the system's own buffers hold.
        const QByteArray batch = request.repeated(1000);
        bool dropped = false;
        // Bounded, so a server that does not drop the client fails the check below and cannot keep
        // the test running. The events are processed without reading any reply.
        for (int i = 0; i < 100 && !dropped; ++i) {
            client._socket.write(batch);
            client._socket.flush();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            dropped = client._socket.state() == QLocalSocket::UnconnectedState;
        }
        QVERIFY(client.isDisconnectedWithin(10000));
        SocketListener::setMaxUnsentBytes(SocketListener::defaultMaxUnsentBytes);
    }

    // A line is at most as long as a command can be; more without a line end ends the connection.
    void overlongLineDropsTheClient()
    {
        LineClient client;
        QVERIFY(client.connectTo(_socketApi->serverPath()));
        client.nextLine();
        // Just inside the limit: 8 bytes for the verb and colon, maxLineBytes - 20 for the
        // argument and 1 for the line end make maxLineBytes - 11. Such a line has to be answered
        // as usual.
        client.send("VERSION:" + QByteArray(SocketApi::maxLineBytes - 20, 'a') + '\n');
        QVERIFY(client.nextLine().startsWith(QLatin1String("VERSION:")));
        // Sent without a line end and 108 bytes over the limit. The server must not go on
        // collecting in the hope of one, so the connection has to close.
        client.send("VERSION:" + QByteArray(SocketApi::maxLineBytes + 100, 'a'));
        QVERIFY(client.isDisconnectedWithin(10000));
    }

    // A folder's journal opens on its first use: a status query for a folder that has not used it
    // yet reads the records already in the file.
    void statusQueryOpensTheJournal()
    {
        _env->writeFile(QStringLiteral("later/kept.txt"), "kept");
        FolderDefinition definition;
        definition.alias = QStringLiteral("later");
        definition.localPath = FolderDefinition::normalizeLocalPath(_env->makeDir(QStringLiteral("later")));
        definition.targetPath = QStringLiteral("/later");
        Folder *folder = _folderMan->addFolder(_accountState, definition);
        QVERIFY(folder);
        // Takes the folder out again however the test ends, since later connections would
        // otherwise get a second greeting.
        const auto removeFolder = qScopeGuard([&] { _folderMan->removeFolder(folder); });
        // The precondition of the test: adding the folder must not have opened the journal, or the
        // query below would prove nothing.
        QVERIFY(!folder->journal()->isOpen());
        {
            // A second journal object writes to the same file. The block ends its life, and with
            // it its hold on the database, before the folder opens the file for itself.
            SyncJournalDb writer(folder->journal()->databaseFilePath());
            QVERIFY(writer.setFileRecord(makeRecord("kept.txt")));
        }

        LineClient client;
        QVERIFY(client.connectTo(_socketApi->serverPath()));
        const QStringList registered = {client.nextLine(), client.nextLine()};
        QVERIFY(
            registered.contains(QStringLiteral("REGISTER_PATH:") + QDir::toNativeSeparators(folder->cleanLocalPath())));
        const QString kept = folder->cleanLocalPath() + QStringLiteral("/kept.txt");
        client.send("RETRIEVE_FILE_STATUS:" + kept.toUtf8() + '\n');
        // A run of the other folder may push its lines in between.
        QString status = client.nextLine();
        while (!status.isNull() && !status.endsWith(QDir::toNativeSeparators(kept)))
            status = client.nextLine();
        // OK is possible only if the record was found, so the query has opened the journal and
        // read from it. The next check confirms that it is open now.
        QCOMPARE(status, QStringLiteral("STATUS:OK:") + QDir::toNativeSeparators(kept));
        QVERIFY(folder->journal()->isOpen());
    }

private:
    std::unique_ptr<Test::TestEnv> _env;
    PinnedAccountState *_accountState = nullptr;
    AccountStatePtr _accountStateRef;
    AccountManager _accountManager;
    std::unique_ptr<FolderMan> _folderMan;
    // Declared before _socketApi, which is given a pointer to it, and so destroyed after it.
    SocketApiDialogs _dialogs;
    std::unique_ptr<SocketApi> _socketApi;
    // Belongs to the folder manager, which made it in addFolder(); it must not be used once
    // _folderMan has been reset.
    Folder *_folder = nullptr;
    QString _localPath;
};

// Supplies main() with an application object and runs the slots. The moc file is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestSocketApi)
#include "tst_socketapi.moc"
