// Many local clients sending every command of the socket API for a while: the windows they open stay
// few, and once those are closed the process is back where it started (windows, threads, descriptors,
// inotify instances); status queries are answered all along.
#include "account/account.h"
#include "account/httpcredentials.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "fakeserver.h"
#include "fenwoldgui.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "pinnedaccountstate.h"
#include "socketapi/socketapi.h"
#include "syncjournaldb.h"
#include "testenv.h"
#include "testfiles.h"
#include "tray/systray.h"
#include "urlcatcher.h"
#include "widgets/commandwindows.h"

#include <QApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTest>
#include <QUrl>
#include <QWindow>

#include <memory>
#include <vector>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

// QDir::System is needed for /proc/self/fd: the links of sockets and pipes lead to no real path,
// and QDir leaves such links out without it. Listing that directory takes a descriptor of its own,
// which adds the same to each reading and so cancels out when two are compared.
int entriesIn(const QString &directory)
{
    return QDir(directory).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size();
}

/// Top-level widgets there before the commands ran (the program keeps a hidden proxy dialog).
QList<QWidget *> preexisting;

// The widgets figure leaves out those in preexisting. Threads, descriptors and inotify instances
// cover the whole process, so they mean something only next to an earlier reading.
struct Usage {
    int widgets = 0;
    int windows = 0;
    int threads = 0;
    int descriptors = 0;
    int inotify = 0;
};

Usage usage()
{
    Usage now;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        // A hidden QDialog still counts, so a dialog that was closed but not deleted shows up as
        // left behind. Other widgets count only while they are not hidden.
        if (!preexisting.contains(widget) && (!widget->isHidden() || widget->inherits("QDialog")))
            ++now.widgets;
    }
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        // Qt Quick windows are not QWidgets and are missed by the loop above. The native windows
        // of widgets are in this list too; the class check keeps them from being counted twice.
        if (window->inherits("QQuickWindow") && window->isVisible())
            ++now.windows;
    }
    now.threads = entriesIn(QStringLiteral("/proc/self/task"));
    now.descriptors = entriesIn(QStringLiteral("/proc/self/fd"));
    now.inotify = inotifyInstances();
    return now;
}

// The numbers come from the argument, but the class names are read from the widgets alive at the
// time of the call, with + for visible and - for hidden ones.
QByteArray describe(const Usage &usage)
{
    QStringList kinds;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (!preexisting.contains(widget) && (!widget->isHidden() || widget->inherits("QDialog")))
            kinds.append(QString::fromLatin1(widget->metaObject()->className()) + (widget->isVisible() ? "+" : "-"));
    }
    return QStringLiteral("widgets %1, quick windows %2, threads %3, descriptors %4, inotify %5")
               .arg(usage.widgets)
               .arg(usage.windows)
               .arg(usage.threads)
               .arg(usage.descriptors)
               .arg(usage.inotify)
               .toUtf8()
        + " " + kinds.join(QLatin1Char(' ')).toUtf8();
}

} // namespace

