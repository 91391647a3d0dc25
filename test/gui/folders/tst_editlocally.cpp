/*
 * Drives requests to edit a server file locally, from parsing the link through the token check to
 * handing the local file to the desktop. Some tests call the parser, the verification job or the
 * folder lookup directly; others pass whole links to one EditLocallyManager and watch the recorded
 * requests, the message boxes and the caught URLs. Server, account and two synced folders are
 * built once and shared, so cleanup() clears boxes, requests and URLs between tests. A message
 * handler collects log lines, which several tests search for the token.
 */
#include "dialogs/folderdialogs.h"
#include "folders/editlocallyjob.h"
#include "folders/editlocallymanager.h"
#include "folders/editlocallyverificationjob.h"

#include "account/account.h"
#include "account/dummycredentials.h"
#include "creds/webflowcredentials.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "fakedav.h"
#include "fakeserver.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "network/simplenetworkjob.h"
#include "pinnedaccountstate.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "testenv.h"
#include "tray/systray.h"
#include "tray/usermodel.h"
#include "urlcatcher.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QMutex>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>

#include <algorithm>
#include <tuple>

using namespace Kiv;
using Kiv::Test::FakeDav;
using Kiv::Test::FakeServer;
using Kiv::Test::PinnedAccountState;
using Kiv::Test::RecordedRequest;
using Kiv::Test::Reply;

namespace {

// Guards logLines, because Qt calls the message handler on whichever thread logs.
QMutex logMutex;
QStringList logLines;
// The handler found by initTestCase(). captureLog() forwards to it, so normal test output goes on,
// and cleanupTestCase() puts it back.
QtMessageHandler previousHandler = nullptr;

// Stores category and message as one line, so a search of logLines covers both.
void captureLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        QMutexLocker lock(&logMutex);
        logLines.append(QString::fromUtf8(context.category ? context.category : "") + QLatin1Char(' ') + message);
    }
    // The inner block has released the lock by now, so this call does not hold logMutex while the
    // previous handler runs.
    if (previousHandler)
        previousHandler(type, context, message);
}

// Each call gives another token, so that routes scripted for one request never answer another.
QString makeToken(int length, QChar odd = QChar())
{
    // The seed shifts the starting letter by one for each call, and each further position moves on
    // by 7 in the 62 characters. Seed 1 gives indexes 1, 8, 15, so the token starts with "bip".
    static int seed = 0;
    ++seed;
    QString token;
    const QString alphabet = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    for (int i = 0; i < length; ++i)
        token.append(alphabet.at((i * 7 + seed) % alphabet.size()));
    // Replacing the middle character, index 64 of 128, keeps the length, so a test can spoil the
    // character set alone.
    if (!odd.isNull())
        token[length / 2] = odd;
    return token;
}

// A box that was closed but still waits for its deletion remains a top-level widget; the
// visibility check leaves it out.
QList<QMessageBox *> visibleBoxes()
{
    QList<QMessageBox *> boxes;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *box = qobject_cast<QMessageBox *>(widget); box && box->isVisible())
            boxes.append(box);
    }
    return boxes;
}

void closeBoxes()
{
    // The loop runs over a separate list, so closing a box cannot disturb the iteration over the
    // application's widgets.
    for (QMessageBox *box : visibleBoxes())
        box->close();
}

} // namespace

// The fixture is expensive and shared, so a test that changes lasting state, such as a journal
// list or the log rules, has to restore it itself. Fresh tokens keep the server routes of one test
// from answering another.
class TestEditLocally : public QObject {
    Q_OBJECT

private:
    QString userId() const { return _accountState->account()->userIdAtHostWithPort(); }

    QUrl requestUrl(const QString &relPath, const QString &token) const
    {
        // The three-argument arg() fills all the places in one pass, so a "%1" inside a path or
        // token would not be replaced in turn.
        return QUrl(QStringLiteral("cv://open/%1/%2?token=%3").arg(userId(), relPath, token));
    }

