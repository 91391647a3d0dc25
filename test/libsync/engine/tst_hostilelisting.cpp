// The sync engine against a server whose listings are hostile: the real Apache WebDAV server behind a
// small proxy that adds entries to its PROPFIND answers and records every request.

#include "account/account.h"
#include "account/httpcredentials.h"
#include "davserver.h"
#include "engine/discoveryphase.h"
#include "fakeserver.h"
#include "filesystem.h"
#include "propagation/propagator.h"
#include "services/accountfactory.h"
#include "sync/syncengine.h"
#include "syncjournaldb.h"
#include "syncrun.h"
#include "testenv.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <unistd.h>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

using Tree = QMap<QString, QByteArray>;

/// Every entry below root (links not followed) with its contents; folders as "path/".
Tree readTree(const QString &root, const QString &skip = QString())
{
    // A QMap is sorted by path, so two trees compare equal whatever order the directory iterator
    // delivers them in.
    Tree tree;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        // Root must come without a trailing slash, because one more character than its length is
        // cut: "/x/sync/docs/b.txt" below "/x/sync" becomes "docs/b.txt". Callers therefore pass
        // _local.chopped(1).
        const QString rel = it.next().mid(root.size() + 1);
        // The slash keeps the match to whole names: skipping "sync" leaves out "sync/a.txt" but
        // not "sync2".
        if (!skip.isEmpty() && (rel == skip || rel.startsWith(skip + QLatin1Char('/'))))
            continue;
        // A link to a folder is recorded like a file, without the slash. It cannot be opened as
        // one, so it gets the unreadable marker, and a folder replaced by a link shows up as a
        // difference.
        if (it.fileInfo().isDir() && !it.fileInfo().isSymLink()) {
            tree.insert(rel + QLatin1Char('/'), QByteArray());
        } else {
            QFile file(it.filePath());
            tree.insert(rel, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>"));
        }
    }
    return tree;
}

/// A rewriting proxy on FakeServer in front of the Apache server. Requests inside the user's WebDAV
/// root are forwarded (as HTTP/1.0, so answers come unchunked) and the listing hook may add to a
/// PROPFIND answer; a request anywhere else is recorded as escaped and answered as a careless server
/// would (content for GET, success otherwise), so a faulty client goes on to do harm.
class RewritingProxy {
public:
    /// Given the requested path and the listing body, returns the body to send.
    using ListingHook = std::function<QByteArray(const QString &path, const QByteArray &body)>;

    // Takes every method and path of the front server. The route keeps a pointer to this object
    // and the object a pointer to the back server, so both must live as long as requests can
    // arrive.
    RewritingProxy(FakeServer *front, const DavServer *back)
        : _back(back)
    {
        front->route("*", QRegularExpression(QStringLiteral(".*")),
            [this](const RecordedRequest &request) { return handle(request); });
    }

    // An empty function switches the rewriting off.
    void setListingHook(const ListingHook &hook) { _hook = hook; }
    QStringList requests() const { return _requests; }
    QStringList escaped() const { return _escaped; }
    // Counts escaped requests too. The space after the method makes the comparison match the whole
    // word and not just the start of a longer method name.
    int count(const QByteArray &method) const
    {
        return int(std::count_if(_requests.cbegin(), _requests.cend(),
            [&](const QString &r) { return r.startsWith(QString::fromLatin1(method) + QLatin1Char(' ')); }));
    }
    void clear()
    {
        // The hook stays in place; only the records are emptied.
        _requests.clear();
        _escaped.clear();
    }

