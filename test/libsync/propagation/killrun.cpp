// Kill runs, by hand: a sync folder against Apache on loopback, changed at random on both sides, each
// change followed by a sync process (syncrunner) killed at a random moment, or now and then let finish.
// At the end runs go on until both sides agree. Whatever a user wrote last on either side and did not
// overwrite or remove must then be there; a lost one is named.
//   killrun <seed> [rounds]        exit status 0 when nothing was lost and the sides agree

#include "davserver.h"
#include "testfiles.h"
#include "utility.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <cstdio>

#include <sys/time.h>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

// Drives randomized changes through a shared ledger of content tokens. Each written file starts
// with a unique token, and Run::change() adds, drops or keeps tokens in the required set as it
// alters one side directly on disk. main() alternates batches of such changes with calls to
// runner(), which starts the sync process on the same folder and journal each time. Once the
// closing runs end, the tokens found on both sides are checked against the required set, and the
// history lines explain each missing one. The ledger must be updated before a file is overwritten
// or removed, since the old token can be read only from the file.
const QStringList folders{QString(), QStringLiteral("a"), QStringLiteral("a/x"), QStringLiteral("b"),
    QStringLiteral("b/y"), QStringLiteral("c")};

// Leaves out bookkeeping that no user wrote: Apache's .DAV state folders at any depth, names
// starting with .sync_ at the top, and the sync's temporary files anywhere.
bool skipped(const QString &rel)
{
    return rel.startsWith(QLatin1String(".DAV")) || rel.contains(QLatin1String("/.DAV"))
        || rel.startsWith(QLatin1String(".sync_")) || rel.contains(QLatin1String(".~vandra_"));
}

/// Files a user sees below root (no conflict copies unless asked for), by relative path.
QStringList userFiles(const QString &root, bool withConflicts = false)
{
    QStringList files;
    const Tree tree = readTree(root, [withConflicts](const QString &rel) {
        return skipped(rel) || (!withConflicts && Utility::isConflictFile(rel));
    });
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        // Folder entries in the tree end with a slash, so this keeps files only.
        if (!it.key().endsWith(QLatin1Char('/')))
            files.append(it.key());
    }
    return files;
}

// The first line identifies a write wherever its file goes: "t3-17\naaaa" gives t3-17, under a new
// name or in a conflict copy too. Content without a newline gives an empty string, which is never
// a required token.
QString tokenOf(const QString &path)
{
    const QByteArray content = readFile(path);
    return QString::fromLatin1(content.left(content.indexOf('\n')));
}

/// Every write gets its own time, 2 s after the one before and well in the past: two writes of one
/// size within a second are still told apart.
bool writeStamped(const QString &path, const QByteArray &content)
{
    // One clock serves both sides, so a later write has the later time wherever it lands. Starting
    // 864000 s back and moving 2 s per write, it reaches the starting moment only after 432000
    // writes.
    static qint64 clock = QDateTime::currentSecsSinceEpoch() - 10 * 24 * 3600;
    clock += 2;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return false;
    // Closing flushes buffered data first; a flush after utimes() would replace the stamp with the
    // current time.
    file.close();
    struct timeval times[2] = {};
    times[0].tv_sec = times[1].tv_sec = clock;
    return ::utimes(QFile::encodeName(path).constData(), times) == 0;
}

struct Run {
    // Both the changes and the kill delays draw from this generator. A seed repeats the draws only
    // while the file lists also match, as these bound some of them, and a kill's effect depends on
    // timing.
    QRandomGenerator rng;
    QString sides[2]; // local, server
    // Tokens that must still exist somewhere at the end. Moves leave it alone; overwriting and
    // removing take out just the token seen on the side being changed, so a different edit on the
    // other side stays required.
    QSet<QString> required;
    QStringList history; // what each change did, to trace a lost file
    int written = 0;
    int ops = 0;

    QString side(const QString &root) const
    {
        return root == sides[0] ? QStringLiteral("here") : QStringLiteral("server");
    }

    QString randomFolder() { return folders.at(rng.bounded(int(folders.size()))); }

    QString newPath()
    {
        // Six folders with 40 names give 240 paths, so a "new" path often hits an existing file.
        const QString folder = randomFolder();
        const QString name = QStringLiteral("f%1.txt").arg(rng.bounded(40));
        return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
    }