    /// A synced file: on disk and in the journal, its folder with the ETag the server lists.
    void addSyncedFile(const QString &relPath, bool executable = false)
    {
        const QString local = _rootFolder->canonicalLocalPath() + relPath;
        // The folder must exist first, since QFile creates the file but not its parent
        // directories.
        QDir().mkpath(QFileInfo(local).absolutePath());
        QFile file(local);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("hello");
        file.close();
        // The bit is added to the permissions the file already has, so it stays readable and
        // writable.
        if (executable)
            QVERIFY(file.setPermissions(file.permissions() | QFileDevice::ExeOwner));

        // The folder record is fixed to "Docs", so relPath has to lie directly in that folder.
        // ETag and id equal those initTestCase() gives the server's listing, which makes the local
        // state look up to date.
        SyncJournalFileRecord folderRecord;
        folderRecord._path = QByteArrayLiteral("Docs");
        folderRecord._type = ItemTypeDirectory;
        folderRecord._etag = QByteArrayLiteral("docs-etag");
        folderRecord._fileId = QByteArrayLiteral("2");
        folderRecord._modtime = 1704103200;
        QVERIFY(_rootFolder->journal()->setFileRecord(folderRecord));
        SyncJournalFileRecord fileRecord;
        fileRecord._path = relPath.toUtf8();
        fileRecord._type = ItemTypeFile;
        fileRecord._etag = QByteArrayLiteral("file-etag");
        fileRecord._fileId = QByteArrayLiteral("3");
        fileRecord._modtime = 1704103200;
        // The length of "hello", the content written above and the content the fake server holds.
        fileRecord._fileSize = 5;
        QVERIFY(_rootFolder->journal()->setFileRecord(fileRecord));
    }

    // Sees only what arrived since the last cleanup(), which is why tests can compare exact
    // counts.
    QList<RecordedRequest> requestsOf(const QByteArray &method) const
    {
        QList<RecordedRequest> result;
        for (const auto &request : _server.requests()) {
            if (request.method == method)
                result.append(request);
        }
        return result;
    }

private slots:
    void initTestCase()
    {
        // Installed before anything else, so that lines logged during the set-up are collected
        // too.
        previousHandler = qInstallMessageHandler(captureLog);
        // Every level, so that no debug line can carry the token unseen.
        QLoggingCategory::setFilterRules(QStringLiteral("corvane.*=true"));
        _env = std::make_unique<Test::TestEnv>();
        QVERIFY(_env->isValid());
        QVERIFY(_server.listen());

        const QString dav = QStringLiteral("/remote.php/dav/files/u");
        // Accepts any token by default. serverAnswer() and tokenIsInNoLog() add a route for the
        // full path of their own token and rely on it winning over this pattern.
        _server.route("POST", QRegularExpression(QStringLiteral("^/ocs/v2\\.php/apps/files/api/v1/openlocaleditor/")),
            Reply::json(R"({"ocs":{"meta":{"status":"ok","statuscode":200},"data":[]}})"));
        // The tree the journal records of addSyncedFile() match: ETags, ids and times as listed.
        _dav = std::make_unique<FakeDav>(&_server, QStringLiteral("u"));
        for (const char *name : {"a.txt", "run.desktop", "run.sh"})
            _dav->addFile(QStringLiteral("Docs/") + QLatin1String(name), "hello");
        // The three files share one ETag and one id because addSyncedFile() writes "file-etag" and
        // "3" for whichever file it is given. Changing a value here means changing it there as
        // well.
        const QList<std::tuple<QString, QByteArray, QByteArray>> listed{{QString(), "root-etag", "1"},
            {QStringLiteral("Docs"), "docs-etag", "2"}, {QStringLiteral("Docs/a.txt"), "file-etag", "3"},
            {QStringLiteral("Docs/run.desktop"), "file-etag", "3"}, {QStringLiteral("Docs/run.sh"), "file-etag", "3"}};
        for (const auto &[path, etag, id] : listed) {
            // A reference into the map, so the assignments below alter the listing itself and not
            // a copy.
            FakeDav::Entry &entry = _dav->entries()[path];
            entry.etag = etag;
            entry.fileId = id;
            entry.mtime = 1704103200;
            entry.permissions = "RDNVW";
            entry.properties.insert("vd:size", "5");
        }
        // Anchored at the start only, so a LOCK on any file of this user is answered with 200.
        _server.route("LOCK", QRegularExpression(QStringLiteral("^") + dav), Reply::text(200));

        AccountPtr account = AccountManager::createAccount();
        account->setUrl(_server.url(QStringLiteral("/")));
        account->setDavUser(QStringLiteral("u"));
        auto *credentials = new DummyCredentials;
        credentials->_user = QStringLiteral("u");
        account->setCredentials(credentials);
        // Announces file locking, in line with the LOCK route above and the LOCK request that
        // requestOpensTheFile() expects.
        account->setCapabilities(
            QVariantMap{{QStringLiteral("files"), QVariantMap{{QStringLiteral("locking"), QStringLiteral("1.0")}}}});
        _accountState = _accountManager.addAccount(account);
        QVERIFY(_accountState);

        _folderMan = std::make_unique<FolderMan>(&_accountManager);
        // The two singletons get the same managers as the object under test, so the tray's loading
        // dialog can be checked through Systray::instance().
        UserModel::instance()->setManagers(&_accountManager, _folderMan.get());
        Systray::instance()->setManagers(&_accountManager, _folderMan.get());
        _folderMan->setUiDelegate(&_folderDialogs);
        _editLocally = std::make_unique<EditLocallyManager>(&_accountManager, _folderMan.get());
        // Both folders cover paths below /Photos: this one by its own target, the other because
        // its target is the account's root. The aliases put the narrower folder first in
        // alphabetical order, and findFolderForFile() expects it to be preferred.
        FolderDefinition photos;
        photos.alias = QStringLiteral("a-photos");
        photos.localPath = FolderDefinition::normalizeLocalPath(_env->makeDir(QStringLiteral("photos")));
        photos.targetPath = QStringLiteral("/Photos");
        _photosFolder = _folderMan->addFolder(_accountState, photos);
        QVERIFY(_photosFolder);
        FolderDefinition root;
        root.alias = QStringLiteral("z-root");
        root.localPath = FolderDefinition::normalizeLocalPath(_env->makeDir(QStringLiteral("root")));
        root.targetPath = QStringLiteral("/");
        _rootFolder = _folderMan->addFolder(_accountState, root);
        QVERIFY(_rootFolder);
    }