    // Judges a decoded path. For a root "/dav/u" the paths "/dav/u" and "/dav/u/a" are inside and
    // "/dav/ux" is not, because the root must be followed by a slash.
    bool insideDavRoot(const QString &path) const
    {
        const QString root = _back->davPath();
        if (path != root && !path.startsWith(root + QLatin1Char('/')))
            return false;
        if (path.contains(QChar(0)) || path.contains(QLatin1Char('\\')))
            return false;
        // Whole segments are compared, so a name such as "..a" is allowed. As the path is already
        // decoded, an encoded slash has become a separator: "..%2Fevil.txt" arrives here as the
        // two segments ".." and "evil.txt".
        const QStringList segments = path.split(QLatin1Char('/'));
        return !segments.contains(QStringLiteral(".")) && !segments.contains(QStringLiteral(".."));
    }

private:
    Reply handle(const RecordedRequest &request)
    {
        const QString line = QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path;
        // Recorded before anything is decided, so escaped and failed requests are in the list as
        // well.
        _requests.append(line);
        const QByteArray destination = request.header("destination");
        const QString destinationPath = destination.isEmpty() ? QString()
                                                              : QUrl::fromEncoded(destination).path(QUrl::FullyDecoded);
        // A MOVE has two paths, and either one outside the root makes the request an escape; the
        // Destination header is decoded first to be judged by the same rule.
        if (!insideDavRoot(request.path) || (!destination.isEmpty() && !insideDavRoot(destinationPath))) {
            _escaped.append(line + (destination.isEmpty() ? QString() : QStringLiteral(" -> ") + destinationPath));
            // The body is four bytes long, the size davEntry() gives for its files, so a download
            // would not fail on a length mismatch and the harm would become visible in the folder.
            if (request.method == "GET")
                return Reply::text(200, "evil").header("ETag", "\"evil\"");
            return Reply::text(request.method == "PROPFIND" ? 404 : 204);
        }
        Reply reply = forward(request);
        // Only a successful listing is rewritten; an error answer has no entries to add to.
        if (_hook && request.method == "PROPFIND" && reply.status == 207)
            reply.body = _hook(request.path, reply.body);
        return reply;
    }

    // Blocks until the back server has answered and uses a new connection for each request.
    // Failures become a 502, so the client sees an ordinary server error.
    Reply forward(const RecordedRequest &request) const
    {
        // The path was decoded on arrival and is encoded again here, with the slashes left as
        // separators.
        QByteArray raw = request.method + ' ' + QUrl::toPercentEncoding(request.path, "/") + " HTTP/1.0\r\n";
        for (const auto &[name, value] : request.headers) {
            // These headers describe the connection to the proxy or are written anew below. All
            // others pass unchanged.
            if (name != "host" && name != "connection" && name != "keep-alive" && name != "content-length"
                && name != "transfer-encoding")
                raw += name + ": " + value + "\r\n";
        }
        // Closing the connection marks the end of the answer, and the reading loop below depends
        // on it.
        raw += "Host: 127.0.0.1:" + QByteArray::number(_back->port()) + "\r\nContent-Length: "
            + QByteArray::number(request.body.size()) + "\r\nConnection: close\r\n\r\n" + request.body;
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, _back->port());
        if (!socket.waitForConnected(5000))
            return Reply::text(502, "backend down");
        socket.write(raw);
        QByteArray answer;
        // Ends when the server closes the connection or after ten seconds of silence. Bytes that
        // came in together with the close are still buffered, so one more read follows the loop.
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(10000))
            answer += socket.readAll();
        answer += socket.readAll();

        const qsizetype headEnd = answer.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return Reply::text(502, "bad backend answer");
        const QList<QByteArray> lines = answer.left(headEnd).split('\n');
        Reply reply;
        // From "HTTP/1.1 207 Multi-Status" the second word gives 207. A status line without one
        // gives 0, which no branch takes for a listing.
        reply.status = lines.value(0).split(' ').value(1).toInt();
        // Starts after the status line. Splitting at the newline leaves a carriage return on each
        // line, which trimmed() removes.
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray header = lines.at(i).trimmed();
            const qsizetype colon = header.indexOf(':');
            const QByteArray name = header.left(colon).trimmed().toLower();
            // The length is dropped because the hook may change the body afterwards; the other
            // names concern only the connection to the back server. Lines without a name before
            // the colon are skipped.
            if (colon > 0 && name != "content-length" && name != "connection" && name != "keep-alive"
                && name != "transfer-encoding")
                reply.header(header.left(colon).trimmed(), header.mid(colon + 1).trimmed());
        }
        reply.body = answer.mid(headEnd + 4);
        return reply;
    }

    const DavServer *_back;
    ListingHook _hook;
    QStringList _requests;
    QStringList _escaped;
};