    bool write(const QString &root, const QString &rel, int round)
    {
        const QString token = QStringLiteral("t%1-%2").arg(round).arg(++written);
        // One write in ten gets 64 KiB to just under 512 KiB of filler, the others 0 to 4095
        // bytes. Even with no filler the file holds its token line.
        const int size = rng.bounded(10) == 0 ? 64 * 1024 + rng.bounded(448 * 1024) : rng.bounded(4096);
        QByteArray content = token.toLatin1() + '\n';
        content += QByteArray(size, char('a' + rng.bounded(26)));
        const QString path = root + QLatin1Char('/') + rel;
        // Must be read before writeStamped() truncates the file. For a new file it is empty, and
        // removing that from the set does nothing.
        const QString old = QFileInfo::exists(path) ? tokenOf(path) : QString();
        required.remove(old);
        required.insert(token);
        history.append(QStringLiteral("round %1, %2: %3 written to %4 (over %5)")
                           .arg(round)
                           .arg(side(root), token, rel, old.isEmpty() ? QStringLiteral("nothing") : old));
        return writeStamped(path, content);
    }

    /// One change a user makes on one side.
    bool change(int round)
    {
        ++ops;
        const QString root = sides[rng.bounded(2)];
        const QStringList files = userFiles(root);
        const QString existing = files.isEmpty() ? QString() : files.at(rng.bounded(int(files.size())));
        // Out of 100: 0-34 writes to a random path, 35-59 overwrites, 60-71 removes, 72-94 moves
        // and 95-99 removes a folder. A side without files always gets a write.
        const int pick = rng.bounded(100);
        if (existing.isEmpty() || pick < 35)
            return write(root, newPath(), round);
        if (pick < 60)
            return write(root, existing, round);
        const QString token = tokenOf(root + QLatin1Char('/') + existing);
        if (pick < 72) {
            required.remove(token);
            history.append(QStringLiteral("round %1, %2: %3 removed, %4").arg(round).arg(side(root), token, existing));
            return QFile::remove(root + QLatin1Char('/') + existing);
        }
        if (pick < 95) {
            const QString target = newPath();
            // A taken target, which may be the file itself, leaves everything as it was but still
            // counts as a change.
            if (QFileInfo::exists(root + QLatin1Char('/') + target))
                return true;
            QDir().mkpath(QFileInfo(root + QLatin1Char('/') + target).absolutePath());
            history.append(
                QStringLiteral("round %1, %2: %3 moved, %4 to %5").arg(round).arg(side(root), token, existing, target));
            return QDir().rename(root + QLatin1Char('/') + existing, root + QLatin1Char('/') + target);
        }
        // Index 0 is the sync root, so the draw starts at 1. Picking "a" takes "a/x" along; a
        // folder that does not exist is no failure.
        const QString folder = folders.at(1 + rng.bounded(int(folders.size()) - 1));
        const QString path = root + QLatin1Char('/') + folder;
        // Conflict copies go with the folder too.
        for (const QString &rel : userFiles(path, true)) {
            const QString gone = tokenOf(path + QLatin1Char('/') + rel);
            required.remove(gone);
            history.append(QStringLiteral("round %1, %2: %3 removed with the folder %4, %5")
                               .arg(round)
                               .arg(side(root), gone, folder, rel));
        }
        return QDir(path).removeRecursively();
    }
};

