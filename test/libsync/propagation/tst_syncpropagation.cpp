#include "account/account.h"
#include "account/httpcredentials.h"
#include "davserver.h"
#include "engine/reconciler.h"
#include "fakedav.h"
#include "fakeserver.h"
#include "filesystem.h"
#include "network/accessmanager.h"
#include "network/curltransport.h"
#include "propagation/propagatedownload.h"
#include "propagation/propagator.h"
#include "services/accountfactory.h"
#include "sync/syncengine.h"
#include "syncjournaldb.h"
#include "syncrun.h"
#include "testenv.h"
#include "testfiles.h"
#include "utility.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

/// Conflict copies below root, by relative path, with their contents.
QMap<QString, QByteArray> conflictCopies(const QString &root)
{
    QMap<QString, QByteArray> found;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (Utility::isConflictFile(path))
            found.insert(path.mid(root.size()), readFile(path));
    }
    return found;
}

/// How a plain WebDAV server answers a PUT (see plainPut).
struct PlainServer {
    /// Keeps the client's "X-OC-Mtime" and says so; else it stamps the time of its write.
    bool keepsModtime = false;
    /// Lists the uploaded checksum.
    bool listsChecksums = false;
    /// The answer's ETag header, "%1" standing for the tag; empty sends none.
    QByteArray answerEtag;
};