    // Qt Test calls this after each data row as well as after each plain test, so each row starts
    // with no open box, no recorded request and no caught URL. The log lines stay; a test that
    // searches them clears them at its own start.
    void cleanup()
    {
        closeBoxes();
        _server.clearRequests();
        _opened.clear();
    }

    // The edit manager holds pointers to both other managers and the folder manager one to the
    // account manager, so they go in that order. The message handler is restored last and still
    // collects what the shutdown logs.
    void cleanupTestCase()
    {
        _editLocally.reset();
        _folderMan.reset();
        _accountManager.shutdown();
        _env.reset();
        qInstallMessageHandler(previousHandler);
    }

    void parseUrl_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("userId");
        QTest::addColumn<QString>("relPath");
        QTest::addColumn<QString>("token");
        const QString token = makeToken(128);
        QTest::newRow("plain") << "/u@host/Documents/report.odt"
                               << "token=" + token << "u@host"
                               << "Documents/report.odt" << token;
        // Empty segments vanish in parsing: "//u@host//Documents//report.odt/" yields
        // "Documents/report.odt". A doubled slash therefore reaches the verification job only when
        // the job is given a path directly.
        QTest::newRow("doubled and trailing slashes") << "//u@host//Documents//report.odt/"
                                                      << "token=" + token << "u@host"
                                                      << "Documents/report.odt" << token;
        // Without a path after the user id the whole result is empty, even though the token in the
        // query is well formed.
        QTest::newRow("only the user id") << "/u@host"
                                          << "token=" + token << ""
                                          << ""
                                          << "";
        // A missing token leaves user id and path filled in, so a caller has to look at the token
        // separately.
        QTest::newRow("no token") << "/u@host/a.txt"
                                  << "other=1"
                                  << "u@host"
                                  << "a.txt"
                                  << "";
    }

    void parseUrl()
    {
        QFETCH(QString, path);
        QFETCH(QString, query);
        QFETCH(QString, userId);
        QFETCH(QString, relPath);
        QFETCH(QString, token);
        // The host part "open" matters for the row that starts with two slashes: QUrl accepts such
        // a path only in a URL with an authority.
        QUrl url(QStringLiteral("cv://open"));
        url.setPath(path);
        url.setQuery(query);
        const auto data = EditLocallyManager::parseEditLocallyUrl(url);
        QCOMPARE(data.userId, userId);
        QCOMPARE(data.relPath, relPath);
        QCOMPARE(data.token, token);
    }

    void verificationRefusals_data()
    {
        QTest::addColumn<QString>("relPath");
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("withAccount");
        QTest::addColumn<QString>("message");
        const QString good = makeToken(128);
        const QString badToken = QStringLiteral("Invalid token received.");
        const QString badPath = QStringLiteral("Invalid file path was provided.");
        // The lengths 127 and 129 sit on either side of the accepted 128, so a check for a minimum
        // or a maximum alone would fail one of the two rows.
        QTest::newRow("127 characters") << "Docs/a.txt" << makeToken(127) << true << badToken;
        QTest::newRow("129 characters") << "Docs/a.txt" << makeToken(129) << true << badToken;
        // The dash replaces a letter, so the length is still 128 and only the character can be the
        // reason for the refusal.
        QTest::newRow("a dash") << "Docs/a.txt" << makeToken(128, QLatin1Char('-')) << true << badToken;
        QTest::newRow("an underscore") << "Docs/a.txt" << makeToken(128, QLatin1Char('_')) << true << badToken;
        // Both values are wrong here, and the message names the token, which fixes the order of
        // the two checks.
        QTest::newRow("empty token and path: token first") << ""
                                                           << "" << true << badToken;
        QTest::newRow("doubled slash") << "Docs//a.txt" << good << true << badPath;
        QTest::newRow("dot") << "Docs/./a.txt" << good << true << badPath;
        QTest::newRow("dot dot") << "Docs/../a.txt" << good << true << badPath;
        QTest::newRow("trailing slash") << "Docs/" << good << true << badPath;
        QTest::newRow("leading dot dot") << "../a.txt" << good << true << badPath;
        // A single leading slash is accepted, as canonicalPaths() shows, so the dots are what is
        // refused here.
        QTest::newRow("leading slash and dot dot") << "/../a.txt" << good << true << badPath;
        // One step down and two steps up: "a", then the root, then above it.
        QTest::newRow("dot dot past the root") << "a/../../x" << good << true << badPath;
        QTest::newRow("only dot dot") << ".." << good << true << badPath;
        // The job receives these strings still encoded, with %2e for a dot and %2F for a slash.
        // Comparing the raw segments with ".." would let them pass.
        QTest::newRow("encoded dot dot") << "%2e%2e/a.txt" << good << true << badPath;
        QTest::newRow("encoded upper-case dot dot") << "Docs/%2E%2E/%2E%2E/a.txt" << good << true << badPath;
        QTest::newRow("encoded slash") << "..%2Fa.txt" << good << true << badPath;
        // With a backslash as separator there is no ".." between forward slashes to find, so
        // splitting at "/" alone would miss these two.
        QTest::newRow("backslash dot dot") << "..\\a.txt" << good << true << badPath;
        QTest::newRow("backslash dot dot inside") << "Docs\\..\\..\\a.txt" << good << true << badPath;
        QTest::newRow("absolute local path") << "//etc/passwd" << good << true << badPath;
        QTest::newRow("empty path") << "" << good << true << badPath;
        QTest::newRow("no account") << "Docs/a.txt" << good << false
                                    << QStringLiteral("Could not find an account for local editing.");
    }

    void verificationRefusals()
    {
        QFETCH(QString, relPath);
        QFETCH(QString, token);
        QFETCH(bool, withAccount);
        QFETCH(QString, message);
        EditLocallyVerificationJob job(withAccount ? AccountStatePtr(_accountState) : AccountStatePtr(), relPath,
            token);
        QSignalSpy errors(&job, &EditLocallyVerificationJob::error);
        QSignalSpy finished(&job, &EditLocallyVerificationJob::finished);
        job.start();
        // No event loop runs between start() and this check, so the job has to emit error() from
        // within start(). The count also guards the access to the first signal below.
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().first().toString(), message);
        QCOMPARE(finished.count(), 0);
        QVERIFY(_server.requests().isEmpty());
    }

    void canonicalPaths_data()
    {
        QTest::addColumn<QString>("relPath");
        QTest::addColumn<bool>("canonical");
        QTest::newRow("plain") << "Documents/a.txt" << true;
        // A slash put in front of each path without looking would turn this one into
        // "//Documents/a.txt", the form the last row refuses.
        QTest::newRow("leading slash gets none added") << "/Documents/a.txt" << true;
        // A backslash alone is no reason for refusal; the rows with backslashes in
        // verificationRefusals_data() fail because of their dots.
        QTest::newRow("backslash") << "Documents\\a.txt" << true;
        QTest::newRow("two leading slashes") << "//Documents/a.txt" << false;
    }

    void canonicalPaths()
    {
        QFETCH(QString, relPath);
        QFETCH(bool, canonical);
        QCOMPARE(EditLocallyVerificationJob::isRelPathValid(relPath), canonical);
    }

    void serverAnswer_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("200") << 200 << true;
        QTest::newRow("403") << 403 << false;
        QTest::newRow("404") << 404 << false;
    }

    void serverAnswer()
    {
        QFETCH(int, status);
        QFETCH(bool, accepted);
        const QString token = makeToken(128);
        // The route is bound to this one token, so the status scripted for a row cannot leak into
        // the other rows.
        _server.route("POST", QStringLiteral("/ocs/v2.php/apps/files/api/v1/openlocaleditor/") + token,
            Reply::text(status));
        EditLocallyVerificationJob job(AccountStatePtr(_accountState), QStringLiteral("Documents/My File.odt"), token);
        QSignalSpy errors(&job, &EditLocallyVerificationJob::error);
        QSignalSpy finished(&job, &EditLocallyVerificationJob::finished);
        job.start();
        // Waits for whichever signal comes. The sum must be exactly 1, so a job that emitted both
        // error() and finished() together would fail here.
        QTRY_COMPARE(errors.count() + finished.count(), 1);
        QCOMPARE(finished.count(), accepted ? 1 : 0);
        if (!accepted)
            QCOMPARE(errors.first().first().toString(), QStringLiteral("Could not start editing locally."));
        const auto posts = requestsOf("POST");
        QCOMPARE(posts.size(), 1);
        // The job puts a slash in front of the relative path, and the space has to survive the
        // encoding: "Documents/My File.odt" arrives as "/Documents/My File.odt".
        QCOMPARE(posts.first().query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded),
            QStringLiteral("/Documents/My File.odt"));
        QCOMPARE(posts.first().header("ocs-apirequest"), QByteArray("true"));
    }

    // The token is a segment of the request path, and the credentials layer logs each request it
    // finishes: no line of any category, at any level, carries it, whatever the server answers.
    void tokenIsInNoLog_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("accepted") << 200;
        QTest::newRow("refused") << 403;
    }

    void tokenIsInNoLog()
    {
        QFETCH(int, status);
        AccountPtr account = AccountManager::createAccount();
        account->setUrl(_server.url(QStringLiteral("/")));
        account->setDavUser(QStringLiteral("w"));
        // These credentials replace the dummy ones of the shared account, because the request
        // logging of the real credentials layer is what this test is about.
        account->setCredentials(new WebFlowCredentials(QStringLiteral("w"), QStringLiteral("pw")));
        const AccountStatePtr state(new PinnedAccountState(account));

        const QString token = makeToken(128);
        _server.route("POST", QStringLiteral("/ocs/v2.php/apps/files/api/v1/openlocaleditor/") + token,
            Reply::text(status));
        {
            QMutexLocker lock(&logMutex);
            logLines.clear();
        }
        // Switches on all categories, Qt's own included. The guard below brings the narrower rules
        // back on each way out, also when a failed check returns early.
        QLoggingCategory::setFilterRules(QStringLiteral("*=true"));
        const auto restoreRules = qScopeGuard(
            [] { QLoggingCategory::setFilterRules(QStringLiteral("corvane.*=true")); });
        {
            // The block destroys the job and its spies before the log is read, so lines written
            // during their destruction are searched too.
            EditLocallyVerificationJob job(state, QStringLiteral("Docs/a.txt"), token);
            QSignalSpy errors(&job, &EditLocallyVerificationJob::error);
            QSignalSpy finished(&job, &EditLocallyVerificationJob::finished);
            job.start();
            QTRY_COMPARE(errors.count() + finished.count(), 1);
            QCOMPARE(finished.count(), status == 200 ? 1 : 0);
        }
        QCOMPARE(requestsOf("POST").size(), 1);

        // Held until the function returns. Nothing below may log on this thread, since
        // captureLog() would wait for the same non-recursive mutex for ever.
        QMutexLocker lock(&logMutex);
        // The request itself is logged, without its token.
        QVERIFY(std::any_of(logLines.cbegin(), logLines.cend(),
            [](const QString &line) { return line.contains(QLatin1String("openlocaleditor")); }));
        // Runs only after the check that the request was logged at all; with no such line the
        // search for the token would prove nothing.
        for (const QString &line : std::as_const(logLines))
            QVERIFY2(!line.contains(token), qPrintable(line));
    }

    void findFolderForFile_data()
    {
        QTest::addColumn<QString>("relPath");
        QTest::addColumn<bool>("otherUser");
        QTest::addColumn<QString>("alias");
        // The root folder contains this path as well, so the row shows that the nested folder is
        // preferred.
        QTest::newRow("in the nested folder") << "Photos/2024/a.jpg" << false << "a-photos";
        // "Photos2024" starts with the letters "Photos" but lies outside that folder, so the
        // lookup has to compare whole path segments.
        QTest::newRow("prefix of another name") << "Photos2024/a.jpg" << false << "z-root";
        QTest::newRow("in the user's root") << "notes.txt" << false << "z-root";
        QTest::newRow("another user") << "Photos/2024/a.jpg" << true << "";
        QTest::newRow("empty") << "" << false << "";
    }

    void findFolderForFile()
    {
        QFETCH(QString, relPath);
        QFETCH(bool, otherUser);
        QFETCH(QString, alias);
        Folder *folder = EditLocallyJob::findFolderForFile(_folderMan.get(), relPath,
            otherUser ? QStringLiteral("x@elsewhere") : userId());
        // A null folder is read as an empty alias, so the rows with an empty alias expect that no
        // folder is found.
        QCOMPARE(folder ? folder->alias() : QString(), alias);
    }

    void selectiveSyncExcludes()
    {
        // Entries are relative to the folder and end in a slash: "2024/" in the photos folder
        // stands for "Photos/2024/" in the account.
        _photosFolder->journal()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList,
            {QStringLiteral("2024/")});
        // The excluded sub-folder is no longer this folder's; the root folder is the next candidate.
        QCOMPARE(EditLocallyJob::findFolderForFile(_folderMan.get(), QStringLiteral("Photos/2024/a.jpg"), userId()),
            _rootFolder);
        // A sibling of the excluded sub-folder stays with the photos folder, so the exclusion does
        // not spread to the folder as a whole.
        QCOMPARE(EditLocallyJob::findFolderForFile(_folderMan.get(), QStringLiteral("Photos/2023/a.jpg"), userId()),
            _photosFolder);
        // The folder is shared with the other tests, so the list is emptied again.
        _photosFolder->journal()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {});
    }

    void remainingLockMinutes()
    {
        // The first lock is 25 minutes less 30 seconds old with a timeout of 30 minutes. That
        // leaves 330 seconds, or 5.5 minutes, counted as 5; the result stays 5 until the half
        // minute is used up.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // Half a minute of slack for the time the call itself takes.
        QCOMPARE(EditLocallyJob::remainingLockMinutes(now - 25 * 60 + 30, 30 * 60), 5);
        // This lock ran out ten minutes ago, and the result is 0 rather than a negative number.
        QCOMPARE(EditLocallyJob::remainingLockMinutes(now - 40 * 60, 30 * 60), 0);
    }

    void requestOpensTheFile()
    {
        addSyncedFile(QStringLiteral("Docs/a.txt"));
        const QString token = makeToken(128);
        {
            QMutexLocker lock(&logMutex);
            logLines.clear();
        }
        // Created before the request, so that a file opened at once would still be counted.
        QSignalSpy opened(&_opened, &Test::UrlCatcher::caught);
        _editLocally->handleRequest(requestUrl(QStringLiteral("Docs/a.txt"), token));
        QVERIFY(opened.wait());
        QCOMPARE(_opened.urls(),
            QList<QUrl>{QUrl::fromLocalFile(_rootFolder->canonicalLocalPath() + QStringLiteral("Docs/a.txt"))});

        const auto requests = _server.requests();
        // Further requests may follow, so only the first three are fixed: token check, folder
        // listing, lock. The size check also guards the indexes used below.
        QVERIFY(requests.size() >= 3);
        QCOMPARE(requests.at(0).method, QByteArray("POST"));
        QCOMPARE(requests.at(0).path, QStringLiteral("/ocs/v2.php/apps/files/api/v1/openlocaleditor/") + token);
        QCOMPARE(requests.at(0).query.queryItemValue(QStringLiteral("path"), QUrl::FullyDecoded),
            QStringLiteral("/Docs/a.txt"));
        // The listing is asked of the parent folder, not of the file itself.
        QCOMPARE(requests.at(1).method, QByteArray("PROPFIND"));
        QCOMPARE(requests.at(1).path, QStringLiteral("/remote.php/dav/files/u/Docs"));
        QCOMPARE(requests.at(2).method, QByteArray("LOCK"));
        QCOMPARE(requests.at(2).path, QStringLiteral("/remote.php/dav/files/u/Docs/a.txt"));

        // The file may be handed over before the job is removed, so this is polled. The manager
        // knows its jobs by their token.
        QTRY_VERIFY(!_editLocally->hasEditLocallyJob(token));
        QVERIFY(visibleBoxes().isEmpty());
        QTRY_VERIFY(!Systray::instance()->editFileLocallyLoadingDialog());

        QMutexLocker lock(&logMutex);
        // An empty list would let the loop below pass without having looked at anything.
        QVERIFY(!logLines.isEmpty());
        for (const QString &line : std::as_const(logLines))
            QVERIFY2(!line.contains(token), qPrintable(line));
    }

    void badRequestShowsOneBox_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("query");
        const QString token = makeToken(128);
        QTest::newRow("short token") << "/%1/Docs/a.txt"
                                     << "token=" + makeToken(127);
        QTest::newRow("token with a dash") << "/%1/Docs/a.txt"
                                           << "token=" + makeToken(128, QLatin1Char('-'));
        QTest::newRow("no token") << "/%1/Docs/a.txt"
                                  << "";
        QTest::newRow("only the user id") << "/%1"
                                          << "token=" + token;
        // setPath() does not resolve the dots, so they reach the manager as written.
        QTest::newRow("dot dot in the path") << "/%1/Docs/../../a.txt"
                                             << "token=" + token;
        // This path has no "%1", because it must name a user other than the test account's.
        QTest::newRow("unknown user") << "/nobody@127.0.0.1/Docs/a.txt"
                                      << "token=" + token;
    }

    void badRequestShowsOneBox()
    {
        QFETCH(QString, path);
        QFETCH(QString, query);
        {
            QMutexLocker lock(&logMutex);
            logLines.clear();
        }
        QUrl url(QStringLiteral("cv://open"));
        // Calling arg() on a text without a place marker would make Qt log a warning, so the row
        // with a fixed user is passed on unchanged.
        url.setPath(path.contains(QLatin1String("%1")) ? path.arg(userId()) : path);
        // The row without a token gets no query at all, rather than an empty one.
        if (!query.isEmpty())
            url.setQuery(query);
        _editLocally->handleRequest(url);
        // The box has to be up as soon as handleRequest() returns, and it must not block that
        // call, or the test would never get here.
        const auto boxes = visibleBoxes();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes.first()->text(), QStringLiteral("Could not validate the request to open a file from server."));
        QCOMPARE(boxes.first()->informativeText(), QStringLiteral("Please try again."));
        QVERIFY(!Systray::instance()->editFileLocallyLoadingDialog());
        // A request the account sends now marks the end: a check the bad request started would come first.
        QSignalSpy probed(_accountState->account()->sendRequest("GET", _server.url(QStringLiteral("/probe"))),
            &SimpleNetworkJob::finishedSignal);
        QVERIFY(probed.wait());
        // The one recorded request is the probe itself.
        QCOMPARE(_server.requests().size(), 1);
        QVERIFY(_opened.urls().isEmpty());

        const QString token = QUrlQuery(url).queryItemValue(QStringLiteral("token"));
        // Any line contains an empty string, so the row without a token would fail the search for
        // no reason.
        if (!token.isEmpty()) {
            QMutexLocker lock(&logMutex);
            for (const QString &line : std::as_const(logLines))
                QVERIFY2(!line.contains(token), qPrintable(line));
        }
    }

    // A web page may hand over links without end: each bad one raises the one open box.
    void linkFloodOpensOneBox()
    {
        for (int i = 0; i < 100; ++i) {
            QUrl url(QStringLiteral("cv://open/%1/Docs/a.txt").arg(userId()));
            // Both kinds are bad: odd rounds send 127 characters with a dash, even rounds 128 with
            // a dash. The flood thus mixes two reasons for refusal.
            url.setQuery(QStringLiteral("token=") + makeToken(i % 2 ? 127 : 128, QLatin1Char('-')));
            _editLocally->handleRequest(url);
        }
        // Boxes given to deleteLater() would still be listed as widgets, since no event loop runs
        // here. Delivering the pending deletions first leaves only boxes that are really kept.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Hidden boxes count here too, so a box that was closed but kept for each link would show
        // up. The check after it makes sure that the remaining one is on screen.
        int boxes = 0;
        for (QWidget *widget : QApplication::topLevelWidgets())
            boxes += qobject_cast<QMessageBox *>(widget) ? 1 : 0;
        QCOMPARE(boxes, 1);
        QCOMPARE(visibleBoxes().size(), 1);
        QVERIFY(_server.requests().isEmpty());
    }

    void programsAreNotOpened_data()
    {
        QTest::addColumn<QString>("relPath");
        QTest::addColumn<bool>("executable");
        // This file has no execute bit, so its name alone has to lead to the refusal.
        QTest::newRow("desktop launcher") << "Docs/run.desktop" << false;
        // The execute bit is set on disk by addSyncedFile().
        QTest::newRow("script with the execute bit") << "Docs/run.sh" << true;
    }

    void programsAreNotOpened()
    {
        QFETCH(QString, relPath);
        QFETCH(bool, executable);
        addSyncedFile(relPath, executable);
        // "Z" belongs to the token alphabet, so the token remains valid and the request gets past
        // the token check.
        const QString token = makeToken(128, QLatin1Char('Z'));
        _editLocally->handleRequest(requestUrl(relPath, token));
        // The refusal comes only after the server has answered, so the box is awaited rather than
        // expected at once as for a malformed link.
        QTRY_COMPARE(visibleBoxes().size(), 1);
        // The text shows the last path segment only: "Docs/run.sh" gives "Could not open run.sh".
        QCOMPARE(visibleBoxes().first()->text(),
            QStringLiteral("Could not open %1").arg(relPath.section(QLatin1Char('/'), -1)));
        QTRY_VERIFY(!_editLocally->hasEditLocallyJob(token));
        QVERIFY(!Systray::instance()->editFileLocallyLoadingDialog());
        QVERIFY(_opened.urls().isEmpty());
    }

private:
    std::unique_ptr<Test::TestEnv> _env;
    // Declared before _dav, which holds a pointer to it and is therefore destroyed first.
    FakeServer _server;
    std::unique_ptr<FakeDav> _dav;
    // Returned by addAccount() and never deleted by this class.
    AccountState *_accountState = nullptr;
    // Serves _folderMan as its UI delegate, so it has to outlive it.
    FolderDialogs _folderDialogs;
    AccountManager _accountManager;
    std::unique_ptr<FolderMan> _folderMan;
    std::unique_ptr<EditLocallyManager> _editLocally;
    // Both folder pointers come from addFolder() and must not be used once cleanupTestCase() has
    // reset _folderMan.
    Folder *_photosFolder = nullptr;
    Folder *_rootFolder = nullptr;
    /// What the desktop's file opener is asked to open.
    Test::UrlCatcher _opened{QStringList{QStringLiteral("file")}};
};

// With Qt Widgets linked, QTEST_MAIN creates a QApplication, which the message boxes need.
QTEST_MAIN(TestEditLocally)
#include "tst_editlocally.moc"