// Returns the exit code of a run that ended by itself, -1 if it was killed, -2 if it did not start
// and -3 if it crashed. A negative killAfterMs means no kill.
int runner(const QStringList &args, int killAfterMs, bool showLog = false)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    if (showLog)
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    else
        process.setStandardErrorFile(QProcess::nullDevice());
    process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/syncrunner"), args);
    if (!process.waitForStarted())
        return -2;
    if (killAfterMs >= 0 && !process.waitForFinished(killAfterMs)) {
        process.kill();
        // Waits for the killed process to be gone, so that the next run does not share the folder
        // and journal with it.
        process.waitForFinished();
        return -1;
    }
    process.waitForFinished(300000);
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -3;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2 || args.size() > 3) {
        std::fprintf(stderr, "usage: killrun <seed> [rounds]\n");
        return 2;
    }
    const quint32 seed = args.at(1).toUInt();
    const int rounds = args.size() > 2 ? args.at(2).toInt() : 100;

    QTemporaryDir dir;
    DavServer server(QStringLiteral("alice"), QStringLiteral("secret"));
    QString error;
    if (!dir.isValid() || !server.start(&error)) {
        std::fprintf(stderr, "killrun: no server: %s\n", qPrintable(error));
        return 2;
    }
    // The braces fill Run's fields in declaration order, so reordering those fields means changing
    // this line.
    Run run{QRandomGenerator(seed), {dir.filePath(QStringLiteral("local")), server.dataDir()}, {}, {}, 0, 0};
    QDir().mkpath(run.sides[0]);
    // Large chunks: every upload is one PUT, which Apache takes.
    const QStringList runnerArgs{server.baseUrl().toString(), run.sides[0], dir.filePath(QStringLiteral("journal.db")),
        QString::number(256 * 1024 * 1024)};

    int kills = 0;
    int finished = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 1 + run.rng.bounded(4); i > 0; --i) {
            if (!run.change(round)) {
                std::fprintf(stderr, "killrun: a change failed in round %d\n", round);
                return 2;
            }
        }
        giveToServerUser(server.dataDir());
        // One run in five has no deadline; the others get 0 to 299 ms. A run that ends before its
        // deadline counts as finished, whatever its exit code.
        const int killAfter = run.rng.bounded(5) == 0 ? -1 : run.rng.bounded(300);
        if (runner(runnerArgs, killAfter) == -1)
            ++kills;
        else
            ++finished;
    }

    bool agree = false;
    int lastCode = 0;
    // Needs both equal trees and a successful run, since a failed run can leave the sides equal.
    // At least one run is made, and at most eight.
    for (int i = 0; i < 8 && !(agree && lastCode == 0); ++i) {
        // The last try shows its log: why the sides do not come together.
        lastCode = runner(runnerArgs, -1, i == 7);
        // Conflict copies are ignored here, so one that exists on a single side is no difference.
        agree = readTree(run.sides[0], [](const QString &rel) { return skipped(rel) || Utility::isConflictFile(rel); })
            == readTree(run.sides[1], [](const QString &rel) { return skipped(rel) || Utility::isConflictFile(rel); });
    }

    QSet<QString> present;
    for (const QString &root : run.sides) {
        // Here conflict copies do count: an edit that lost a conflict is kept if its token is in a
        // copy on either side.
        for (const QString &rel : userFiles(root, true))
            present.insert(tokenOf(root + QLatin1Char('/') + rel));
    }
    QStringList lost;
    // Checked one way only: a removed file that came back is not reported.
    for (const QString &token : std::as_const(run.required)) {
        if (!present.contains(token))
            lost.append(token);
    }
    lost.sort();
    std::printf("seed %u: %d rounds, %d changes, %d kills, %d runs let finish; %lld files kept of %d written, "
                "%lld lost%s%s; sides %s, last run %s\n",
        seed, rounds, run.ops, kills, finished, qint64(run.required.size()), run.written, qint64(lost.size()),
        lost.isEmpty() ? "" : ": ", qPrintable(lost.join(QLatin1Char(' '))), agree ? "agree" : "differ",
        lastCode == 0 ? "succeeded" : "failed");
    for (const QString &token : std::as_const(lost)) {
        // The word boundaries keep t1-1 from matching t1-12. Lines where the token was
        // overwritten, moved or removed match as well as the one that wrote it.
        const QRegularExpression mention(QStringLiteral("\\b%1\\b").arg(token));
        for (const QString &line : std::as_const(run.history)) {
            if (line.contains(mention))
                std::printf("  %s\n", qPrintable(line));
        }
    }
    if (!agree) {
        // Uses the same filter as the comparison above, so files left out there are not listed as
        // differences.
        const auto all = [](const QString &root) {
            return readTree(root, [](const QString &rel) {
                return skipped(rel) || Utility::isConflictFile(rel);
            }).keys();
        };
        const QStringList local = all(run.sides[0]);
        const QStringList remote = all(run.sides[1]);
        for (const QString &rel : local) {
            if (!remote.contains(rel))
                std::printf("  only here: %s\n", qPrintable(rel));
            else if (readFile(run.sides[0] + QLatin1Char('/') + rel) != readFile(run.sides[1] + QLatin1Char('/') + rel))
                std::printf("  differs: %s\n", qPrintable(rel));
        }
        for (const QString &rel : remote) {
            if (!local.contains(rel))
                std::printf("  only on the server: %s\n", qPrintable(rel));
        }
    }
    // The last run's exit code appears only in the summary, not in this status. Status 2 is kept
    // for bad usage, a server that did not start or a change that failed.
    return lost.isEmpty() && agree ? 0 : 1;
}