/// Stores a PUT as a plain WebDAV server does, by default with no ETag in its answer.
std::optional<Reply> plainPut(FakeDav &dav, const RecordedRequest &request, const PlainServer &server)
{
    const QString prefix = dav.root() + QLatin1Char('/');
    if (request.method != "PUT" || !request.path.startsWith(prefix))
        return std::nullopt;
    const QString path = request.path.mid(prefix.size());
    const bool created = !dav.contains(path);
    if (created)
        dav.addFile(path, request.body);
    else
        dav.edit(path, request.body);
    FakeDav::Entry &entry = dav.entries()[path];
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    entry.mtime = server.keepsModtime ? request.header("x-oc-mtime").toLongLong() : now;
    entry.checksum = server.listsChecksums ? request.header("oc-checksum") : QByteArray();
    Reply reply = Reply::text(created ? 201 : 204);
    reply.header("Date",
        QLocale::c()
            .toString(QDateTime::fromSecsSinceEpoch(now, Qt::UTC), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
            .toLatin1());
    if (server.keepsModtime)
        reply.header("X-OC-MTime", "accepted");
    if (!server.answerEtag.isEmpty())
        reply.header("ETag", QByteArray(server.answerEtag).replace("%1", entry.etag));
    return reply;
}

/// The ETag Apache's WebDAV module gives a file: size and modification time in microseconds, in hex.
QByteArray apacheEtag(const QString &path)
{
    struct stat st { };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    const qint64 micros = qint64(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
    return QByteArray::number(qint64(st.st_size), 16) + '-' + QByteArray::number(micros, 16);
}

} // namespace

/// Propagation against servers that change under it, fail, or ignore parts of the protocol.
class TestSyncPropagation : public QObject {
    Q_OBJECT

    QString localFile(const QString &rel) const { return _local + rel; }
    QString serverFile(const QString &rel) const { return _dav.dataDir() + QLatin1Char('/') + rel; }
    void writeServer(const QString &rel, const QByteArray &contents)
    {
        writeFileStamped(serverFile(rel), contents);
        giveToServerUser(_dav.dataDir());
    }

    void useFakeDav(FakeServer &server)
    {
        AccountPtr account = AccountFactory::create();
        account->setUrl(server.url());
        account->setDavUser(QStringLiteral("alice"));
        account->setCredentials(new HttpCredentials(QStringLiteral("alice"), QStringLiteral("secret")));
        useAccount(account);
    }

    void useAccount(const AccountPtr &account, const SyncOptions &options = SyncOptions())
    {
        delete _engine;
        _engine = new SyncEngine(account, _local, options, QStringLiteral("/"), _journal, this);
    }

    bool runSync(QList<SyncFileItemPtr> *done = nullptr) { return Test::runSync(_engine, done, 60000); }
    bool converge() { return Test::converge(_engine); }

    static SyncFileItemPtr find(const QList<SyncFileItemPtr> &items, const QString &path)
    {
        for (const auto &item : items) {
            if (item->_file == path)
                return item;
        }
        return {};
    }

    SyncJournalFileRecord record(const QString &path)
    {
        SyncJournalFileRecord rec;
        _journal->getFileRecord(path, &rec);
        return rec;
    }

    TestEnv _env;
    DavServer _dav;
    AccountPtr _davAccount;
    QString _local;
    SyncJournalDb *_journal = nullptr;
    SyncEngine *_engine = nullptr;
    int _round = 0;

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(_dav.start(&error), qPrintable(error));
        SyncEngine::setMinimumFileAgeForUpload(0);
        _davAccount = AccountFactory::create();
        _davAccount->setUrl(_dav.baseUrl());
        _davAccount->setDavUser(_dav.user());
        _davAccount->setCredentials(new HttpCredentials(_dav.user(), _dav.password()));
    }

    void init()
    {
        ++_round;
        QDir(_dav.dataDir()).removeRecursively();
        QDir().mkpath(_dav.dataDir());
        giveToServerUser(_dav.dataDir());
        _local = _env.makeDir(QStringLiteral("local%1").arg(_round)) + QLatin1Char('/');
        _journal = new SyncJournalDb(_env.root() + QStringLiteral("/journal%1.db").arg(_round), this);
        useAccount(_davAccount);
    }

    void cleanup()
    {
        delete _engine;
        _engine = nullptr;
        delete _journal;
        _journal = nullptr;
    }

    void serverChangeBetweenListingAndRequest_data()
    {
        QTest::addColumn<bool>("apache");
        QTest::addColumn<bool>("deleteHere");
        QTest::newRow("test server, edit here") << false << false;
        QTest::newRow("test server, delete here") << false << true;
        QTest::newRow("WebDAV server, edit here") << true << false;
        QTest::newRow("WebDAV server, delete here") << true << true;
    }

    /// The server's file changes after the run listed it and before the upload or delete reaches it:
    /// the request is refused by its precondition, and the next run keeps both versions.
    void serverChangeBetweenListingAndRequest()
    {
        QFETCH(bool, apache);
        QFETCH(bool, deleteHere);
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server);
        if (apache) {
            writeServer(QStringLiteral("docs/a.txt"), "version 1");
        } else {
            dav.addFile(QStringLiteral("docs/a.txt"), "version 1");
            useFakeDav(server);
        }
        QVERIFY(converge());
        QCOMPARE(readFile(localFile(QStringLiteral("docs/a.txt"))), QByteArray("version 1"));

        if (deleteHere)
            QVERIFY(QFile::remove(localFile(QStringLiteral("docs/a.txt"))));
        else
            writeFileStamped(localFile(QStringLiteral("docs/a.txt")), "edited here");
        const QByteArray method = deleteHere ? "DELETE" : "PUT";
        int raced = 0;
        if (apache) {
            // Between discovery and propagation.
            connect(_engine, &SyncEngine::aboutToPropagate, this, [&] {
                ++raced;
                writeServer(QStringLiteral("docs/a.txt"), "edited on the server meanwhile");
            });
        } else {
            dav.setHook([&](const RecordedRequest &request) -> std::optional<Reply> {
                if (request.method == method && request.path.endsWith(QLatin1String("/docs/a.txt")) && raced++ == 0)
                    dav.edit(QStringLiteral("docs/a.txt"), "edited on the server meanwhile");
                return std::nullopt;
            });
        }
        QList<SyncFileItemPtr> items;
        runSync(&items);
        QCOMPARE(raced, 1);
        const SyncFileItemPtr item = find(items, QStringLiteral("docs/a.txt"));
        QVERIFY(item);
        QCOMPARE(item->_httpErrorCode, 412);
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        const QByteArray serverNow = apache ? readFile(serverFile(QStringLiteral("docs/a.txt")))
                                            : dav.entry(QStringLiteral("docs/a.txt")).content;
        QCOMPARE(serverNow, QByteArray("edited on the server meanwhile"));

        disconnect(_engine, &SyncEngine::aboutToPropagate, this, nullptr);
        QVERIFY(converge());
        // The server's edit reached this side; an edit made here survives as a conflict copy.
        QCOMPARE(readFile(localFile(QStringLiteral("docs/a.txt"))), QByteArray("edited on the server meanwhile"));
        const auto copies = conflictCopies(_local);
        if (deleteHere) {
            QVERIFY(copies.isEmpty());
        } else {
            QCOMPARE(copies.size(), 1);
            QCOMPARE(copies.first(), QByteArray("edited here"));
        }
    }

    void serverAddsToFolderRemovedHere_data()
    {
        QTest::addColumn<QString>("server"); // "ids", "plain", "plain, no folder ETags" or "Apache"
        QTest::addColumn<QString>("held"); // the folder whose DELETE is held while the file comes
        QTest::addColumn<QString>("added");
        QTest::newRow("server with file ids") << "ids"
                                              << "docs"
                                              << "docs/new.txt";
        QTest::newRow("plain WebDAV server") << "plain"
                                             << "docs"
                                             << "docs/new.txt";
        QTest::newRow("plain WebDAV server, in a sub-folder") << "plain"
                                                              << "docs/sub"
                                                              << "docs/sub/new.txt";
        QTest::newRow("plain WebDAV server, no folder ETags") << "plain, no folder ETags" << QString() << QString();
        QTest::newRow("Apache") << "Apache"
                                << "docs"
                                << "docs/new.txt";
        QTest::newRow("Apache, in a sub-folder") << "Apache"
                                                 << "docs/sub"
                                                 << "docs/sub/new.txt";
    }

    /// A folder removed here while the server gets a new file in it after the run's last listing of
    /// it: the server holds the DELETE until the file is there. The new file stays on the server and
    /// comes down; what the user removed goes. A server that lists folders without an ETag offers no
    /// safe removal: no DELETE is sent, and the folder comes back with all it holds.
    void serverAddsToFolderRemovedHere()
    {
        QFETCH(QString, server);
        QFETCH(QString, held);
        QFETCH(QString, added);
        const bool apache = server == QLatin1String("Apache");
        FakeServer proxy;
        QVERIFY(proxy.listen());
        FakeDav dav(&proxy);
        auto serverHas = [&](const QString &path) {
            return apache ? QFileInfo::exists(serverFile(path)) : dav.contains(path);
        };
        const QStringList removed{QStringLiteral("docs/a.txt"), QStringLiteral("docs/sub/b.txt")};
        for (const QString &path : removed) {
            if (apache)
                writeServer(path, path.toUtf8());
            else
                dav.addFile(path, path.toUtf8());
        }
        dav.setFileIds(server == QLatin1String("ids"));
        dav.setFolderEtags(server != QLatin1String("plain, no folder ETags"));
        if (!apache)
            useFakeDav(proxy);
        QVERIFY(converge());
        QVERIFY(QDir(localFile(QStringLiteral("docs"))).removeRecursively());

        int raced = 0;
        auto hold = [&](const RecordedRequest &request) {
            // The DELETE of the folder, or of one above it that would take it along.
            const QString folder = (apache ? _dav.davPath() : dav.root()) + QLatin1Char('/') + held;
            if (request.method == "DELETE"
                && (folder == request.path || folder.startsWith(request.path + QLatin1Char('/'))) && raced++ == 0) {
                if (apache)
                    writeServer(added, "new on the server");
                else
                    dav.addFile(added, "new on the server");
            }
        };
        if (apache) {
            AccountPtr account = AccountFactory::create();
            account->setUrl(proxy.url());
            account->setDavUser(_dav.user());
            account->setCredentials(new HttpCredentials(_dav.user(), _dav.password()));
            useAccount(account);
            proxy.route("*", QRegularExpression(QStringLiteral(".*")), [&](const RecordedRequest &request) {
                hold(request);
                return forwardRequest(_dav.baseUrl(), request);
            });
        } else {
            dav.setHook([&](const RecordedRequest &request) -> std::optional<Reply> {
                hold(request);
                return std::nullopt;
            });
        }
        proxy.clearRequests();
        QList<SyncFileItemPtr> items;
        runSync(&items);
        const SyncFileItemPtr item = find(items, QStringLiteral("docs"));
        QVERIFY(item);
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        QCOMPARE(item->_httpErrorCode, 412);
        if (held.isEmpty()) {
            QVERIFY(proxy.requests("DELETE", dav.root() + QStringLiteral("/docs")).isEmpty());
            QVERIFY(converge());
            for (const QString &path : removed) {
                QVERIFY2(serverHas(path), qPrintable(path));
                QCOMPARE(readFile(localFile(path)), path.toUtf8());
            }
            return;
        }
        QCOMPARE(raced, 1);
        QVERIFY(serverHas(added));

        if (apache)
            useAccount(_davAccount);
        QVERIFY(converge());
        QCOMPARE(readFile(localFile(added)), QByteArray("new on the server"));
        QVERIFY(serverHas(added));
        for (const QString &path : removed) {
            QVERIFY2(!serverHas(path), qPrintable(path));
            QVERIFY2(!QFileInfo::exists(localFile(path)), qPrintable(path));
        }
    }

    void serverEditDuringFolderRemoval_data()
    {
        QTest::addColumn<QString>("edited");
        QTest::newRow("a file in the folder") << QStringLiteral("docs/a.txt");
        QTest::newRow("a file in a sub-folder") << QStringLiteral("docs/sub/b.txt");
    }

    /// A folder removed here while a file in it is edited in place on Apache, after the run's last
    /// listing: Apache's folder ETags do not change for that, so only the file's own ETag can tell. A
    /// proxy holds the first DELETE that would take the file until the edit is made. The edited file stays on the
    /// server with its folders and comes down; what the user removed goes.
    void serverEditDuringFolderRemoval()
    {
        QFETCH(QString, edited);
        const QStringList files{QStringLiteral("docs/a.txt"), QStringLiteral("docs/sub/b.txt"),
            QStringLiteral("docs/sub/deeper/c.txt")};
        for (const QString &path : files)
            writeServer(path, path.toUtf8());
        QVERIFY(converge());
        QVERIFY(QDir(localFile(QStringLiteral("docs"))).removeRecursively());

        FakeServer proxy;
        QVERIFY(proxy.listen());
        AccountPtr account = AccountFactory::create();
        account->setUrl(proxy.url());
        account->setDavUser(_dav.user());
        account->setCredentials(new HttpCredentials(_dav.user(), _dav.password()));
        useAccount(account);
        int held = 0;
        const QString target = _dav.davPath() + QLatin1Char('/') + edited;
        proxy.route("*", QRegularExpression(QStringLiteral(".*")), [&](const RecordedRequest &request) {
            // The first DELETE that would take the file: of the file itself, or of a folder above it after
            // the last listing of that folder. The edit is made in place, as an editor saving over the
            // file: no folder's ETag changes.
            if (request.method == "DELETE" && (request.path == target || target.startsWith(request.path + '/'))
                && held++ == 0)
                writeFile(serverFile(edited), "edited on the server meanwhile");
            return forwardRequest(_dav.baseUrl(), request);
        });
        QList<SyncFileItemPtr> items;
        runSync(&items);
        QVERIFY(held >= 1);
        const SyncFileItemPtr item = find(items, QStringLiteral("docs"));
        QVERIFY(item);
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        QCOMPARE(item->_httpErrorCode, 412);
        QVERIFY2(item->_errorString.contains(edited), qPrintable(item->_errorString));
        QCOMPARE(readFile(serverFile(edited)), QByteArray("edited on the server meanwhile"));
        for (const QString &path : files) {
            if (path != edited)
                QVERIFY2(!QFileInfo::exists(serverFile(path)), qPrintable(path));
        }
        // Each DELETE was guarded.
        for (const RecordedRequest &request : proxy.requests()) {
            if (request.method == "DELETE")
                QVERIFY2(request.hasHeader("If-Match"), qPrintable(request.path));
        }

        useAccount(_davAccount);
        QVERIFY(converge());
        QCOMPARE(readFile(localFile(edited)), QByteArray("edited on the server meanwhile"));
        QCOMPARE(readFile(serverFile(edited)), QByteArray("edited on the server meanwhile"));
        for (const QString &path : files) {
            if (path == edited)
                continue;
            QVERIFY2(!QFileInfo::exists(serverFile(path)), qPrintable(path));
            QVERIFY2(!QFileInfo::exists(localFile(path)), qPrintable(path));
        }
    }

    void folderRemovedHereKeepsWhatTheServerAdded_data()
    {
        QTest::addColumn<QString>("from"); // empty: written at "to" with "content"
        QTest::addColumn<QString>("to");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("a file moved into the folder")
            << QStringLiteral("other/c.txt") << QStringLiteral("docs/c.txt") << QByteArray("gamma");
        QTest::newRow("a file moved into a sub-folder")
            << QStringLiteral("other/c.txt") << QStringLiteral("docs/sub/deeper/c.txt") << QByteArray("gamma");
        QTest::newRow("a file created in a sub-folder")
            << QString() << QStringLiteral("docs/sub/new.txt") << QByteArray("new there");
        QTest::newRow("a file edited in a sub-folder")
            << QString() << QStringLiteral("docs/sub/b.txt") << QByteArray("edited there");
    }

    /// A folder removed here while the server gets something new in it, or below it, after the run
    /// listed it: a plain WebDAV server's folder ETag does not show that, yet the new file survives on
    /// both sides; what the user removed stays removed.
    void folderRemovedHereKeepsWhatTheServerAdded()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QByteArray, content);
        const QStringList removed{QStringLiteral("docs/a.txt"), QStringLiteral("docs/sub/b.txt"),
            QStringLiteral("docs/sub/deeper/d.txt")};
        for (const QString &path : removed)
            writeServer(path, path.toUtf8());
        writeServer(QStringLiteral("other/c.txt"), "gamma");
        QVERIFY(converge());
        QVERIFY(QDir(localFile(QStringLiteral("docs"))).removeRecursively());

        int raced = 0;
        connect(_engine, &SyncEngine::aboutToPropagate, this, [&] {
            ++raced;
            if (from.isEmpty()) {
                writeServer(to, content);
            } else {
                QVERIFY(QFile::rename(serverFile(from), serverFile(to)));
                giveToServerUser(_dav.dataDir());
            }
        });
        QList<SyncFileItemPtr> items;
        runSync(&items);
        disconnect(_engine, &SyncEngine::aboutToPropagate, this, nullptr);
        QCOMPARE(raced, 1);
        QCOMPARE(find(items, QStringLiteral("docs"))->_status, SyncFileItem::SoftError);
        QCOMPARE(readFile(serverFile(to)), content);

        QVERIFY(converge());
        auto filesBelow = [](const QString &root) {
            QStringList found;
            QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (it.hasNext())
                found.append(it.next().mid(root.size() + 1));
            return found;
        };
        QCOMPARE(filesBelow(localFile(QStringLiteral("docs"))), QStringList{to.mid(5)});
        QCOMPARE(filesBelow(serverFile(QStringLiteral("docs"))), QStringList{to.mid(5)});
        QCOMPARE(readFile(localFile(to)), content);
        if (!from.isEmpty()) {
            QVERIFY(!QFile::exists(localFile(from)));
            QVERIFY(!QFile::exists(serverFile(from)));
        }
    }

    void folderRemovedHereRequests_data()
    {
        QTest::addColumn<bool>("fileIds");
        QTest::addColumn<bool>("excludedInside");
        QTest::addColumn<int>("listings");
        QTest::addColumn<QStringList>("deletes");
        const QStringList eachFileThenEachFolder{QStringLiteral("docs/a.txt"), QStringLiteral("docs/sub/b.txt"),
            QStringLiteral("docs/sub/deeper/c.txt"), QStringLiteral("docs/sub/deeper"), QStringLiteral("docs/sub"),
            QStringLiteral("docs")};
        // Each folder is listed, and listed once more when what it held went.
        QTest::newRow("plain WebDAV server: each file, then each folder")
            << false << false << 6 << eachFileThenEachFolder;
        QTest::newRow("plain WebDAV server, an excluded file inside") << false << true << 6 << eachFileThenEachFolder;
        QTest::newRow("server with file ids: the folder's ETag stands for it")
            << true << false << 0 << QStringList{QStringLiteral("docs")};
    }

    /// A folder removed here, nothing changed on the server: on a plain WebDAV server a DELETE of each
    /// file under its ETag, then of each emptied folder under its own; where the folder's ETag covers
    /// everything below, one DELETE. Every DELETE carries "If-Match".
    void folderRemovedHereRequests()
    {
        QFETCH(bool, fileIds);
        QFETCH(bool, excludedInside);
        QFETCH(int, listings);
        QFETCH(QStringList, deletes);
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server);
        dav.setFileIds(fileIds);
        dav.addFile(QStringLiteral("docs/a.txt"), "alpha");
        dav.addFile(QStringLiteral("docs/sub/b.txt"), "beta");
        dav.addFile(QStringLiteral("docs/sub/deeper/c.txt"), "gamma");
        dav.addFile(QStringLiteral("keep.txt"), "kept");
        if (excludedInside)
            dav.addFile(QStringLiteral("docs/sub/~lock.tmp"), "never synced");
        useFakeDav(server);
        QVERIFY(converge());
        QVERIFY(QDir(localFile(QStringLiteral("docs"))).removeRecursively());

        connect(_engine, &SyncEngine::aboutToPropagate, this, [&] { server.clearRequests(); });
        QVERIFY(runSync());
        for (const QString &path : dav.entries().keys())
            QVERIFY2(!path.startsWith(QLatin1String("docs")), qPrintable(path));
        QVERIFY(dav.contains(QStringLiteral("keep.txt")));
        QStringList deleted;
        int propfinds = 0;
        for (const RecordedRequest &request : server.requests()) {
            if (request.method == "DELETE") {
                deleted.append(request.path.mid(dav.root().size() + 1));
                QVERIFY(request.hasHeader("If-Match"));
            }
            propfinds += request.method == "PROPFIND";
        }
        QCOMPARE(deleted, deletes);
        QCOMPARE(propfinds, listings);
        QVERIFY(converge());
    }

    /// Temporary files left by a run that ended early (a kill, a full disk): those no resumable
    /// download refers to go at the start of the next run, the one a download resumes from stays, and
    /// none keeps a folder the server removed.
    void leftoverTemporaryFiles()
    {
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server);
        dav.addFile(QStringLiteral("docs/a.txt"), "alpha");
        dav.addFile(QStringLiteral("gone/b.txt"), "beta");
        dav.addFile(QStringLiteral("big.bin"), QByteArray(2000, 'x'));
        useFakeDav(server);
        QVERIFY(converge());

        auto leaveDownload = [&](const QString &path, const QString &temporary, const QByteArray &etag) {
            SyncJournalDb::DownloadInfo info;
            info._tmpfile = temporary;
            info._etag = etag;
            info._valid = true;
            _journal->setDownloadInfo(path, info);
        };
        dav.edit(QStringLiteral("big.bin"), QByteArray(1000, 'p') + QByteArray(1000, 'q'));
        const QString resumable = localFile(QStringLiteral(".~vandra_big.bin.5a5a"));
        QVERIFY(writeFile(resumable, QByteArray(1000, 'p')));
        leaveDownload(QStringLiteral("big.bin"), resumable, dav.entry(QStringLiteral("big.bin")).etag);
        const QString stale = localFile(QStringLiteral("docs/.~vandra_a.txt.1f2e"));
        QVERIFY(writeFile(stale, "half"));
        // Referred to, but empty: a full disk let nothing reach it.
        const QString empty = localFile(QStringLiteral("docs/.~vandra_c.txt.3b"));
        QVERIFY(writeFile(empty, QByteArray()));
        leaveDownload(QStringLiteral("docs/c.txt"), empty, "e1");
        // A download cut short by a kill, of a file the server then removed with its folder.
        const QString inRemovedFolder = localFile(QStringLiteral("gone/.~vandra_b.txt.77"));
        QVERIFY(writeFile(inRemovedFolder, QByteArray()));
        leaveDownload(QStringLiteral("gone/b.txt"), inRemovedFolder, dav.entry(QStringLiteral("gone/b.txt")).etag);
        dav.remove(QStringLiteral("gone"));

        server.clearRequests();
        QVERIFY(runSync());
        QVERIFY(!QFileInfo::exists(stale));
        QVERIFY(!QFileInfo::exists(empty));
        QVERIFY(!QFileInfo::exists(localFile(QStringLiteral("gone"))));
        QCOMPARE(readFile(localFile(QStringLiteral("big.bin"))), dav.entry(QStringLiteral("big.bin")).content);
        const auto gets = server.requests("GET", dav.root() + QStringLiteral("/big.bin"));
        QCOMPARE(gets.size(), 1);
        QCOMPARE(gets.first().header("range"), QByteArray("bytes=1000-"));
        QVERIFY(!QFileInfo::exists(resumable));
        QVERIFY(converge());
    }

    /// A download into a sync folder on a full disk (a small tmpfs): its temporary file and resume
    /// entry go, so the disk is not left full; the run stops with one error that says why, and once
    /// there is room the next run brings everything down.
    void downloadOnAFullDisk()
    {
        const QString mountPoint = _env.makeDir(QStringLiteral("small%1").arg(_round));
        const QByteArray target = QFile::encodeName(mountPoint);
        if (::mount("tmpfs", target.constData(), "tmpfs", 0, "size=256k") != 0)
            QSKIP(qPrintable(QStringLiteral("Cannot mount a small tmpfs here (%1); run as root to test a full disk")
                                 .arg(QString::fromLocal8Bit(std::strerror(errno)))));
        auto unmount = qScopeGuard([&] {
            delete _engine;
            _engine = nullptr;
            ::umount2(target.constData(), MNT_DETACH);
        });
        _local = mountPoint + QLatin1Char('/');
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server);
        QByteArray big;
        for (int i = 0; big.size() < 2 * 1024 * 1024; ++i)
            big += QByteArray::number(i) + ',';
        dav.addFile(QStringLiteral("big.bin"), big);
        dav.addFile(QStringLiteral("big2.bin"), big);
        dav.addFile(QStringLiteral("docs/small.txt"), "small");
        useFakeDav(server);

        QList<SyncFileItemPtr> items;
        QVERIFY(!runSync(&items));
        // One error: not one more for each download that found the disk full after it, or was cut short.
        QList<SyncFileItemPtr> failed;
        QStringList told;
        for (const SyncFileItemPtr &done : std::as_const(items)) {
            if (done->hasErrorStatus()) {
                failed.append(done);
                told.append(done->_file + QStringLiteral(": ") + done->_errorString);
            }
        }
        QVERIFY2(failed.size() == 1, qPrintable(told.join(QLatin1Char('|'))));
        QVERIFY(failed.first()->_file.startsWith(QLatin1String("big")));
        QCOMPARE(failed.first()->_status, SyncFileItem::FatalError);
        QVERIFY2(failed.first()->_errorString.contains(QLatin1String("space")), qPrintable(told.first()));
        QDirIterator left(_local, {QStringLiteral(".~vandra_*")}, QDir::Files | QDir::Hidden,
            QDirIterator::Subdirectories);
        QVERIFY2(!left.hasNext(), qPrintable(left.hasNext() ? left.next() : QString()));
        QCOMPARE(_journal->downloadInfoCount(), 0);
        QVERIFY(!QFile::exists(localFile(QStringLiteral("big.bin"))));
        QVERIFY(!QFile::exists(localFile(QStringLiteral("big2.bin"))));

        QCOMPARE(::mount("tmpfs", target.constData(), "tmpfs", MS_REMOUNT, "size=8m"), 0);
        QVERIFY(converge());
        QCOMPARE(readFile(localFile(QStringLiteral("big.bin"))), big);
        QCOMPARE(readFile(localFile(QStringLiteral("big2.bin"))), big);
        QCOMPARE(readFile(localFile(QStringLiteral("docs/small.txt"))), QByteArray("small"));
    }

    /// A journal that cannot be written for a full disk: the run says the disk is full, not that
    /// write access is missing.
    void journalOnAFullDisk()
    {
        const QString mountPoint = _env.makeDir(QStringLiteral("fulljournal%1").arg(_round));
        const QByteArray target = QFile::encodeName(mountPoint);
        if (::mount("tmpfs", target.constData(), "tmpfs", 0, "size=128k") != 0)
            QSKIP(qPrintable(QStringLiteral("Cannot mount a small tmpfs here (%1); run as root to test a full disk")
                                 .arg(QString::fromLocal8Bit(std::strerror(errno)))));
        SyncJournalDb journal(mountPoint + QStringLiteral("/.sync_journal.db"));
        auto unmount = qScopeGuard([&] {
            delete _engine;
            _engine = nullptr;
            journal.close();
            ::umount2(target.constData(), MNT_DETACH);
        });
        QFile filler(mountPoint + QStringLiteral("/filler"));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        filler.write(QByteArray(256 * 1024, 'x'));
        filler.close();
        delete _engine;
        _engine = new SyncEngine(_davAccount, mountPoint, SyncOptions(), QStringLiteral("/"), &journal);
        QSignalSpy errors(_engine, &SyncEngine::syncError);
        QVERIFY(!runSync());
        QCOMPARE(errors.size(), 1);
        const QString message = errors.first().first().toString();
        QVERIFY2(message.contains(QLatin1String("free space")) && !message.contains(QLatin1String("write access")),
            qPrintable(message));
    }

    void serverEditKeepsTheLocalMode_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("read-only") << 0444;
        QTest::newRow("private") << 0600;
        QTest::newRow("executable") << 0755;
    }

    /// A server edit of a file replaces its contents, not the mode the user gave it.
    void serverEditKeepsTheLocalMode()
    {
        QFETCH(int, mode);
        writeServer(QStringLiteral("a.txt"), "version 1");
        QVERIFY(converge());
        const QByteArray local = QFile::encodeName(localFile(QStringLiteral("a.txt")));
        QCOMPARE(::chmod(local.constData(), mode_t(mode)), 0);
        writeServer(QStringLiteral("a.txt"), "version 2 from the server");
        QVERIFY(converge());
        QCOMPARE(readFile(localFile(QStringLiteral("a.txt"))), QByteArray("version 2 from the server"));
        struct stat st { };
        QCOMPARE(::stat(local.constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 07777), mode);
    }

    void newDownloadMeetsWhatWasMadeHereMeanwhile_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::newRow("a file") << false;
        QTest::newRow("a folder") << true;
    }

    /// A file new on the server, while a file or folder of its name is made here after discovery: the
    /// download replaces neither. A file is kept as a conflict copy, a folder stays and the item fails.
    void newDownloadMeetsWhatWasMadeHereMeanwhile()
    {
        QFETCH(bool, folder);
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server);
        dav.addFile(QStringLiteral("docs/a.txt"), "from the server");
        useFakeDav(server);
        int made = 0;
        dav.setHook([&](const RecordedRequest &request) -> std::optional<Reply> {
            if (request.method == "GET" && request.path.endsWith(QLatin1String("/docs/a.txt")) && made++ == 0) {
                if (folder)
                    QDir().mkpath(localFile(QStringLiteral("docs/a.txt/inside")));
                else
                    writeFile(localFile(QStringLiteral("docs/a.txt")), "made here meanwhile");
            }
            return std::nullopt;
        });
        QList<SyncFileItemPtr> items;
        runSync(&items);
        QCOMPARE(made, 1);
        const SyncFileItemPtr item = find(items, QStringLiteral("docs/a.txt"));
        QVERIFY(item);
        if (folder) {
            QCOMPARE(item->_status, SyncFileItem::NormalError);
            QVERIFY(QFileInfo(localFile(QStringLiteral("docs/a.txt/inside"))).isDir());
            QVERIFY(!record(QStringLiteral("docs/a.txt")).isValid());
            return;
        }
        QCOMPARE(item->_status, SyncFileItem::Conflict);
        QCOMPARE(readFile(localFile(QStringLiteral("docs/a.txt"))), QByteArray("from the server"));
        QCOMPARE(conflictCopies(_local).values(), QList<QByteArray>{"made here meanwhile"});
        QCOMPARE(record(QStringLiteral("docs/a.txt"))._fileSize, qint64(15));
    }

    /// A download that is skipped (black-listed after errors) on a server that marks changes up the
    /// tree: its folders must keep their old ETags, or the next run takes the journal's stale record
    /// in place of the listing and the server's edit never arrives.
    void skippedDownloadIsNotLost()
    {
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server);
        dav.addFile(QStringLiteral("docs/deep/a.txt"), "version 1");
        dav.addFile(QStringLiteral("other.txt"), "other");
        useFakeDav(server);
        QVERIFY(converge());

        dav.edit(QStringLiteral("docs/deep/a.txt"), "version 2");
        // Failed twice before: waiting for its next try.
        SyncJournalErrorBlacklistRecord entry;
        entry._file = QStringLiteral("docs/deep/a.txt");
        entry._errorString = QStringLiteral("Internal Server Error");
        entry._retryCount = 2;
        entry._lastTryTime = QDateTime::currentSecsSinceEpoch();
        entry._ignoreDuration = 3600;
        entry._lastTryEtag = dav.entry(QStringLiteral("docs/deep/a.txt")).etag;
        _journal->setErrorBlacklistEntry(entry);

        QList<SyncFileItemPtr> items;
        // Left out, so not in step: no success.
        QVERIFY(!runSync(&items));
        QCOMPARE(find(items, QStringLiteral("docs/deep/a.txt"))->_status, SyncFileItem::BlacklistedError);
        QCOMPARE(readFile(localFile(QStringLiteral("docs/deep/a.txt"))), QByteArray("version 1"));

        // The waiting time is over.
        _journal->wipeErrorBlacklist();
        QVERIFY(converge());
        QCOMPARE(readFile(localFile(QStringLiteral("docs/deep/a.txt"))), QByteArray("version 2"));
    }

    /// A partial download whose server answers a Range request with the whole file: the resume fails
    /// a few times, then the partial file is dropped and the download starts over.
    void resumeAgainstServerIgnoringRange()
    {
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server);
        QByteArray content;
        for (int i = 0; i < 20000; ++i)
            content += QByteArray::number(i % 10);
        dav.addFile(QStringLiteral("big.bin"), content);
        dav.setRangeSupported(false);
        useFakeDav(server);
        // As an interrupted earlier run left it.
        const QString tmp = Propagator::temporaryFileName(localFile(QStringLiteral("big.bin")));
        writeFileStamped(tmp, content.left(7000));
        SyncJournalDb::DownloadInfo info;
        info._tmpfile = tmp;
        info._etag = dav.entry(QStringLiteral("big.bin")).etag;
        info._valid = true;
        QVERIFY(_journal->open());
        _journal->setDownloadInfo(QStringLiteral("big.bin"), info);

        int runs = 0;
        while (!QFile::exists(localFile(QStringLiteral("big.bin"))) && runs < 8) {
            ++runs;
            runSync();
            // Retried at once rather than after the back-off.
            _journal->wipeErrorBlacklist();
        }
        QCOMPARE(readFile(localFile(QStringLiteral("big.bin"))), content);
        QVERIFY2(runs <= 4, qPrintable(QString::number(runs)));
        QVERIFY(!QFile::exists(tmp));
        const auto gets = server.requests("GET", dav.root() + QStringLiteral("/big.bin"));
        QVERIFY(gets.first().hasHeader("Range"));
        QVERIFY(!gets.last().hasHeader("Range"));
        QCOMPARE(_journal->downloadInfoCount(), 0);
    }

    void interruptedDownload_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("resumes");
        QTest::newRow("large body resumes") << 30000 << true;
        QTest::newRow("small body starts over") << 9000 << false;
    }

    /// The server cuts a download off halfway: a body large enough to resume keeps its partial file
    /// and journal entry and continues by Range; a small one leaves neither behind, nor writes the
    /// entry at all, and comes again whole. Either way the file and its record end right.
    void interruptedDownload()
    {
        QFETCH(int, size);
        QFETCH(bool, resumes);
        const qint64 oldThreshold = PropagateDownload::resumableSize();
        PropagateDownload::setResumableSize(20000);
        auto restore = qScopeGuard([oldThreshold] { PropagateDownload::setResumableSize(oldThreshold); });
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server);
        QByteArray content;
        for (int i = 0; content.size() < size; ++i)
            content += QByteArray::number(i) + ',';
        content.truncate(size);
        dav.addFile(QStringLiteral("file.bin"), content);
        const QString get = dav.root() + QStringLiteral("/file.bin");
        int downloadEntries = -1;
        bool cut = false;
        dav.setHook([&](const RecordedRequest &request) -> std::optional<Reply> {
            if (request.method != "GET" || request.path != get || cut)
                return std::nullopt;
            cut = true;
            downloadEntries = _journal->downloadInfoCount();
            Reply reply = Reply::text(200, content.left(size / 2));
            reply.header("Content-Length", QByteArray::number(size));
            reply.header("ETag", '"' + dav.entry(QStringLiteral("file.bin")).etag + '"');
            reply.closeAfterBody = true;
            return reply;
        });
        useFakeDav(server);

        QVERIFY(!runSync());
        QVERIFY(cut);
        QCOMPARE(downloadEntries, resumes ? 1 : 0);
        QVERIFY(!QFile::exists(localFile(QStringLiteral("file.bin"))));
        QCOMPARE(_journal->downloadInfoCount(), resumes ? 1 : 0);
        const QStringList partial = QDir(_local).entryList({QStringLiteral(".~vandra_*")}, QDir::Files | QDir::Hidden);
        QCOMPARE(partial.size(), resumes ? 1 : 0);

        _journal->wipeErrorBlacklist();
        QVERIFY(converge());
        QCOMPARE(readFile(localFile(QStringLiteral("file.bin"))), content);
        const auto gets = server.requests("GET", get);
        QCOMPARE(gets.size(), 2);
        QCOMPARE(gets.last().header("Range"), resumes ? "bytes=" + QByteArray::number(size / 2) + '-' : QByteArray());
        QCOMPARE(_journal->downloadInfoCount(), 0);
        QVERIFY(QDir(_local).entryList({QStringLiteral(".~vandra_*")}, QDir::Files | QDir::Hidden).isEmpty());
        const SyncJournalFileRecord rec = record(QStringLiteral("file.bin"));
        QVERIFY(rec.isValid());
        QCOMPARE(rec._fileSize, qint64(size));
        QCOMPARE(rec._etag, dav.entry(QStringLiteral("file.bin")).etag);
        QCOMPARE(rec._modtime, QFileInfo(localFile(QStringLiteral("file.bin"))).lastModified().toSecsSinceEpoch());
    }

    /// A server that trickles one file's body meets the transfers' speed floor: that file fails, to be
    /// tried again, while the run goes on with the other files and ends.
    void tricklingDownloadDoesNotHoldTheRun()
    {
        CurlTransport::setSpeedFloor(200, 1);
        const auto restore = qScopeGuard([] {
            CurlTransport::setSpeedFloor(CurlTransport::defaultSpeedFloorBytes,
                CurlTransport::defaultSpeedFloorSeconds);
        });
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server);
        const QByteArray slow(2000, 's');
        dav.addFile(QStringLiteral("slow.txt"), slow);
        dav.addFile(QStringLiteral("other.txt"), "other");
        const QString slowPath = dav.root() + QStringLiteral("/slow.txt");
        dav.setHook([&](const RecordedRequest &request) -> std::optional<Reply> {
            if (request.method != "GET" || request.path != slowPath)
                return std::nullopt;
            Reply reply = Reply::text(200, slow);
            reply.header("ETag", '"' + dav.entry(QStringLiteral("slow.txt")).etag + '"');
            reply.pieceSize = 1;
            reply.pieceIntervalMs = 100;
            return reply;
        });
        useFakeDav(server);
        writeFileStamped(localFile(QStringLiteral("mine.txt")), "mine");

        QList<SyncFileItemPtr> items;
        QVERIFY(!runSync(&items));
        const SyncFileItemPtr failed = find(items, QStringLiteral("slow.txt"));
        QVERIFY(failed);
        QVERIFY2(failed->_errorString.contains(QLatin1String("fewer than 200 bytes")),
            qPrintable(failed->_errorString));
        QCOMPARE(readFile(localFile(QStringLiteral("other.txt"))), QByteArray("other"));
        QVERIFY(dav.contains(QStringLiteral("mine.txt")));
        QVERIFY(!QFile::exists(localFile(QStringLiteral("slow.txt"))));

        dav.setHook({});
        _journal->wipeErrorBlacklist();
        QVERIFY(converge());
        QCOMPARE(readFile(localFile(QStringLiteral("slow.txt"))), slow);
    }

    /// A folder removed on the server that still holds an excluded file here: the folder stays, the
    /// run says so, and the journal keeps its record.
    void failedFolderRemovalIsReported()
    {
        writeServer(QStringLiteral("docs/a.txt"), "alpha");
        writeServer(QStringLiteral("keep.txt"), "kept");
        QVERIFY(converge());
        writeFileStamped(localFile(QStringLiteral("docs/~notes.tmp")), "excluded, stays here");
        QVERIFY(QDir(serverFile(QStringLiteral("docs"))).removeRecursively());

        QList<SyncFileItemPtr> items;
        QVERIFY(!runSync(&items));
        const SyncFileItemPtr folder = find(items, QStringLiteral("docs"));
        QVERIFY(folder);
        QCOMPARE(folder->_status, SyncFileItem::NormalError);
        QVERIFY(!folder->_errorString.isEmpty());
        QCOMPARE(find(items, QStringLiteral("docs/a.txt"))->_status, SyncFileItem::Success);
        QVERIFY(!QFile::exists(localFile(QStringLiteral("docs/a.txt"))));
        QCOMPARE(readFile(localFile(QStringLiteral("docs/~notes.tmp"))), QByteArray("excluded, stays here"));
        QVERIFY(record(QStringLiteral("docs")).isValid());
        QVERIFY(!record(QStringLiteral("docs/a.txt")).isValid());
        // Not brought back to the server either.
        QVERIFY(!QFile::exists(serverFile(QStringLiteral("docs"))));

        // Once the excluded file is gone, the removal goes through.
        QVERIFY(QFile::remove(localFile(QStringLiteral("docs/~notes.tmp"))));
        _journal->wipeErrorBlacklist();
        QVERIFY(converge());
        QVERIFY(!QFile::exists(localFile(QStringLiteral("docs"))));
        QVERIFY(!record(QStringLiteral("docs")).isValid());
    }

    void removedFoldersKeepWhatChanged_data()
    {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QStringList>("expected"); // "path instruction direction" of the items that act
        QTest::newRow("removed here") << QStringLiteral("local")
                                      << QStringList{QStringLiteral("a remove up"), QStringLiteral("z.txt none none")};
        QTest::newRow("removed on the server")
            << QStringLiteral("remote")
            << QStringList{QStringLiteral("a remove down"), QStringLiteral("a/b remove down"),
                   QStringLiteral("a/b/c.txt remove down"), QStringLiteral("a/d remove down"),
                   QStringLiteral("a/d/e.txt remove down"), QStringLiteral("a b.txt remove down"),
                   QStringLiteral("z.txt none none")};
        QTest::newRow("removed here, edited there")
            << QStringLiteral("local, edited there")
            << QStringList{QStringLiteral("a new down"), QStringLiteral("a/b new down"),
                   QStringLiteral("a/b/c.txt new down"), QStringLiteral("a/d remove up"),
                   QStringLiteral("z.txt none none")};
        QTest::newRow("removed there, new file here")
            << QStringLiteral("remote, new here")
            << QStringList{QStringLiteral("a new up"), QStringLiteral("a/b remove down"),
                   QStringLiteral("a/b/c.txt remove down"), QStringLiteral("a/d new up"),
                   QStringLiteral("a/d/e.txt remove down"), QStringLiteral("a/d/new.txt new up"),
                   QStringLiteral("a b.txt remove down"), QStringLiteral("z.txt none none")};
    }

    /// What becomes of the contents of a folder removed on one side.
    void removedFoldersKeepWhatChanged()
    {
        QFETCH(QString, scenario);
        QFETCH(QStringList, expected);
        const QStringList dirs{QStringLiteral("a"), QStringLiteral("a/b"), QStringLiteral("a/d")};
        const QStringList files{QStringLiteral("a/b/c.txt"), QStringLiteral("a/d/e.txt"), QStringLiteral("a b.txt"),
            QStringLiteral("z.txt")};
        LocalTree local;
        RemoteTree remote;
        QMap<QString, SyncJournalFileRecord> journal;
        quint64 inode = 100;
        for (const QString &path : dirs + files) {
            const bool dir = dirs.contains(path);
            SyncJournalFileRecord rec;
            rec._path = path.toUtf8();
            rec._type = dir ? ItemTypeDirectory : ItemTypeFile;
            rec._etag = "e-" + path.toUtf8();
            rec._inode = ++inode;
            rec._fileSize = dir ? 0 : 5;
            rec._modtime = 1000;
            journal.insert(path, rec);
            local.insert(path, LocalInfo{rec._fileSize, rec._modtime, rec._inode, dir, ItemTypeFile});
            RemoteInfo info;
            info.size = rec._fileSize;
            info.modtime = rec._modtime;
            info.etag = rec._etag;
            info.isDirectory = dir;
            remote.insert(path, info);
        }
        auto dropBelow = [](auto *tree, const QString &folder) {
            for (auto it = tree->begin(); it != tree->end();) {
                if (it.key() == folder || it.key().startsWith(folder + QLatin1Char('/')))
                    it = tree->erase(it);
                else
                    ++it;
            }
        };
        if (scenario.startsWith(QLatin1String("local"))) {
            dropBelow(&local, QStringLiteral("a"));
            local.remove(QStringLiteral("a b.txt"));
            remote.remove(QStringLiteral("a b.txt"));
            journal.remove(QStringLiteral("a b.txt"));
        } else {
            dropBelow(&remote, QStringLiteral("a"));
            remote.remove(QStringLiteral("a b.txt"));
        }
        if (scenario == QLatin1String("local, edited there"))
            remote[QStringLiteral("a/b/c.txt")].etag = "edited";
        if (scenario == QLatin1String("remote, new here"))
            local.insert(QStringLiteral("a/d/new.txt"), LocalInfo{3, 2000, 999, false, ItemTypeFile});

        Reconciler reconciler(local, remote, journal);
        QStringList got;
        for (const auto &item : reconciler.reconcile()) {
            const QString instruction = item->_instruction == InstructionRemove ? QStringLiteral("remove")
                : item->_instruction == InstructionNew                          ? QStringLiteral("new")
                : item->_instruction == InstructionNone                         ? QStringLiteral("none")
                                                                                : QString::number(item->_instruction);
            const QString direction = item->_direction == SyncFileItem::Up ? QStringLiteral("up")
                : item->_direction == SyncFileItem::Down                   ? QStringLiteral("down")
                                                                           : QStringLiteral("none");
            if (item->_instruction != InstructionNone || !item->isDirectory())
                got.append(item->_file + QLatin1Char(' ') + instruction + QLatin1Char(' ') + direction);
        }
        QCOMPARE(got, expected);
    }

    void uploadsWithoutEtagListOncePerFolder_data()
    {
        QTest::addColumn<bool>("keepsModtime");
        QTest::addColumn<bool>("listsChecksums");
        QTest::newRow("server stamps its own modification time") << false << false;
        QTest::newRow("server keeps the client's modification time") << true << false;
        QTest::newRow("server lists checksums") << false << true;
    }

    /// PUT answers without an ETag: the tags come from one listing per folder, not one request per
    /// file, and the journal holds each file's tag as the server lists it.
    void uploadsWithoutEtagListOncePerFolder()
    {
        QFETCH(bool, keepsModtime);
        QFETCH(bool, listsChecksums);
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server);
        dav.setHook([&](const RecordedRequest &request) {
            return plainPut(dav, request, {keepsModtime, listsChecksums, {}});
        });
        useFakeDav(server);
        QStringList files{QStringLiteral("top.txt")};
        for (const QString &folder : {QStringLiteral("d1"), QStringLiteral("d2/deeper")}) {
            for (int i = 0; i < 8; ++i)
                files.append(folder + QStringLiteral("/f%1.txt").arg(i));
        }
        for (const QString &file : std::as_const(files))
            writeFileStamped(localFile(file), "content of " + file.toUtf8());

        QVERIFY(runSync());
        QStringList propfinds;
        bool afterPut = false;
        for (const auto &request : server.requests()) {
            afterPut = afterPut || request.method == "PUT";
            if (afterPut && request.method == "PROPFIND")
                propfinds.append(request.path.mid(dav.root().size()) + QStringLiteral(" depth ")
                    + QString::fromLatin1(request.header("depth")));
        }
        propfinds.sort();
        QCOMPARE(propfinds,
            (QStringList{QStringLiteral("/d1/ depth 1"), QStringLiteral("/d2/deeper/ depth 1"),
                QStringLiteral("/top.txt depth 0")}));
        for (const QString &file : std::as_const(files)) {
            QCOMPARE(dav.entry(file).content, "content of " + file.toUtf8());
            QCOMPARE(record(file)._etag, dav.entry(file).etag);
        }
        QList<SyncFileItemPtr> items;
        QVERIFY(runSync(&items));
        for (const auto &item : std::as_const(items))
            QVERIFY2(item->_instruction == InstructionUpdateMetadata || item->_instruction == InstructionNone,
                qPrintable(item->_file));
    }

    /// A front end that appends "-gzip" to the tag of the PUT's answer: the journal keeps the tag as
    /// listings give it, so the next run sees nothing changed.
    void uploadEtagCleanedAsListingsAre()
    {
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server);
        dav.setHook([&](const RecordedRequest &request) {
            return plainPut(dav, request, {true, true, "W/\"%1-gzip\""});
        });
        useFakeDav(server);
        writeFileStamped(localFile(QStringLiteral("a.txt")), "compressed on the way");
        QVERIFY(runSync());
        QCOMPARE(record(QStringLiteral("a.txt"))._etag, dav.entry(QStringLiteral("a.txt")).etag);
        const int requests = server.requests().size();
        QList<SyncFileItemPtr> items;
        QVERIFY(runSync(&items));
        QVERIFY(!find(items, QStringLiteral("a.txt"))
            || find(items, QStringLiteral("a.txt"))->_instruction == InstructionNone
            || find(items, QStringLiteral("a.txt"))->_instruction == InstructionUpdateMetadata);
        for (const auto &request : server.requests().mid(requests))
            QVERIFY2(request.method != "GET" && request.method != "PUT", request.method + ' ' + request.path.toUtf8());
    }

    void serverChangeBeforeEtagListing_data()
    {
        QTest::addColumn<bool>("keepsModtime");
        QTest::addColumn<bool>("listsChecksums");
        QTest::addColumn<QByteArray>("serverContent");
        QTest::newRow("another size") << false << false << QByteArray("a longer version from elsewhere");
        QTest::newRow("same size, another checksum listed") << false << true << QByteArray("a from elsewhere");
        QTest::newRow("same size, server keeps modification times") << true << false << QByteArray("a from elsewhere");
        QTest::newRow("same size, written a minute after the upload's answer")
            << false << false << QByteArray("a from elsewhere");
    }

    /// The server's file changes after its PUT and before the listing that fetches its ETag: the
    /// newer tag is not taken as the upload's, so the next run brings the server's version here
    /// instead of overwriting it later under If-Match.
    void serverChangeBeforeEtagListing()
    {
        QFETCH(bool, keepsModtime);
        QFETCH(bool, listsChecksums);
        QFETCH(QByteArray, serverContent);
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server);
        const QString raced = QStringLiteral("d/a.txt");
        bool changed = false;
        dav.setHook([&](const RecordedRequest &request) -> std::optional<Reply> {
            if (request.method == "PROPFIND" && dav.contains(QStringLiteral("d/b.txt")) && !changed
                && (request.path.endsWith(QLatin1String("/d/")) || request.path.endsWith(QLatin1String("/d/a.txt")))) {
                changed = true;
                const qint64 mtime = dav.entry(raced).mtime;
                dav.edit(raced, serverContent);
                FakeDav::Entry &entry = dav.entries()[raced];
                entry.mtime = mtime + 60;
                if (listsChecksums)
                    entry.checksum = "SHA256:"
                        + QCryptographicHash::hash(serverContent, QCryptographicHash::Sha256).toHex();
            }
            return plainPut(dav, request, {keepsModtime, listsChecksums, {}});
        });
        useFakeDav(server);
        writeFileStamped(localFile(raced), "a from this side");
        writeFileStamped(localFile(QStringLiteral("d/b.txt")), "b from this side");
        QCOMPARE(QByteArray("a from this side").size(), QByteArray("a from elsewhere").size());

        QVERIFY(runSync());
        QVERIFY(changed);
        QVERIFY(record(raced)._etag != dav.entry(raced).etag);
        QCOMPARE(record(QStringLiteral("d/b.txt"))._etag, dav.entry(QStringLiteral("d/b.txt")).etag);

        dav.setHook({});
        QVERIFY(converge());
        QCOMPARE(readFile(localFile(raced)), dav.entry(raced).content);
        QVERIFY(dav.entry(raced).content != "a from this side");
    }

    void uploadsToWebDavServerListOncePerFolder_data()
    {
        QTest::addColumn<bool>("changeOnServer");
        QTest::newRow("nothing else changes") << false;
        QTest::newRow("a file grows on the server after its PUT") << true;
    }

    /// Against Apache, whose PUT answers carry no ETag: one listing per folder, each file's journal
    /// tag the one Apache gives its file, and a file changed on the server after its PUT is not
    /// recorded with the newer tag.
    void uploadsToWebDavServerListOncePerFolder()
    {
        QFETCH(bool, changeOnServer);
        QStringList files;
        for (const QString &folder : {QStringLiteral("d1"), QStringLiteral("d2")}) {
            for (int i = 0; i < 5; ++i)
                files.append(folder + QStringLiteral("/f%1.txt").arg(i));
        }
        for (const QString &file : std::as_const(files))
            writeFileStamped(localFile(file), "content of " + file.toUtf8());

        QStringList propfinds;
        int puts = 0;
        QString changed;
        QNetworkAccessManager *manager = _davAccount->networkAccessManager();
        const auto connection = connect(manager, &QNetworkAccessManager::finished, this, [&](QNetworkReply *reply) {
            const QByteArray verb = reply->operation() == QNetworkAccessManager::PutOperation
                ? QByteArray("PUT")
                : reply->request().attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
            const QString path = reply->url().path();
            if (verb == "PUT") {
                ++puts;
                // The first of the folder's files through its PUT: the others are still on their way.
                if (changeOnServer && changed.isEmpty() && path.contains(QLatin1String("/d1/"))) {
                    changed = path.mid(path.indexOf(QLatin1String("/d1/")) + 1);
                    writeServer(changed, "grown on the server after the upload");
                }
            } else if (verb == "PROPFIND" && puts > 0) {
                propfinds.append(path.mid(_dav.davPath().size()) + QStringLiteral(" depth ")
                    + QString::fromLatin1(reply->request().rawHeader("Depth")));
            }
        });
        const bool ran = runSync();
        disconnect(connection);
        QVERIFY(ran);
        QCOMPARE(puts, files.size());
        propfinds.sort();
        QCOMPARE(propfinds, (QStringList{QStringLiteral("/d1/ depth 1"), QStringLiteral("/d2/ depth 1")}));
        for (const QString &file : std::as_const(files)) {
            if (file == changed)
                QVERIFY(record(file)._etag != apacheEtag(serverFile(file)));
            else
                QCOMPARE(record(file)._etag, apacheEtag(serverFile(file)));
        }
        QCOMPARE(changed.isEmpty(), !changeOnServer);

        QVERIFY(converge());
        if (changeOnServer)
            QCOMPARE(readFile(localFile(changed)), QByteArray("grown on the server after the upload"));
        for (const QString &file : std::as_const(files))
            QCOMPARE(readFile(localFile(file)), readFile(serverFile(file)));
    }

    /// New folders of several levels, many side by side, against Apache: each is made once and only after
    /// the folder above it (Apache refuses an MKCOL below a missing folder), and the files below all arrive.
    void newFoldersOfSeveralLevels()
    {
        QStringList folders;
        for (int i = 0; i < 8; ++i) {
            const QString top = QStringLiteral("t%1").arg(i);
            folders << top << top + QStringLiteral("/m") << top + QStringLiteral("/m/d") << top + QStringLiteral("/n");
        }
        for (const QString &folder : std::as_const(folders))
            writeFileStamped(localFile(folder + QStringLiteral("/f.txt")), "in " + folder.toUtf8());

        QStringList mkcols;
        QNetworkAccessManager *manager = _davAccount->networkAccessManager();
        const auto connection = connect(manager, &QNetworkAccessManager::finished, this, [&](QNetworkReply *reply) {
            if (reply->request().attribute(QNetworkRequest::CustomVerbAttribute).toByteArray() == "MKCOL") {
                QVERIFY2(reply->error() == QNetworkReply::NoError, qPrintable(reply->errorString()));
                mkcols.append(reply->url().path().mid(_dav.davPath().size() + 1));
            }
        });
        const bool ran = runSync();
        disconnect(connection);
        QVERIFY(ran);
        mkcols.sort();
        folders.sort();
        QCOMPARE(mkcols, folders);
        for (const QString &folder : std::as_const(folders)) {
            QVERIFY2(record(folder).isValid() && record(folder).isDirectory(), qPrintable(folder));
            const QString file = folder + QStringLiteral("/f.txt");
            QCOMPARE(readFile(serverFile(file)), "in " + folder.toUtf8());
            QVERIFY2(record(file).isValid(), qPrintable(file));
        }
    }

    /// A new folder the server refuses fails with the folders below it; the folders beside it are made.
    void refusedNewFolderFailsOnlyItsBranch()
    {
        QDir().mkpath(serverFile(QStringLiteral("locked")));
        giveToServerUser(_dav.dataDir());
        QVERIFY(converge());
        QVERIFY(QFile::setPermissions(serverFile(QStringLiteral("locked")),
            QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                | QFile::ExeOther));
        for (const QString &file : {QStringLiteral("locked/new/deeper/f.txt"), QStringLiteral("a/f.txt"),
                 QStringLiteral("b/c/f.txt"), QStringLiteral("z/f.txt")})
            writeFileStamped(localFile(file), file.toUtf8());

        QList<SyncFileItemPtr> items;
        const bool ran = runSync(&items);
        QFile::setPermissions(serverFile(QStringLiteral("locked")),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                | QFile::ReadOther | QFile::ExeOther);
        QVERIFY(!ran);
        for (const QString &refused : {QStringLiteral("locked/new"), QStringLiteral("locked/new/deeper")}) {
            QVERIFY2(find(items, refused), qPrintable(refused));
            QCOMPARE(find(items, refused)->_status, SyncFileItem::NormalError);
            QVERIFY(!record(refused).isValid());
        }
        for (const QString &file :
            {QStringLiteral("a/f.txt"), QStringLiteral("b/c/f.txt"), QStringLiteral("z/f.txt")}) {
            QCOMPARE(readFile(serverFile(file)), file.toUtf8());
            QVERIFY2(record(file).isValid(), qPrintable(file));
        }
    }

    void uploadCarriesChecksum_data()
    {
        QTest::addColumn<QVariantMap>("checksums");
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<bool>("sent");
        QTest::newRow("nothing announced: computed as the body goes, not sent")
            << QVariantMap() << false << QByteArray("SHA256") << false;
        QTest::newRow("server prefers SHA1")
            << QVariantMap{{QStringLiteral("supportedTypes"), QStringList{QStringLiteral("SHA1")}},
                   {QStringLiteral("preferredUploadType"), QStringLiteral("SHA1")}}
            << false << QByteArray("SHA1") << true;
        QTest::newRow("only an unknown type")
            << QVariantMap{{QStringLiteral("supportedTypes"), QStringList{QStringLiteral("ADLER32")}}} << false
            << QByteArray("SHA256") << true;
        QTest::newRow("chunked, nothing announced") << QVariantMap() << true << QByteArray("SHA256") << true;
    }

    /// Every upload records the checksum of its content in the journal; a server that announces
    /// checksum types gets it with the PUT, and a chunked upload sends it with the assembling MOVE.
    void uploadCarriesChecksum()
    {
        QFETCH(QVariantMap, checksums);
        QFETCH(bool, chunked);
        QFETCH(QByteArray, type);
        QFETCH(bool, sent);
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server);
        useFakeDav(server);
        QVariantMap capabilities;
        if (!checksums.isEmpty())
            capabilities.insert(QStringLiteral("checksums"), checksums);
        if (chunked)
            capabilities.insert(QStringLiteral("dav"),
                QVariantMap{{QStringLiteral("chunking"), QStringLiteral("1.0")}});
        _engine->account()->setCapabilities(capabilities);
        SyncOptions options;
        options.setMinChunkSize(1);
        options.setInitialChunkSize(10000);
        _engine->setSyncOptions(options);

        QByteArray content;
        for (int i = 0; i < 4321; ++i)
            content += "line " + QByteArray::number(i) + '\n';
        writeFileStamped(localFile(QStringLiteral("docs/report.txt")), content);
        QVERIFY(converge());

        QCryptographicHash hash(type == "SHA1" ? QCryptographicHash::Sha1 : QCryptographicHash::Sha256);
        hash.addData(content);
        const QByteArray expected = type + ':' + hash.result().toHex();
        QCOMPARE(dav.entry(QStringLiteral("docs/report.txt")).content, content);
        QCOMPARE(dav.entry(QStringLiteral("docs/report.txt")).checksum, sent ? expected : QByteArray());
        QCOMPARE(record(QStringLiteral("docs/report.txt"))._checksumHeader, expected);
        QList<RecordedRequest> chunkPuts;
        for (const auto &request : server.requests()) {
            if (request.method == "PUT" && request.path.startsWith(dav.uploadsRoot()))
                chunkPuts.append(request);
        }
        QCOMPARE(chunkPuts.size(), chunked ? int((content.size() + 9999) / 10000) : 0);
        QVERIFY(dav.uploads().isEmpty());
    }

    /// The server lists a checksum the downloaded data does not match: an error for that file, and
    /// the local file stays as it was (or is not created).
    void downloadWithWrongChecksumIsNotUsed()
    {
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server);
        auto sha256 = [](const QByteArray &data) {
            return "SHA256:" + QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
        };
        dav.addFile(QStringLiteral("a.txt"), "version 1");
        dav.setChecksum(QStringLiteral("a.txt"), sha256("version 1"));
        useFakeDav(server);
        QVERIFY(converge());
        QCOMPARE(readFile(localFile(QStringLiteral("a.txt"))), QByteArray("version 1"));
        QCOMPARE(record(QStringLiteral("a.txt"))._checksumHeader, sha256("version 1"));

        dav.edit(QStringLiteral("a.txt"), "version 2, damaged on the way");
        dav.setChecksum(QStringLiteral("a.txt"), sha256("version 2"));
        dav.addFile(QStringLiteral("new.txt"), "damaged");
        dav.setChecksum(QStringLiteral("new.txt"), sha256("intact"));
        QList<SyncFileItemPtr> items;
        QVERIFY(!runSync(&items));
        for (const char *name : {"a.txt", "new.txt"}) {
            const SyncFileItemPtr item = find(items, QLatin1String(name));
            QVERIFY2(item, name);
            QCOMPARE(item->_status, SyncFileItem::NormalError);
        }
        QCOMPARE(readFile(localFile(QStringLiteral("a.txt"))), QByteArray("version 1"));
        QVERIFY(!QFile::exists(localFile(QStringLiteral("new.txt"))));
        QCOMPARE(QDir(_local).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("a.txt")});
        QCOMPARE(record(QStringLiteral("a.txt"))._checksumHeader, sha256("version 1"));

        // Repaired on the server: it comes down.
        dav.setChecksum(QStringLiteral("a.txt"), sha256("version 2, damaged on the way"));
        dav.edit(QStringLiteral("new.txt"), "intact");
        dav.setChecksum(QStringLiteral("new.txt"), sha256("intact"));
        _journal->wipeErrorBlacklist();
        QVERIFY(converge());
        QCOMPARE(readFile(localFile(QStringLiteral("a.txt"))), QByteArray("version 2, damaged on the way"));
        QCOMPARE(readFile(localFile(QStringLiteral("new.txt"))), QByteArray("intact"));
    }

    /// However many downloads wait for their turn, no more are under way at once than the run has parallel jobs,
    /// and that many are.
    void downloadsKeepToTheParallelJobs()
    {
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server);
        for (int i = 0; i < 30; ++i)
            dav.addFile(QStringLiteral("f%1.txt").arg(i), "file " + QByteArray::number(i));
        int underWay = 0;
        int most = 0;
        dav.setHook([&](const RecordedRequest &request) -> std::optional<Reply> {
            const QString prefix = dav.root() + QLatin1Char('/');
            if (request.method != "GET" || !request.path.startsWith(prefix))
                return std::nullopt;
            const FakeDav::Entry entry = dav.entry(request.path.mid(prefix.size()));
            most = std::max(most, ++underWay);
            // Counted off just before the answer leaves, so the request it lets through finds it counted off.
            QTimer::singleShot(30, &server, [&underWay] { --underWay; });
            Reply reply = Reply::text(200, entry.content);
            reply.header("ETag", '"' + entry.etag + '"');
            reply.delayMs = 30;
            return reply;
        });
        useFakeDav(server);
        SyncOptions options;
        options._parallelNetworkJobs = 3;
        _engine->setSyncOptions(options);

        QVERIFY(runSync());
        QCOMPARE(most, 3);
        for (int i = 0; i < 30; ++i)
            QCOMPARE(readFile(localFile(QStringLiteral("f%1.txt").arg(i))), "file " + QByteArray::number(i));
    }

    void downloadsKeepTheServersTime_data()
    {
        QTest::addColumn<QString>("way");
        for (const char *way : {"transfer thread", "Qt's layer", "throttled", "checksum listed", "server edit"})
            QTest::newRow(way) << QString::fromLatin1(way);
    }

    /// However its bytes were written, a download lands with the server's modification time, and its
    /// record holds that time, the size, the checksum listed and the file's inode; the run's progress
    /// counts its bytes.
    void downloadsKeepTheServersTime()
    {
        QFETCH(QString, way);
        AccessManager::setEngineTransfersEnabled(way != QLatin1String("Qt's layer"));
        const auto restore = qScopeGuard([] { AccessManager::setEngineTransfersEnabled(true); });
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server);
        const QString name = QStringLiteral("sub/a.bin");
        QByteArray content(1000, 'a');
        dav.mkdir(QStringLiteral("sub"));
        dav.addFile(name, content);
        dav.entries()[name].mtime = 1500000000;
        useFakeDav(server);
        if (way == QLatin1String("throttled"))
            _engine->setNetworkLimits(0, 50 * 1000 * 1000);
        if (way == QLatin1String("server edit")) {
            QVERIFY(converge());
            content = QByteArray(1001, 'b');
            dav.edit(name, content);
            dav.entries()[name].mtime = 1600000000;
        }
        if (way == QLatin1String("checksum listed"))
            dav.setChecksum(name, "SHA1:" + QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex());
        qint64 reported = 0;
        connect(_engine, &SyncEngine::transmissionProgress, this,
            [&reported](const ProgressInfo &progress) { reported = std::max(reported, progress.completedSize()); });
        QVERIFY(runSync());
        QCOMPARE(reported, qint64(content.size()));
        QVERIFY(converge());

        const QString path = localFile(name);
        QCOMPARE(readFile(path), content);
        struct stat st { };
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        QCOMPARE(qint64(st.st_mtime), dav.entry(name).mtime);
        const SyncJournalFileRecord rec = record(name);
        QCOMPARE(rec._modtime, dav.entry(name).mtime);
        QCOMPARE(rec._fileSize, qint64(content.size()));
        QCOMPARE(rec._inode, quint64(st.st_ino));
        QCOMPARE(rec._etag, dav.entry(name).etag);
        QCOMPARE(rec._checksumHeader, dav.entry(name).checksum);
        QVERIFY(QDir(_local + QStringLiteral("sub"))
                    .entryList({QStringLiteral(".~vandra_*")}, QDir::Files | QDir::Hidden)
                    .isEmpty());
    }

    /// A chunked upload whose uploading process is killed goes on from the last complete chunk when
    /// the process runs again, and sends less than the whole file.
    void chunkedUploadResumesAfterKill()
    {
        FakeServer server;
        QVERIFY(server.listen());
        FakeDav dav(&server);
        const qint64 chunkSize = 64 * 1024;
        QByteArray content;
        for (int i = 0; content.size() < 16 * chunkSize + 1000; ++i)
            content += QByteArray::number(i * 7919) + ' ';
        writeFileStamped(localFile(QStringLiteral("big.bin")), content);
        const QString journalPath = _env.root() + QStringLiteral("/runner%1.db").arg(_round);
        const QString runner = QCoreApplication::applicationDirPath() + QStringLiteral("/syncrunner");
        const QStringList args{server.url().toString(), _local, journalPath, QString::number(chunkSize)};

        // The sixth chunk never gets an answer: the process is killed while it waits.
        int chunkPuts = 0;
        bool stalled = false;
        dav.setHook([&](const RecordedRequest &request) -> std::optional<Reply> {
            if (request.method == "PUT" && request.path.startsWith(dav.uploadsRoot()) && ++chunkPuts == 6) {
                stalled = true;
                return Reply::stall();
            }
            return std::nullopt;
        });
        QProcess first;
        first.setProcessChannelMode(QProcess::ForwardedChannels);
        first.start(runner, args);
        QVERIFY(first.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(stalled, 60000);
        QSignalSpy killed(&first, &QProcess::finished);
        first.kill();
        QVERIFY(killed.wait(10000));
        QCOMPARE(dav.uploads().size(), 1);
        QCOMPARE(dav.uploads().first().size(), 5);
        QVERIFY(!dav.contains(QStringLiteral("big.bin")));

        dav.setHook({});
        dav.resetReceivedBytes();
        server.clearRequests();
        QProcess second;
        second.setProcessChannelMode(QProcess::ForwardedChannels);
        QSignalSpy finished(&second, &QProcess::finished);
        second.start(runner, args);
        QVERIFY(finished.wait(60000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(dav.entry(QStringLiteral("big.bin")).content, content);
        QCOMPARE(dav.receivedBytes(), qint64(content.size()) - 5 * chunkSize);
        QVERIFY(dav.uploads().isEmpty());
        for (const auto &request : server.requests())
            QVERIFY2(request.method != "MKCOL", qPrintable(request.path));
    }
};

QTEST_GUILESS_MAIN(TestSyncPropagation)
#include "tst_syncpropagation.moc"
