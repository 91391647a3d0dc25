#include "config/logger.h"

#include "config/logcategories.h"
#include "testenv.h"
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

using namespace Kiv;
using Kiv::Test::readFile;

namespace {

void setModified(const QString &path, const QDateTime &when)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.setFileTime(when, QFileDevice::FileModificationTime));
}

} // namespace

class TestLogger : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        _env = std::make_unique<Test::TestEnv>();
        _logDir = _env->makeDir(QStringLiteral("logs"));
    }
    void cleanup()
    {
        auto logger = Logger::instance();
        logger->setLogFile(QString());
        logger->setLogDir(QString());
        logger->setLogExpire(0);
        logger->setMaxLogFileSize(Logger::defaultMaxLogFileSize);
        _env.reset();
    }

    void logsIntoTheLogFolder()
    {
        auto logger = Logger::instance();
        QVERIFY(!logger->isLoggingToFile());
        logger->enterNextLogFile(QStringLiteral("corvane.log"), Logger::Log);
        QVERIFY(!logger->isLoggingToFile()); // no folder yet

        logger->setLogDir(_logDir);
        logger->enterNextLogFile(QStringLiteral("corvane.log"), Logger::Log);
        QVERIFY(logger->isLoggingToFile());
        qCInfo(lcLogger) << "first line";
        logger->setLogFile(QString());
        const QByteArray contents = readFile(_logDir + QStringLiteral("/corvane.log"));
        QVERIFY(contents.contains("first line"));
        QVERIFY(contents.contains("corvane.sync.logger"));
    }

    void rotation()
    {
        auto logger = Logger::instance();
        logger->setLogDir(_logDir);
        logger->enterNextLogFile(QStringLiteral("corvane.log"), Logger::Log);
        qCInfo(lcLogger) << "from the first run";
        logger->enterNextLogFile(QStringLiteral("corvane.log"), Logger::Log);
        qCInfo(lcLogger) << "from the second run";
        logger->setLogFile(QString());

        const QStringList rotated = QDir(_logDir).entryList({QStringLiteral("corvane_*.log")}, QDir::Files);
        QCOMPARE(rotated.size(), 1);
        QVERIFY(readFile(_logDir + QLatin1Char('/') + rotated.first()).contains("from the first run"));
        const QByteArray current = readFile(_logDir + QStringLiteral("/corvane.log"));
        QVERIFY(current.contains("from the second run"));
        QVERIFY(!current.contains("from the first run"));
    }

    // A long run never grows a file past the limit: the file is rotated as it is written, and no line is lost.
    void sizeLimit_data()
    {
        QTest::addColumn<bool>("inLogFolder");
        QTest::newRow("log folder") << true;
        QTest::newRow("named log file") << false;
    }

    void sizeLimit()
    {
        QFETCH(bool, inLogFolder);
        constexpr qint64 limit = 2000;
        auto logger = Logger::instance();
        logger->setMaxLogFileSize(limit);
        const QString current = _logDir + QStringLiteral("/corvane.log");
        if (inLogFolder) {
            logger->setLogDir(_logDir);
            logger->enterNextLogFile(QStringLiteral("corvane.log"), Logger::Log);
        } else {
            logger->setLogFile(current);
        }
        QVERIFY(logger->isLoggingToFile());
        for (int i = 0; i < 100; ++i)
            qCInfo(lcLogger) << "line" << i << QByteArray(40, 'x');
        logger->setLogFile(QString());

        const QString pattern = inLogFolder ? QStringLiteral("corvane_*.log") : QStringLiteral("corvane.log.1");
        const QStringList rotated = QDir(_logDir).entryList({pattern}, QDir::Files);
        QVERIFY(!rotated.isEmpty());
        QByteArray all;
        for (const QString &name : rotated + QStringList{QStringLiteral("corvane.log")}) {
            const QByteArray contents = readFile(_logDir + QLatin1Char('/') + name);
            // At most one line past the limit: the line that reached it.
            QVERIFY2(contents.size() < limit + 200, qPrintable(name));
            all += contents;
        }
        QVERIFY(all.contains("line 99 "));
        if (inLogFolder) {
            for (int i = 0; i < 100; ++i)
                QVERIFY(all.contains("line " + QByteArray::number(i) + ' '));
        }
    }

    void expiry()
    {
        const QDateTime now = QDateTime::currentDateTime();
        const QString old = _env->writeFile(QStringLiteral("logs/corvane_20200101_000000.log"), "old");
        const QString recent = _env->writeFile(QStringLiteral("logs/corvane_20990101_000000.log"), "recent");
        const QString unrelated = _env->writeFile(QStringLiteral("logs/notes.txt"), "keep");
        setModified(old, now.addSecs(-25 * 3600));
        setModified(recent, now.addSecs(-23 * 3600));
        setModified(unrelated, now.addSecs(-100 * 3600));

        auto logger = Logger::instance();
        logger->setLogDir(_logDir);
        logger->setLogExpire(24);
        logger->enterNextLogFile(QStringLiteral("corvane.log"), Logger::Log);
        logger->setLogFile(QString());

        QVERIFY(!QFile::exists(old));
        QVERIFY(QFile::exists(recent));
        QVERIFY(QFile::exists(unrelated));
    }

    void noExpiryWhenZero()
    {
        const QString old = _env->writeFile(QStringLiteral("logs/corvane_20200101_000000.log"), "old");
        setModified(old, QDateTime::currentDateTime().addDays(-300));
        auto logger = Logger::instance();
        logger->setLogDir(_logDir);
        logger->setLogExpire(0);
        logger->enterNextLogFile(QStringLiteral("corvane.log"), Logger::Log);
        logger->setLogFile(QString());
        QVERIFY(QFile::exists(old));
    }

    void maskedArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("expected");
        const QString mask = Logger::secretMask();
        QTest::newRow("app password value") << QStringList{"vandra", "--userid", "u", "--apppassword", "s3cret",
            "--background"} << QStringList{"vandra", "--userid", "u", "--apppassword", mask, "--background"};
        QTest::newRow("edit-locally url")
            << QStringList{"vandra", "cv://open/u@host/a.txt?token=abc"} << QStringList{"vandra", mask};
        QTest::newRow("password as last entry")
            << QStringList{"vandra", "--apppassword"} << QStringList{"vandra", "--apppassword"};
        QTest::newRow("password written with =")
            << QStringList{"vandra", "--apppassword=s3cret"} << QStringList{"vandra", "--apppassword=" + mask};
        QTest::newRow("nothing secret") << QStringList{"vandra", "--logdebug", "--logdir", "/tmp/x"}
                                        << QStringList{"vandra", "--logdebug", "--logdir", "/tmp/x"};
    }
    void maskedArguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, expected);
        QCOMPARE(Logger::maskedArguments(arguments), expected);
    }

    void commandLineSecretsNeverReachTheLogFile()
    {
        auto logger = Logger::instance();
        const QString file = _logDir + QStringLiteral("/explicit.log");
        logger->setLogFile(file);
        logger->logArguments({QStringLiteral("vandra"), QStringLiteral("--apppassword"),
            QStringLiteral("Pa55-word-xyz"), QStringLiteral("cv://open/u@host/a.txt?token=TOKEN1234567890")});
        logger->setLogFile(QString());
        const QByteArray contents = readFile(file);
        QVERIFY(contents.contains("Arguments:"));
        QVERIFY(contents.contains("--apppassword"));
        QVERIFY(!contents.contains("Pa55-word-xyz"));
        QVERIFY(!contents.contains("TOKEN1234567890"));
    }

    void permanentDeleteLog()
    {
        auto logger = Logger::instance();
        logger->setLogDir(_logDir);
        logger->enterNextLogFile(QStringLiteral("corvane.log"), Logger::Log);
        logger->enterNextLogFile(QStringLiteral("permanent_delete.log"), Logger::DeleteLog);
        logger->logPermanentDeletion(QStringLiteral("Documents/gone.txt"));
        qCInfo(lcLogger) << "ordinary line";
        logger->setLogFile(QString());
        const QByteArray deletions = readFile(_logDir + QStringLiteral("/permanent_delete.log"));
        QVERIFY(deletions.contains("Documents/gone.txt"));
        QVERIFY(!deletions.contains("ordinary line"));
    }

    void postGuiLog()
    {
        QSignalSpy spy(Logger::instance(), &Logger::guiLog);
        Logger::instance()->postGuiLog(QStringLiteral("Title"), QStringLiteral("Text"));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("Title"));
        QCOMPARE(spy.at(0).at(1).toString(), QStringLiteral("Text"));
    }

    void debugSwitch()
    {
        auto logger = Logger::instance();
        QVERIFY(!lcLogger().isDebugEnabled());
        logger->setLogDebug(true);
        QVERIFY(lcLogger().isDebugEnabled());
        logger->setLogDebug(false);
        QVERIFY(!lcLogger().isDebugEnabled());
    }

    // Without a log file the standard error stream gets warnings and worse: info lines are not even
    // made. A log file, or debug logging asked for, gets them all again.
    void onlyWarningsWithoutALogFile()
    {
        auto logger = Logger::instance();
        const QLoggingCategory later("corvane.sync.test.later");
        for (const QLoggingCategory *category : {&lcLogger(), &later}) {
            QVERIFY(!category->isInfoEnabled());
            QVERIFY(!category->isDebugEnabled());
            QVERIFY(category->isWarningEnabled());
        }
        // What the program itself says to its user still reaches the standard error stream.
        const QLoggingCategory program("corvane.gui.test.program");
        QVERIFY(program.isInfoEnabled());
        QTest::ignoreMessage(QtWarningMsg, "still reported");
        qCWarning(lcLogger) << "still reported";

        const QString path = _logDir + QStringLiteral("/named.log");
        logger->setLogFile(path);
        QVERIFY(lcLogger().isInfoEnabled());
        QVERIFY(later.isInfoEnabled());
        QVERIFY(!lcLogger().isDebugEnabled());
        qCInfo(lcLogger) << "an info line";
        logger->setLogFile(QString());
        QVERIFY(readFile(path).contains("an info line"));
        QVERIFY(!lcLogger().isInfoEnabled());

        logger->setLogDebug(true);
        QVERIFY(lcLogger().isInfoEnabled());
        QVERIFY(lcLogger().isDebugEnabled());
        logger->setLogDebug(false);
        QVERIFY(!lcLogger().isInfoEnabled());
    }

    void temporaryFolderLogDir()
    {
        auto logger = Logger::instance();
        QVERIFY(logger->temporaryFolderLogDirPath().contains(QStringLiteral("vandra-logdir")));
        logger->setupTemporaryFolderLogDir();
        QCOMPARE(logger->logDir(), logger->temporaryFolderLogDirPath());
        QCOMPARE(QFile::permissions(logger->logDir()) & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
            QFileDevice::Permissions());
        logger->enterNextLogFile(QStringLiteral("corvane.log"), Logger::Log);
        QVERIFY(logger->isLoggingToFile());
        logger->disableTemporaryFolderLogDir();
        QVERIFY(!logger->isLoggingToFile());
        QVERIFY(logger->logDir().isEmpty());
        QDir(logger->temporaryFolderLogDirPath()).removeRecursively();
    }

private:
    std::unique_ptr<Test::TestEnv> _env;
    QString _logDir;
};

QTEST_GUILESS_MAIN(TestLogger)
#include "tst_logger.moc"