class TestSocketSoak : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestEnv> _env;
    std::unique_ptr<FakeServer> _server;
    AccountManager _accountManager;
    std::unique_ptr<FolderMan> _folderMan;
    std::unique_ptr<SocketApi> _socketApi;
    fenWoldGui *_gui = nullptr;
    Folder *_folder = nullptr;
    /// Takes the URLs the commands would open in a browser, mail program or file manager.
    UrlCatcher _urls{
        QStringList{QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("mailto"), QStringLiteral("file")}};

    // Rounds 0, 1 and 2 of eight clients start at items 0, 8 and 16, and round 3 starts at 24 % 24
    // = 0 again, so twelve rounds send each item's commands four times.
    static constexpr int pathCount = 24;

    QString item(int i) const { return _folder->cleanLocalPath() + QStringLiteral("/item%1.txt").arg(i); }
    QString conflict(int i) const
    {
        return _folder->cleanLocalPath() + QStringLiteral("/item%1 (conflicted copy 2024-01-02 030405).txt").arg(i);
    }
    QString directory(int i) const { return _folder->cleanLocalPath() + QStringLiteral("/dir%1").arg(i); }

    /// Every command, about the items of number i.
    QByteArray commands(int i) const
    {
        const QByteArray file = item(i).toUtf8();
        const QByteArray dir = directory(i).toUtf8();
        const QByteArray copy = conflict(i).toUtf8();
        QByteArray lines;
        // Each command is one line, verb and path parted by a colon. With the seven lines added
        // below, a batch has 27 lines, so a round of eight clients sends 216.
        for (const char *verb : {"RETRIEVE_FOLDER_STATUS", "RETRIEVE_FILE_STATUS", "SHARE", "ACTIVITY", "LEAVESHARE",
                 "COPY_SECUREFILEDROP_LINK", "COPY_PRIVATE_LINK", "EMAIL_PRIVATE_LINK", "OPEN_PRIVATE_LINK",
                 "MAKE_AVAILABLE_LOCALLY", "MAKE_ONLINE_ONLY", "DELETE_ITEM", "MOVE_ITEM", "LOCK_FILE", "UNLOCK_FILE",
                 "COPYASPATH", "OPENNEWWINDOW", "OPEN", "GET_MENU_ITEMS", "EDIT"})
            lines += QByteArray(verb) + ':' + file + '\n';
        lines += "ENCRYPT:" + dir + '\n';
        lines += "GET_MENU_ITEMS:" + dir + '\n';
        lines += "RESOLVE_CONFLICT:" + copy + '\n';
        lines += "GET_MENU_ITEMS:" + copy + '\n';
        lines += "VERSION\nSHARE_MENU_TITLE\nGET_STRINGS\n";
        return lines;
    }

    /// Sends every command from each client, then a status query; returns the longest wait for its
    /// answer in milliseconds, or -1 when one did not come.
    qint64 round(std::vector<std::unique_ptr<QLocalSocket>> &clients, int first)
    {
        qint64 longest = 0;
        // All batches are written before any answer is awaited, so the commands of the clients
        // overlap.
        for (size_t c = 0; c < clients.size(); ++c) {
            const int i = (first + int(c)) % pathCount;
            clients[c]->write(commands(i));
        }
        for (size_t c = 0; c < clients.size(); ++c) {
            // The query asks about the item after the one in this client's batch. The batch has a
            // RETRIEVE_FILE_STATUS of its own, whose answer would look the same if both named one
            // item. With first 16 and c 7, the batch is about item 23 and the query about (16 + 7
            // + 1) % 24 = 0.
            const int i = (first + int(c) + 1) % pathCount;
            const QByteArray expected = "STATUS:OK:" + QDir::toNativeSeparators(item(i)).toUtf8() + '\n';
            QElapsedTimer waited;
            waited.start();
            clients[c]->write("RETRIEVE_FILE_STATUS:" + item(i).toUtf8() + '\n');
            clients[c]->flush();
            bool answered = false;
            // Well above the 15 seconds the test allows, so a slow answer is reported with its
            // time and only one missing for a minute gives -1.
            const QDeadlineTimer deadline(60000);
            while (!answered && !deadline.hasExpired()) {
                // canReadLine leaves a half-received line in the buffer until its end has come.
                // Lines other than the expected one, such as answers to the batch, are dropped.
                while (clients[c]->canReadLine()) {
                    if (clients[c]->readLine() == expected)
                        answered = true;
                }
                // SocketApi lives in this same thread, so it can read the query and answer it only
                // while events are processed here.
                if (!answered)
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
                // The other clients' answers are thrown away to keep their buffers from growing.
                // Nothing awaited is lost, since a client's query is sent only when its own turn
                // comes.
                for (auto &other : clients)
                    if (other != clients[c] && other->bytesAvailable())
                        other->readAll();
            }
            if (!answered)
                return -1;
            longest = qMax(longest, waited.elapsed());
        }
        return longest;
    }

    void closeCommandWindows()
    {
        // The list mixes widgets and Qt Quick windows, whose close() comes from unrelated classes.
        // A window may outlive the call, so a caller that needs it gone waits until windows() is
        // empty.
        for (QObject *window : CommandWindows::instance().windows()) {
            if (auto *widget = qobject_cast<QWidget *>(window))
                widget->close();
            else if (auto *qwindow = qobject_cast<QWindow *>(window))
                qwindow->close();
        }
    }