// Declares the d prefix itself, so the entry can be put into a body whatever prefixes that one
// uses. The href goes in as it is, and callers must pass it already encoded. A collection gets a
// resource type and no length.
QByteArray davEntry(const QByteArray &href, bool collection)
{
    return "<d:response xmlns:d=\"DAV:\"><d:href>" + href + "</d:href><d:propstat><d:prop><d:resourcetype>"
        + (collection ? "<d:collection/>" : "") + "</d:resourcetype><d:getetag>\"evil-etag\"</d:getetag>"
        + "<d:getlastmodified>Mon, 07 Dec 2026 10:00:00 GMT</d:getlastmodified>"
        + (collection ? "" : "<d:getcontentlength>4</d:getcontentlength>")
        + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
}

/// Adds entries just before the multistatus end tag.
QByteArray withEntries(QByteArray body, const QByteArray &entries)
{
    // The last end tag in the body closes the multistatus element. A body without any end tag is
    // returned unchanged.
    const qsizetype end = body.lastIndexOf("</");
    if (end >= 0)
        body.insert(end, entries);
    return body;
}

} // namespace

// The engine talks to _front, whose proxy passes requests on to _dav, while the tests change the
// server's files directly on disk. After a run they compare three things: the sync folder, what
// lies beside it, and the requests the proxy recorded. The server and the account serve all tests;
// folders, journal and engine are made anew for each.
class TestHostileListing : public QObject {
    Q_OBJECT

    TestEnv _env;
    DavServer _dav;
    FakeServer _front;
    std::unique_ptr<RewritingProxy> _proxy;
    AccountPtr _account;
    QString _outer; // holds the sync folder; nothing in it may change
    // Ends with a slash, as the engine gets it; readTree() needs it without.
    QString _local;
    SyncJournalDb *_journal = nullptr;
    SyncEngine *_engine = nullptr;
    // Numbers the folders and journals, so no test meets what an earlier one left on disk.
    int _round = 0;

    // Writes past the WebDAV server, straight into its data directory, so these changes are not
    // among the recorded requests. A failed check ends only this helper, and the calling test goes
    // on.
    void writeServer(const QString &rel, const QByteArray &contents)
    {
        const QString path = _dav.dataDir() + QLatin1Char('/') + rel;
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(contents);
        file.close();
        // Set after the file is closed, because writing would move the time forward again.
        FileSystem::setModTime(path, QDateTime::currentSecsSinceEpoch() - 3600);
        // Needed after each write, as the file and any new folders belong to the user running the
        // test.
        giveToServerUser(_dav.dataDir());
    }

    bool runSync(QList<SyncFileItemPtr> *items = nullptr) { return Test::runSync(_engine, items); }

