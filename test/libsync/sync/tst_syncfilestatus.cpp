/*
 * Checks the words SyncFileStatus hands to the socket API. Each data row pairs a tag and a shared
 * flag with the expected word, and one test body builds the status and compares. A separate test
 * covers the default value and equality.
 */
#include "engine/syncfilestatus.h"

#include <QTest>

using namespace Kiv;

class TestSyncFileStatus : public QObject {
    Q_OBJECT

private slots:
    void socketApiWords_data()
    {
        QTest::addColumn<int>("tag");
        QTest::addColumn<bool>("shared");
        QTest::addColumn<QString>("word");

        QTest::newRow("none") << int(SyncFileStatus::StatusNone) << false << "NOP";
        // The shared flag adds "+SWM" to a word, as in "OK" and "OK+SWM", but a status of none has
        // to stay plain "NOP" even when shared.
        QTest::newRow("none shared stays NOP") << int(SyncFileStatus::StatusNone) << true << "NOP";
        QTest::newRow("sync") << int(SyncFileStatus::StatusSync) << false << "SYNC";
        QTest::newRow("warning") << int(SyncFileStatus::StatusWarning) << false << "WARNING";
        QTest::newRow("up to date") << int(SyncFileStatus::StatusUpToDate) << false << "OK";
        QTest::newRow("up to date shared") << int(SyncFileStatus::StatusUpToDate) << true << "OK+SWM";
        QTest::newRow("error") << int(SyncFileStatus::StatusError) << false << "ERROR";
        QTest::newRow("error shared") << int(SyncFileStatus::StatusError) << true << "ERROR+SWM";
        QTest::newRow("excluded") << int(SyncFileStatus::StatusExcluded) << false << "IGNORE";
        QTest::newRow("new") << int(SyncFileStatus::StatusNew) << false << "NEW";
        QTest::newRow("sync shared") << int(SyncFileStatus::StatusSync) << true << "SYNC+SWM";
    }

    void socketApiWords()
    {
        QFETCH(int, tag);
        QFETCH(bool, shared);
        QFETCH(QString, word);

        // The column carries the tag as an int, so a row must hold the value of a real enumerator
        // for this cast to make sense.
        SyncFileStatus status(static_cast<SyncFileStatus::SyncFileStatusTag>(tag));
        status.setShared(shared);
        QCOMPARE(status.toSocketAPIString(), word);
    }

    void defaultIsNop()
    {
        QCOMPARE(SyncFileStatus().toSocketAPIString(), QStringLiteral("NOP"));
        QVERIFY(SyncFileStatus() == SyncFileStatus(SyncFileStatus::StatusNone));
        SyncFileStatus shared(SyncFileStatus::StatusUpToDate);
        shared.setShared(true);
        // Same tag on both sides, so only the shared flag can make them differ; equality must
        // therefore take it into account.
        QVERIFY(shared != SyncFileStatus(SyncFileStatus::StatusUpToDate));
    }
};

QTEST_GUILESS_MAIN(TestSyncFileStatus)
#include "tst_syncfilestatus.moc"
