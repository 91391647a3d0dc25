/*
 * Takes one entry through its life in the system keyring with QtKeychain: written, read back,
 * deleted, then looked up again and reported as not found.
 */
#include <qt6keychain/keychain.h>

#include <QSignalSpy>
#include <QTest>

// The secret service must be real and reachable: a broken keyring set-up fails here rather than
// quietly sending secrets elsewhere.
class TestKeychain : public QObject {
    Q_OBJECT

private:
    // Runs a job to its end and turns the asynchronous result into a return value.
    template <typename Job>
    static QKeychain::Error run(Job *job)
    {
        // The jobs live on the stack of the test and are read after they finish, so they must not
        // delete themselves.
        job->setAutoDelete(false);
        job->setInsecureFallback(false);
        QSignalSpy spy(job, &QKeychain::Job::finished);
        job->start();
        // Waits up to 20 seconds. A keyring that does not answer becomes an error that fails the
        // comparison in the caller.
        if (!spy.wait(20000))
            return QKeychain::OtherError;
        return job->error();
    }

private slots:
    void writeReadDelete()
    {
        const QString service = QStringLiteral("vandra-test");
        const QString key = QStringLiteral("user:https://example.invalid/:0");

        QKeychain::WritePasswordJob write(service);
        write.setKey(key);
        write.setTextData(QStringLiteral("s3cret"));
        QCOMPARE(run(&write), QKeychain::NoError);

        QKeychain::ReadPasswordJob read(service);
        read.setKey(key);
        QCOMPARE(run(&read), QKeychain::NoError);
        QCOMPARE(read.textData(), QStringLiteral("s3cret"));

        QKeychain::DeletePasswordJob remove(service);
        remove.setKey(key);
        QCOMPARE(run(&remove), QKeychain::NoError);

        QKeychain::ReadPasswordJob again(service);
        again.setKey(key);
        QCOMPARE(run(&again), QKeychain::EntryNotFound);
    }
};

QTEST_GUILESS_MAIN(TestKeychain)
#include "tst_keychain.moc"