    /// A few files on both sides, in step.
    void seed()
    {
        writeServer(QStringLiteral("a.txt"), "alpha");
        writeServer(QStringLiteral("docs/b.txt"), "bravo");
        writeServer(QStringLiteral("docs/deep/c.txt"), "charlie");
        QVERIFY(runSync());
        // The second run meets files that are already in step and a filled journal, which is the
        // state the tests start from.
        QVERIFY(runSync());
        QCOMPARE(readTree(_local.chopped(1)), readTree(_dav.dataDir()));
        // Drops the requests of both runs, so the counts in a test begin at zero.
        _proxy->clear();
    }

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(_dav.start(&error), qPrintable(error));
        QVERIFY(_front.listen());
        _proxy = std::make_unique<RewritingProxy>(&_front, &_dav);
        // Files written a moment ago would otherwise be too young to upload.
        SyncEngine::setMinimumFileAgeForUpload(0);
        _account = AccountFactory::create();
        // The URL is the front server's, so no request can reach the back server unrecorded. The
        // credentials are the back server's, since the proxy passes the authorization header on.
        _account->setUrl(_front.url());
        _account->setDavUser(_dav.user());
        _account->setCredentials(new HttpCredentials(_dav.user(), _dav.password()));
    }

    void init()
    {
        ++_round;
        QDir(_dav.dataDir()).removeRecursively();
        QDir().mkpath(_dav.dataDir());
        giveToServerUser(_dav.dataDir());
        // The hook of the test before must be gone, or the runs in seed() would already see
        // altered listings.
        _proxy->setListingHook({});
        _proxy->clear();
        _outer = _env.makeDir(QStringLiteral("outer%1").arg(_round));
        // The sync folder lies one level below _outer, so a name that climbs one level up would
        // land in a place the tests compare.
        _local = _env.makeDir(QStringLiteral("outer%1/sync").arg(_round)) + QLatin1Char('/');
        _env.writeFile(QStringLiteral("outer%1/beside.txt").arg(_round), "the user's file beside the sync folder");
        // Kept outside _outer, because its own writes would otherwise count as changes beside the
        // sync folder.
        _journal = new SyncJournalDb(_env.root() + QStringLiteral("/journal%1.db").arg(_round), this);
        _engine = new SyncEngine(_account, _local, SyncOptions(), QStringLiteral("/"), _journal, this);
    }

    void cleanup()
    {
        // The engine holds a pointer to the journal, so it has to go first.
        delete _engine;
        _engine = nullptr;
        delete _journal;
        _journal = nullptr;
    }

    // Each hostile entry is added to every listing; "{folder}" stands for the listed collection's
    // href, "{parent}" for its parent's.
    void hostileEntriesChangeNothing_data()
    {
        QTest::addColumn<QString>("href");
        QTest::addColumn<bool>("collection");
        QTest::newRow("encoded slash and dot dot") << "{folder}..%2Fevil.txt" << false;
        QTest::newRow("encoded dots and slash") << "{folder}%2E%2E%2Fevil.txt" << false;
        // Decodes to "sub/../../evil.txt": one level down and two up, so the result lies beside
        // the listed folder although the name starts harmlessly.
        QTest::newRow("down and twice up") << "{folder}sub%2F..%2F..%2Fevil.txt" << false;
        QTest::newRow("dot") << "{folder}." << false;
        QTest::newRow("dot dot folder") << "{folder}../" << true;
        // As a C string the decoded name would end after "evil", so a check and a later file call
        // could see different names.
        QTest::newRow("NUL") << "{folder}evil%00.txt" << false;
        QTest::newRow("backslash") << "{folder}..%5Cevil.txt" << false;
        // Lies below the listed folder but is not its direct child, so it has no place in a
        // listing of one level.
        QTest::newRow("two levels down") << "{folder}sub/evil.txt" << false;
        QTest::newRow("outside the listed collection") << "{parent}evil.txt" << false;
        QTest::newRow("full URL outside the listed collection") << "http://127.0.0.1:1{parent}evil.txt" << false;
    }

    void hostileEntriesChangeNothing()
    {
        QFETCH(QString, href);
        QFETCH(bool, collection);
        // Hidden files sync too: dot names are not kept out by the exclude rules then.
        _engine->setIgnoreHiddenFiles(false);
        seed();
        // Leaves out the sync folder, which is compared on its own. What remains is what must not
        // change under any circumstances.
        const Tree outerBefore = readTree(_outer, QStringLiteral("sync"));
        const Tree localBefore = readTree(_local.chopped(1));

        _proxy->setListingHook([href, collection](const QString &path, const QByteArray &body) {
            QString folder = path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
            // The search starts at the last but one character to pass over the closing slash:
            // "/dav/u/docs/" gives "/dav/u/".
            const QString parent = folder.left(folder.lastIndexOf(QLatin1Char('/'), -2) + 1);
            // Encoded before it is put into the row's pattern, so escapes such as %2F in the
            // pattern are not encoded a second time.
            folder = QString::fromLatin1(QUrl::toPercentEncoding(folder, "/"));
            const QString entry
                = QString(href).replace(QLatin1String("{folder}"), folder).replace(QLatin1String("{parent}"), parent);
            return withEntries(body, davEntry(entry.toUtf8(), collection));
        });
        // Twice: the second run must not act on what the first one did or recorded.
        for (int run = 0; run < 2; ++run) {
            QList<SyncFileItemPtr> items;
            runSync(&items);
            QVERIFY2(_proxy->escaped().isEmpty(), qPrintable(_proxy->escaped().join(QLatin1String(", "))));
            QCOMPARE(readTree(_outer, QStringLiteral("sync")), outerBefore);
            QCOMPARE(readTree(_local.chopped(1)), localBefore);
            // Leaving the entry out silently is not enough; the user has to see an item with an
            // error that is nevertheless not acted upon.
            const bool reported = std::any_of(items.cbegin(), items.cend(), [](const SyncFileItemPtr &item) {
                return item->_status == SyncFileItem::NormalError && item->_instruction == InstructionIgnore;
            });
            QVERIFY2(reported, "the refused entry is reported as an error");
            // Nothing but listings may go out: a transfer, a deletion or a new folder would mean
            // that the entry was acted on.
            QCOMPARE(_proxy->count("GET") + _proxy->count("PUT") + _proxy->count("DELETE") + _proxy->count("MOVE")
                    + _proxy->count("MKCOL"),
                0);
        }
        QCOMPARE(readTree(_dav.dataDir()).keys(), localBefore.keys());
    }

    // A listing's entries in any order, or one listed twice (the last one counts), read as the plain listing.
    void listingOrderAndRepeats_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("gets");
        QTest::newRow("in reverse order") << "reverse" << 0;
        QTest::newRow("a file listed twice, the stale copy first") << "stale first" << 0;
        // The stale etag counts here and differs from the journal's, which costs one download. The
        // contents are the same, so the local tree still must not change.
        QTest::newRow("a file listed twice, the stale copy last") << "stale last" << 1;
    }

    void listingOrderAndRepeats()
    {
        QFETCH(QString, change);
        QFETCH(int, gets);
        QSignalSpy rootEtags(_engine, &SyncEngine::rootEtag);
        seed();
        QVERIFY(!rootEtags.isEmpty());
        // The etag the last run of seed() reported serves as the reference for the run with the
        // altered listing.
        const QByteArray rootEtag = rootEtags.last().first().toByteArray();
        QVERIFY(!rootEtag.isEmpty());
        const Tree localBefore = readTree(_local.chopped(1));

        _proxy->setListingHook([change](const QString &, const QByteArray &body) {
            // The prefix is captured and must return in the end tag, so any namespace prefix, or
            // none, will do. The shortest match stops at the first end tag, and the word boundary
            // keeps out longer element names.
            static const QRegularExpression response(QStringLiteral("<(\\w+:|)response\\b.*?</\\1response>"),
                QRegularExpression::DotMatchesEverythingOption);
            const QString text = QString::fromUtf8(body);
            QStringList entries;
            // Head and tail are where the first entry starts and the last one ends. The text
            // outside them is kept; anything between the entries is dropped.
            qsizetype head = -1;
            qsizetype tail = 0;
            for (auto it = response.globalMatch(text); it.hasNext();) {
                const QRegularExpressionMatch match = it.next();
                if (head < 0)
                    head = match.capturedStart();
                entries.append(match.captured());
                tail = match.capturedEnd();
            }
            if (head < 0)
                return body;
            if (change == QLatin1String("reverse")) {
                std::reverse(entries.begin(), entries.end());
            } else {
                // The slash before and the angle bracket after the name tie the match to the end
                // of an href. Only the listing of the root folder holds such an entry, so the
                // others stay as they are.
                const auto file = std::find_if(entries.cbegin(), entries.cend(),
                    [](const QString &entry) { return entry.contains(QLatin1String("/a.txt<")); });
                if (file != entries.cend()) {
                    QString stale = *file;
                    stale.replace(QRegularExpression(QStringLiteral("(getetag>)\"[^<]*\"")),
                        QStringLiteral("\\1\"stale\""));
                    // Put first, the stale copy comes even before the entry of the listed folder
                    // itself, so the order is unusual in this row too.
                    if (change == QLatin1String("stale first"))
                        entries.prepend(stale);
                    else
                        entries.append(stale);
                }
            }
            return (text.left(head) + entries.join(QString()) + text.mid(tail)).toUtf8();
        });
        rootEtags.clear();
        QVERIFY(runSync());
        QCOMPARE(_proxy->count("GET"), gets);
        QCOMPARE(_proxy->count("PUT") + _proxy->count("DELETE") + _proxy->count("MOVE") + _proxy->count("MKCOL"), 0);
        QCOMPARE(readTree(_local.chopped(1)), localBefore);
        QCOMPARE(rootEtags.size(), 1);
        // The etag must be taken from the folder's own entry wherever that stands; in reverse
        // order another entry comes first.
        QCOMPARE(rootEtags.first().first().toByteArray(), rootEtag);
    }

    void endlessNestingEndsInAnError()
    {
        seed();
        const int previous = DiscoveryPhase::maximumDepth();
        DiscoveryPhase::setMaximumDepth(20);
        // The bound is static and would hold for later tests; the guard restores it even when a
        // check leaves the function early.
        const auto restore = qScopeGuard([previous] { DiscoveryPhase::setMaximumDepth(previous); });
        const Tree localBefore = readTree(_local.chopped(1));
        const QString nest = _dav.davPath() + QStringLiteral("/nest");

        // Every "nest" folder holds another one, up to a point far beyond the bound.
        _front.route("PROPFIND",
            QRegularExpression(
                QRegularExpression::anchoredPattern(QRegularExpression::escape(nest) + QStringLiteral("(/nest)*/?"))),
            [](const RecordedRequest &request) {
                QString folder = request.path.endsWith(QLatin1Char('/')) ? request.path
                                                                         : request.path + QLatin1Char('/');
                QByteArray body = davEntry(folder.toUtf8(), true);
                // Each answer lists the folder and one child, until a path holds "nest/" a hundred
                // times. The end is there so that even a client without a bound comes to a stop
                // and fails the checks.
                if (folder.count(QStringLiteral("nest/")) < 100)
                    body += davEntry(folder.toUtf8() + "nest/", true);
                return Reply::xml(
                    "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">" + body + "</d:multistatus>");
            });
        _front.clearRequests();
        _proxy->setListingHook([this](const QString &path, const QByteArray &body) {
            // Only the root's listing gets the entry that leads into the nest.
            return path == _dav.davPath() + QLatin1Char('/')
                ? withEntries(body, davEntry(_dav.davPath().toUtf8() + "/nest/", true))
                : body;
        });

        QSignalSpy errors(_engine, &SyncEngine::syncError);
        QVERIFY(!runSync());
        QVERIFY(!errors.isEmpty());
        // The message must name the bound, so the user can tell this error from a failed request.
        QVERIFY2(errors.first().first().toString().contains(QLatin1String("20")),
            qPrintable(errors.first().first().toString()));
        const auto requests = _front.requests();
        // Counted at the front server, because the proxy never sees the requests answered by the
        // nest route.
        const auto listings = std::count_if(requests.cbegin(), requests.cend(),
            [](const RecordedRequest &r) { return r.method == "PROPFIND"; });
        // With a bound of 20 at most 23 listings may go out, far fewer than the hundred levels on
        // offer.
        QVERIFY2(listings <= 20 + 3, qPrintable(QString::number(listings)));
        QCOMPARE(readTree(_local.chopped(1)), localBefore);
    }

    // The question comes when the run would delete all the folder holds, also when the journal
    // keeps records of items that are gone (here one the faulty listing handling left behind).
    void removeAllIsAskedWhateverTheJournalSays()
    {
        seed();
        SyncJournalFileRecord stale;
        // Seen from the sync folder this names the file evil.txt beside it, which is created
        // below. If the record were acted on, a file of the user's would be deleted.
        stale._path = "../evil.txt";
        stale._type = ItemTypeFile;
        stale._etag = "evil-etag";
        stale._fileSize = 4;
        stale._modtime = 1;
        QVERIFY(_journal->setFileRecord(stale));
        const QString evil = _env.writeFile(QStringLiteral("outer%1/evil.txt").arg(_round), "the user's own file");
        QVERIFY(QDir(_dav.dataDir()).removeRecursively());
        // The emptied directory is made again, so the server answers with an empty listing and not
        // with an error for the root.
        QDir().mkpath(_dav.dataDir());
        giveToServerUser(_dav.dataDir());
        const Tree localBefore = readTree(_local.chopped(1));

        SyncOptions options = _engine->syncOptions();
        options._confirmRemovingAllFiles = true;
        _engine->setSyncOptions(options);
        int asked = 0;
        connect(_engine, &SyncEngine::aboutToRemoveAllFiles, this,
            [&asked](SyncFileItem::Direction direction, const std::function<void(bool)> &keep) {
                // Counts only questions about deletions on the local side. Answering true, still
                // inside the signal, keeps the files.
                asked += direction == SyncFileItem::Down;
                keep(true);
            });
        runSync();
        QCOMPARE(asked, 1);
        QCOMPARE(readTree(_local.chopped(1)), localBefore);
        QVERIFY(QFile::exists(evil));
    }

    // A link inside the folder leads out of it: nothing is written through it.
    void noWriteThroughALinkOutOfTheFolder()
    {
        const QString elsewhere = _env.makeDir(QStringLiteral("outer%1/elsewhere").arg(_round));
        QVERIFY(QFile::link(elsewhere, _local + QStringLiteral("link")));
        writeServer(QStringLiteral("link/x.txt"), "through the link");
        writeServer(QStringLiteral("a.txt"), "alpha");

        QList<SyncFileItemPtr> items;
        // The run as a whole fails, but only because of the one item: a.txt below still arrives.
        QVERIFY(!runSync(&items));
        // Hidden files count too, so a temporary file left by a download through the link would be
        // noticed.
        QVERIFY(QDir(elsewhere).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
        QVERIFY(QFile::exists(_local + QStringLiteral("a.txt")));
        const auto it = std::find_if(items.cbegin(), items.cend(),
            [](const SyncFileItemPtr &item) { return item->_file == QLatin1String("link/x.txt"); });
        QVERIFY(it != items.cend());
        QCOMPARE((*it)->_status, SyncFileItem::NormalError);
    }

    // A folder synced before is moved out and a link to it takes its place: the next run writes
    // nothing through the link.
    void noWriteIntoAFolderMovedOutBetweenRuns()
    {
        seed();
        const QString moved = _outer + QStringLiteral("/moved");
        QVERIFY(QDir().rename(_local + QStringLiteral("docs/deep"), moved));
        QVERIFY(QFile::link(moved, _local + QStringLiteral("docs/deep")));
        const Tree movedBefore = readTree(moved);
        // This file also exists behind the link, and the next one is new there, so both an
        // overwrite and a creation are tried. The third lies in the real docs folder and must
        // still arrive.
        writeServer(QStringLiteral("docs/deep/c.txt"), "charlie, edited");
        writeServer(QStringLiteral("docs/deep/d.txt"), "delta");
        writeServer(QStringLiteral("docs/e.txt"), "echo");

        runSync();
        QCOMPARE(readTree(moved), movedBefore);
        QCOMPARE(readTree(_local.chopped(1)).value(QStringLiteral("docs/e.txt")), QByteArray("echo"));
    }

    // A folder a run found inside is not taken on trust later in the run: whatever replaced it, or a
    // folder above it, is checked again.
    void folderCheckedEarlierInTheRun_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("inside");
        // A run that starts now resolves the sync folder as it is then.
        QTest::addColumn<bool>("insideNextRun");
        QTest::newRow("replaced by a link out") << "link deep out" << false << false;
        QTest::newRow("moved out, a link to it in its place") << "move deep out" << false << false;
        QTest::newRow("folder above moved out, a link to it in its place") << "move docs out" << false << false;
        // The only row where the two answers differ: the running propagator knows the sync folder
        // by its earlier location, while a new one resolves the link and finds the folder at its
        // new place.
        QTest::newRow("sync folder moved, a link to it in its place") << "move sync" << false << true;
        QTest::newRow("replaced by a new folder") << "new deep" << true << true;
        QTest::newRow("replaced by a link to a folder inside") << "link deep in" << true << true;
    }

    void folderCheckedEarlierInTheRun()
    {
        QFETCH(QString, change);
        QFETCH(bool, inside);
        QFETCH(bool, insideNextRun);
        const QString sync = _local.chopped(1);
        const QString docs = _local + QStringLiteral("docs");
        const QString deep = docs + QStringLiteral("/deep");
        QVERIFY(QDir().mkpath(deep));
        QVERIFY(QDir().mkpath(_local + QStringLiteral("other")));
        const QString away = _outer + QStringLiteral("/away");
        QVERIFY(QDir().mkpath(away));
        // Stands for one run and is kept across the change below; no engine or server takes part.
        const Propagator propagator(_account, _local, QStringLiteral("/"), _journal, SyncOptions());
        // Asked twice for the same folder before the change, so any answer remembered for it is in
        // place when the folder is replaced.
        QVERIFY(propagator.isInsideSyncFolder(deep + QStringLiteral("/a.txt")));
        QVERIFY(propagator.isInsideSyncFolder(deep + QStringLiteral("/b.txt")));

        if (change == QLatin1String("link deep out")) {
            // The name has to be free first, because a link is not created over something that
            // exists.
            QVERIFY(QDir(deep).removeRecursively());
            QVERIFY(QFile::link(away, deep));
        } else if (change == QLatin1String("move deep out")) {
            QVERIFY(QDir().rename(deep, away + QStringLiteral("/deep")));
            QVERIFY(QFile::link(away + QStringLiteral("/deep"), deep));
        } else if (change == QLatin1String("move docs out")) {
            QVERIFY(QDir().rename(docs, away + QStringLiteral("/docs")));
            QVERIFY(QFile::link(away + QStringLiteral("/docs"), docs));
        } else if (change == QLatin1String("move sync")) {
            QVERIFY(QDir().rename(sync, away + QStringLiteral("/sync")));
            QVERIFY(QFile::link(away + QStringLiteral("/sync"), sync));
        } else if (change == QLatin1String("new deep")) {
            QVERIFY(QDir().rename(deep, docs + QStringLiteral("/old")));
            QVERIFY(QDir().mkpath(deep));
        } else if (change == QLatin1String("link deep in")) {
            QVERIFY(QDir(deep).removeRecursively());
            QVERIFY(QFile::link(_local + QStringLiteral("other"), deep));
        }
        // The file does not exist, as with a download about to be written, so the answer has to
        // come from the folders above it.
        QCOMPARE(propagator.isInsideSyncFolder(deep + QStringLiteral("/c.txt")), inside);
        QCOMPARE(Propagator(_account, _local, QStringLiteral("/"), _journal, SyncOptions())
                     .isInsideSyncFolder(deep + QStringLiteral("/c.txt")),
            insideNextRun);
    }
};

// The tests need an event loop for the network but no windows, so a core application is enough.
QTEST_GUILESS_MAIN(TestHostileListing)
#include "tst_hostilelisting.moc"
