/*
 * Checks the list of files that debugArchiveEntries gathers and the zip that writeDebugArchive
 * makes from it, reading that zip back with QuaZip. A fresh environment, account state and folder
 * manager are built before each test and taken down after it, while the account manager and the
 * Logger singleton live through the whole run. A test therefore points the logger at its own files
 * first, then asks for entries or an archive. The program's own command line ends up in the
 * archive, so main gives the application extra arguments, some of them secret, which QtTest does
 * not get.
 */
#include "settings/debugarchive.h"

#include "account/account.h"
#include "account/dummycredentials.h"
#include "account/httpcredentials.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "config/configfile.h"
#include "config/logger.h"
#include "config/theme.h"
#include "encryption/clientsideencryption.h"
#include "fakee2eeserver.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "modalanswer.h"
#include "services/accountfactory.h"
#include "syncjournaldb.h"
#include "testenv.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipfileinfo.h>

#include <vector>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

// The command line the program under test seems to have been started with (see main below).
const char *const extraArguments[] = {"--apppassword", "hunter2", "cv://open?token=s3cret", "--logdebug"};

// The upper 16 bits of externalAttr hold the Unix file mode, which archiveContents shifts out.
struct ZipEntry {
    QString name;
    QByteArray contents;
    quint32 externalAttr = 0;
    QDateTime dateTime;
};

// Gives the entries in the order the zip lists them, which the tests rely on when they pick one by
// index. A zip that cannot be opened gives an empty list, so callers compare the names before they
// touch an element.
QList<ZipEntry> readZip(const QString &path)
{
    QList<ZipEntry> entries;
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdUnzip))
        return entries;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFileInfo64 info;
        zip.getCurrentFileInfo(&info);
        // Reads whichever entry the zip's cursor is on. Being local to the loop body, it is closed
        // before goToNextFile moves the cursor.
        QuaZipFile file(&zip);
        file.open(QIODevice::ReadOnly);
        entries.append({info.name, file.readAll(), info.externalAttr, info.dateTime});
    }
    return entries;
}

QStringList names(const QList<ZipEntry> &entries)
{
    QStringList result;
    for (const auto &entry : entries)
        result.append(entry.name);
    return result;
}

QStringList archiveNames(const QList<ArchiveEntry> &entries)
{
    QStringList result;
    for (const auto &entry : entries)
        result.append(entry.nameInArchive);
    return result;
}

} // namespace

class TestDebugArchive : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestEnv> _env;
    AccountStatePtr _accountState;
    // Shared by all tests, unlike its neighbours. Each FolderMan is given its address, so it is
    // declared before _folderMan and thus destroyed after it.
    AccountManager _accountManager;
    std::unique_ptr<FolderMan> _folderMan;

    // Uses the alias for both sides: "b-used" becomes a directory of that name in the environment
    // and the remote path "/b-used". Needs init to have run; callers check the result for null.
    Folder *addFolder(const QString &alias)
    {
        FolderDefinition definition;
        definition.alias = alias;
        definition.localPath = FolderDefinition::normalizeLocalPath(_env->makeDir(alias));
        definition.targetPath = QLatin1Char('/') + alias;
        return _folderMan->addFolder(_accountState.data(), definition);
    }

    // Returns an empty path when the file cannot be opened. The content is on disk once the
    // function returns, because leaving it destroys and so closes the QFile.
    QString writeConfig()
    {
        const QString path = ConfigFile().configFile();
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write("[General]\nlogDebug=true\n");
        return path;
    }