private slots:
    void initTestCase()
    {
        _env = std::make_unique<TestEnv>();
        QVERIFY(_env->isValid());
        _server = std::make_unique<FakeServer>();
        QVERIFY(_server->listen());
        _server->route("*", QRegularExpression(QStringLiteral(".*")), Reply::text(404));

        _folderMan = std::make_unique<FolderMan>(&_accountManager);
        _folderMan->scheduler().setSyncEnabled(false);
        qunsetenv("XDG_CURRENT_DESKTOP");
        qunsetenv("DESKTOP_SESSION");
        _socketApi = std::make_unique<SocketApi>(_folderMan.get());
        // Not the pace of the windows is measured here, but what they leave behind.
        _socketApi->setWindowCommandInterval(std::chrono::milliseconds(10));
        _gui = new fenWoldGui(&_accountManager, _folderMan.get(), nullptr);
        _gui->setSocketApi(_socketApi.get());
        // Keeps a shutdown signal of the tray from reaching the application object during the
        // test. It comes after the main window is made, since disconnect removes only connections
        // that exist by then.
        disconnect(Systray::instance(), &Systray::shutdown, qApp, nullptr);

        AccountPtr account = AccountManager::createAccount();
        account->setUrl(_server->url());
        account->setCredentials(new HttpCredentials(QStringLiteral("ann"), QStringLiteral("secret")));
        account->setDavUser(QStringLiteral("ann"));
        account->setId(_accountManager.freeAccountId());
        account->setCapabilities(
            {{QStringLiteral("files_sharing"), QVariantMap{{QStringLiteral("api_enabled"), true}}}});
        auto *state = new PinnedAccountState(account, PinnedAccountState::Checks::Run);
        _accountManager.registerAccountState(state);
        state->pin(AccountState::Connected);

        FolderDefinition definition;
        definition.alias = QStringLiteral("soak");
        definition.localPath = FolderDefinition::normalizeLocalPath(_env->makeDir(QStringLiteral("soak")));
        definition.targetPath = QStringLiteral("/soak");
        _folder = _folderMan->addFolder(state, definition);
        QVERIFY(_folder);
        for (int i = 0; i < pathCount; ++i) {
            _env->writeFile(QStringLiteral("soak/item%1.txt").arg(i), "item");
            _env->writeFile(QStringLiteral("soak/item%1 (conflicted copy 2024-01-02 030405).txt").arg(i), "copy");
            _env->makeDir(QStringLiteral("soak/dir%1").arg(i));
            SyncJournalFileRecord record;
            record._path = QStringLiteral("item%1.txt").arg(i).toUtf8();
            record._type = ItemTypeFile;
            record._etag = "etag";
            // Gives ids from 00000100ocid for item 0 to 00000123ocid for item 23.
            record._fileId = QByteArray::number(100 + i).rightJustified(8, '0') + "ocid";
            record._modtime = QDateTime::currentSecsSinceEpoch();
            record._remotePerm = RemotePermissions::fromServerString(QStringLiteral("RDNVSW"));
            QVERIFY(_folder->journal()->setFileRecord(record));
            // The record is reused, so the directory gets the etag, id and permissions of its
            // item. Journal paths are relative to the folder, unlike those of item() and
            // directory(). The conflicted copies get no record.
            record._path = QStringLiteral("dir%1").arg(i).toUtf8();
            record._type = ItemTypeDirectory;
            QVERIFY(_folder->journal()->setFileRecord(record));
        }
    }

    void cleanupTestCase()
    {
        closeCommandWindows();
        // The main window was handed both the folder manager and the socket API, so it goes before
        // them.
        delete _gui;
        _folderMan.reset();
        _socketApi.reset();
    }

    void everyCommandFromManyClients()
    {
        constexpr int clientCount = 8;
        constexpr int rounds = 12;
        // Generous: the answer comes at once unless something holds up the event loop.
        constexpr qint64 statusAnswerLimitMs = 15000;
        const QString serverPath = _socketApi->serverPath();
        QVERIFY(!serverPath.isEmpty());

        // Taken before the warm-up, or windows left by that round would pass as part of the
        // program and not be counted.
        preexisting = QApplication::topLevelWidgets();
        // One round first, so that what the program keeps once made (the QML engine and its types,
        // thread pools, the file system watcher of the dialogs) is in the starting figures.
        {
            std::vector<std::unique_ptr<QLocalSocket>> warmUp;
            warmUp.push_back(std::make_unique<QLocalSocket>());
            warmUp.back()->connectToServer(serverPath);
            QVERIFY(warmUp.back()->waitForConnected(5000));
            QVERIFY(round(warmUp, 0) >= 0);
            // Window commands are queued; closing while some still wait would miss the windows
            // they open later.
            QTRY_COMPARE(_socketApi->pendingWindowCommands(), 0);
            closeCommandWindows();
            QTRY_VERIFY(CommandWindows::instance().windows().isEmpty());
            // Drops the warm-up connection before the starting figures are read, or its
            // descriptors would be part of them.
            warmUp.clear();
        }
        QTRY_COMPARE(usage().widgets, 0);
        QTRY_COMPARE(usage().windows, 0);
        const Usage start = usage();

        std::vector<std::unique_ptr<QLocalSocket>> clients;
        for (int c = 0; c < clientCount; ++c) {
            clients.push_back(std::make_unique<QLocalSocket>());
            clients.back()->connectToServer(serverPath);
            QVERIFY(clients.back()->waitForConnected(5000));
        }
        for (int r = 0; r < rounds; ++r) {
            const qint64 waited = round(clients, r * clientCount);
            QVERIFY2(waited >= 0, "a status query was not answered");
            QVERIFY2(waited < statusAnswerLimitMs, qPrintable(QString::number(waited)));
            // This list can be within the limit while closed windows still await deletion, so the
            // windows really there are counted separately below.
            QVERIFY(CommandWindows::instance().windows().size() <= CommandWindows::instance().limit());
            // Windows closed for newer ones go once control is back in the event loop.
            QTRY_VERIFY2(usage().widgets + usage().windows <= CommandWindows::instance().limit(), describe(usage()));
        }
        clients.clear();
        QTRY_COMPARE(_socketApi->pendingWindowCommands(), 0);
        QVERIFY(!_urls.urls().isEmpty()); // the commands that open things did run

        // Commands still on their way (ENCRYPT runs from the event loop) may open windows after a first close.
        QTRY_VERIFY([this] {
            // Runs anew at each poll, so windows that open between two polls are closed by the
            // next one.
            closeCommandWindows();
            return CommandWindows::instance().windows().isEmpty();
        }());
        QTRY_COMPARE(usage().widgets, start.widgets);
        QTRY_COMPARE(usage().windows, start.windows);
        QTRY_COMPARE(usage().inotify, start.inotify);
        // Pool threads and network connections may linger a while before they end.
        QTRY_VERIFY2_WITH_TIMEOUT(usage().threads <= start.threads + 2,
            describe(usage()) + " at start " + describe(start), 90000);
        QTRY_VERIFY2_WITH_TIMEOUT(usage().descriptors <= start.descriptors + 4,
            describe(usage()) + " at start " + describe(start), 30000);
    }
};

QTEST_MAIN(TestSocketSoak)
#include "tst_socketsoak.moc"