private slots:
    void init()
    {
        _env = std::make_unique<TestEnv>();
        AccountPtr account = AccountFactory::create();
        // A loopback address is enough here: the one test that talks to a server starts its own
        // and uses a separate account.
        account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:9/")));
        auto *credentials = new DummyCredentials;
        credentials->_user = QStringLiteral("alice");
        account->setCredentials(credentials);
        _accountState = AccountStatePtr(new AccountState(account));
        _folderMan = std::make_unique<FolderMan>(&_accountManager);
        // The logger outlives each test, so both settings are emptied; otherwise a log chosen by
        // one test would show up in the entries of the next.
        Logger::instance()->setLogFile(QString());
        Logger::instance()->setLogDir(QString());
    }

    void cleanup()
    {
        Logger::instance()->setLogFile(QString());
        Logger::instance()->setLogDir(QString());
        // The folders were created with a raw pointer to the account state, so they go first. The
        // environment goes last, as the folders' local paths lie in it.
        _folderMan.reset();
        _accountState.reset();
        _env.reset();
    }

    void entriesWithoutFolders()
    {
        const QString config = writeConfig();
        const QString logs = _env->makeDir(QStringLiteral("logs"));
        _env->writeFile(QStringLiteral("logs/corvane.log"), "today");
        _env->writeFile(QStringLiteral("logs/corvane.log.1"), "yesterday");
        _env->writeFile(QStringLiteral("logs/.hidden"), "not a log");
        _env->makeDir(QStringLiteral("logs/sub"));
        Logger::instance()->setLogDir(logs);

        const QList<ArchiveEntry> entries = debugArchiveEntries(_folderMan.get());
        // The configuration plus two logs: the hidden file and the subdirectory do not count.
        QCOMPARE(entries.size(), 3);
        QCOMPARE(entries.first().localPath, config);
        QCOMPARE(entries.first().nameInArchive, QStringLiteral("vandra.cfg"));
        // Sorted because the order of the logs among themselves is not being checked, only that
        // they follow the configuration.
        QStringList logNames = archiveNames(entries.mid(1));
        logNames.sort();
        QCOMPARE(logNames, (QStringList{"logs/corvane.log", "logs/corvane.log.1"}));
        // Dropping the five characters of "logs/" turns "logs/corvane.log" into "corvane.log",
        // which must lie directly in the log directory.
        for (const auto &entry : entries.mid(1))
            QCOMPARE(entry.localPath, QDir(logs).absoluteFilePath(entry.nameInArchive.mid(5)));
    }

    // With a log file set instead of a directory, the entry is named by the bare file name,
    // without the "logs/" prefix.
    void singleLogFileLiesAtTheRoot()
    {
        const QString log = _env->root() + QStringLiteral("/elsewhere/run.log");
        QDir().mkpath(QFileInfo(log).absolutePath());
        Logger::instance()->setLogFile(log);
        const QList<ArchiveEntry> entries = debugArchiveEntries(_folderMan.get());
        QCOMPARE(archiveNames(entries), (QStringList{"vandra.cfg", "run.log"}));
        QCOMPARE(entries.last().localPath, log);
    }

    void journalsOfEveryFolder()
    {
        // Added in reverse alphabetical order, so that the expected order below can only come from
        // sorting and not from the order of adding.
        Folder *used = addFolder(QStringLiteral("b-used"));
        Folder *fresh = addFolder(QStringLiteral("a-fresh"));
        QVERIFY(used && fresh);
        // Writing opens the journal, which then has its write-ahead log and shared memory files.
        used->journal()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {QStringLiteral("x/")});
        const QString usedDb = used->journal()->databaseFilePath();
        const QString freshDb = fresh->journal()->databaseFilePath();
        QVERIFY(QFileInfo::exists(usedDb + "-wal") && QFileInfo::exists(usedDb + "-shm"));
        // The other journal is gone from the disk (its open handle does not matter).
        for (const auto &suffix : {"", "-wal", "-shm"})
            QFile::remove(freshDb + suffix);
        // Stops the test if the removal did not take, for instance on a system that refuses to
        // delete an open file.
        QVERIFY(!QFileInfo::exists(freshDb));

        const QList<ArchiveEntry> entries = debugArchiveEntries(_folderMan.get());
        const QString usedName = QFileInfo(usedDb).fileName();
        const QString freshName = QFileInfo(freshDb).fileName();
        // By alias; a missing journal is listed all the same, its -wal and -shm only when present.
        QCOMPARE(archiveNames(entries),
            (QStringList{"vandra.cfg", freshName, usedName, usedName + "-wal", usedName + "-shm"}));
        // Index 0 is the configuration, 1 the missing journal, 2 the used one, and 3 its
        // write-ahead log.
        QCOMPARE(entries.at(1).localPath, freshDb);
        QCOMPARE(entries.at(3).localPath, usedDb + "-wal");

        const QString zipPath = _env->root() + QStringLiteral("/debug.zip");
        // Five entries were listed; one is missing on disk and two are generated while writing,
        // which makes six in the zip.
        QVERIFY(writeDebugArchive(zipPath, _folderMan.get()));
        // What is missing at writing time is left out; the folders saved themselves to the configuration.
        QCOMPARE(names(readZip(zipPath)),
            (QStringList{"vandra.cfg", usedName, usedName + "-wal", usedName + "-shm", "_client_parameters.txt",
                "_client_buildinfo.txt"}));
    }

    void archiveContents()
    {
        const QString config = writeConfig();
        const QString logs = _env->makeDir(QStringLiteral("logs"));
        _env->writeFile(QStringLiteral("logs/corvane.log"), "line 1\nline 2\n");
        Logger::instance()->setLogDir(logs);

        const QString zipPath = _env->root() + QStringLiteral("/out/debug.zip");
        // The target's directory has to exist beforehand: unwritableTargetIsRefused shows that
        // writing fails without it.
        QDir().mkpath(QFileInfo(zipPath).absolutePath());
        // A zip's times are local, to the even second.
        const QDateTime before = QDateTime::currentDateTime().addSecs(-2);
        QVERIFY(writeDebugArchive(zipPath, _folderMan.get()));
        // An entry made at 12:00:05 may be stored as 12:00:04, earlier than the start of the call.
        // Two seconds on either side absorb such rounding.
        const QDateTime after = QDateTime::currentDateTime().addSecs(2);

        const QList<ZipEntry> entries = readZip(zipPath);
        QCOMPARE(names(entries),
            (QStringList{"vandra.cfg", "logs/corvane.log", "_client_parameters.txt", "_client_buildinfo.txt"}));
        QCOMPARE(entries.at(0).contents, QByteArray("[General]\nlogDebug=true\n"));
        QCOMPARE(entries.at(1).contents, QByteArray("line 1\nline 2\n"));

        // The command line, program first, secrets masked, no line end.
        const QByteArray parameters = entries.at(2).contents;
        // Looked for literally, because the comparison with maskedArguments below would also hold
        // if masking changed nothing.
        QVERIFY2(!parameters.contains("hunter2") && !parameters.contains("s3cret"), parameters.constData());
        QVERIFY(parameters.startsWith(QCoreApplication::arguments().first().toUtf8() + ' '));
        QVERIFY(parameters.endsWith(" --logdebug"));
        QCOMPARE(parameters, Logger::maskedArguments(QCoreApplication::arguments()).join(QLatin1Char(' ')).toUtf8());

        const Theme *theme = Theme::instance();
        QCOMPARE(entries.at(3).contents, (theme->aboutInfo() + "\n\n" + theme->aboutDetails()).toUtf8());
        // Generated entries are regular files, readable by all and writable by the owner.
        QCOMPARE(entries.at(2).externalAttr >> 16, 0100644u);
        // Octal 0100644 is the regular file type, 0100000, plus the permissions 0644.
        QCOMPARE(entries.at(3).externalAttr >> 16, 0100644u);
        // They carry the time they were made.
        for (int i : {2, 3}) {
            const QDateTime made = entries.at(i).dateTime;
            QVERIFY2(made >= before && made <= after, qPrintable(made.toString(Qt::ISODate)));
        }
    }

    /// After setting up end-to-end encryption with debug logging on, neither the mnemonic nor the
    /// private key is anywhere in the archive.
    void noEncryptionSecrets()
    {
        writeConfig();
        const QString logs = _env->makeDir(QStringLiteral("logs"));
        // Set before the encryption setup starts, so that what the setup logs goes into a file
        // that the archive includes.
        Logger::instance()->setLogFile(logs + QStringLiteral("/run.log"));
        // Switched off again once the archive is written, since cleanup leaves this setting alone.
        Logger::instance()->setLogDebug(true);
        FakeE2eeServer server;
        QVERIFY(server.listen());
        // A low count keeps the derivation short. The setting belongs to the class, not to one
        // account, so it stays in force for the rest of the run.
        ClientSideEncryption::setKeyDerivationIterations(1000);
        AccountPtr account = AccountFactory::create();
        account->setId(QStringLiteral("0"));
        account->setUrl(server.url());
        account->setDavUser(server.user());
        account->setCredentials(new HttpCredentials(server.user(), QStringLiteral("secret")));
        account->setCapabilities({{QStringLiteral("end-to-end-encryption"),
            QVariantMap{{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), QStringLiteral("1.0")}}}});
        account->setE2eEncryptionKeysGenerationAllowed(true);
        QSignalSpy finished(account->e2e(), &ClientSideEncryption::initializationFinished);
        account->e2e()->initialize(nullptr, account.data());
        // Counts only a signal that arrives while it waits, up to a minute, so the setup has to
        // finish from the event loop and not inside initialize itself.
        QVERIFY(finished.wait(60000));
        QVERIFY(account->e2e()->isInitialized());
        const QString mnemonic = account->e2e()->getMnemonic();
        {
            QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
            // The group ends in the id given to the account above. This is how the account reaches
            // the archive, as it is never handed to the folder manager.
            settings.beginGroup(QStringLiteral("Accounts/0"));
            _accountManager.saveAccountHelper(account, settings);
            settings.endGroup();
            settings.sync();
        }

        const QString zipPath = _env->root() + QStringLiteral("/secrets.zip");
        QVERIFY(writeDebugArchive(zipPath, _folderMan.get()));
        Logger::instance()->setLogDebug(false);
        const QList<ZipEntry> entries = readZip(zipPath);
        // This check and the next prove that the log and the saved account really are in the
        // archive; without them, finding no secrets would mean nothing.
        QVERIFY(names(entries).contains(QStringLiteral("run.log")));
        QVERIFY(entries.first().contents.contains("url="));
        for (const auto &entry : entries) {
            QVERIFY2(!entry.contents.contains(mnemonic.toUtf8()), qPrintable(entry.name));
            QVERIFY2(!entry.contents.contains("PRIVATE KEY"), qPrintable(entry.name));
            // Catches a mnemonic written with other separators. Each of its words counts once per
            // entry however often it occurs, and also inside longer words, as "art" in "start". Up
            // to eleven hits are tolerated, since ordinary words turn up in logs by chance.
            int words = 0;
            for (const QString &word : mnemonic.split(QLatin1Char(' ')))
                words += entry.contents.contains(word.toUtf8()) ? 1 : 0;
            QVERIFY2(words < 12, qPrintable(entry.name));
        }
    }

    void unwritableTargetIsRefused()
    {
        const QString zipPath = _env->root() + QStringLiteral("/no/such/folder/debug.zip");
        QString title;
        QString text;
        // Has to be arranged before the call, which blocks in the message box until Ok is clicked.
        // A failed check in here leaves only the lambda, so the texts are copied out and compared
        // afterwards; they stay empty if no box appears.
        answerNextModal([&](QWidget *dialog) {
            auto *box = qobject_cast<QMessageBox *>(dialog);
            QVERIFY(box);
            title = box->windowTitle();
            text = box->text();
            QCOMPARE(box->icon(), QMessageBox::Critical);
            box->button(QMessageBox::Ok)->click();
        });
        QVERIFY(!writeDebugArchive(zipPath, _folderMan.get()));
        QCOMPARE(title, QStringLiteral("Failed to create debug archive"));
        QCOMPARE(text, QStringLiteral("Could not create debug archive in selected location!"));
        QVERIFY(!QFileInfo::exists(zipPath));
    }
};

// Started with no options, the application sees five arguments and QtTest one. QtTest would stop
// at options it does not know, such as --apppassword.
int main(int argc, char *argv[])
{
    // The application sees a command line with secrets; QtTest gets only its own arguments.
    static std::vector<char *> appArguments(argv, argv + argc);
    for (const char *argument : extraArguments)
        appArguments.push_back(const_cast<char *>(argument));
    // QApplication keeps a reference to the count and the pointer to the array, so both must
    // outlive it; being static, they do.
    static int appArgc = int(appArguments.size());
    QApplication app(appArgc, appArguments.data());
    TestDebugArchive test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_debugarchive.moc"
