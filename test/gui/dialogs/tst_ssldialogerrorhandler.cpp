/*
 * Checks which certificate errors the handler accepts without asking and which it refuses. Each
 * data row fixes the approval and the HSTS state on a fresh account, then one call to handleErrors
 * yields both the verdict and the rewritten certificate list. Only the row with neither approval
 * nor an HSTS host expects a dialog, so its answer is queued before the call.
 */
#include "dialogs/ssldialogerrorhandler.h"

#include "account/account.h"
#include "fakeserver.h"
#include "modalanswer.h"
#include "services/accountfactory.h"

#include <QApplication>
#include <QHstsPolicy>
#include <QNetworkAccessManager>
#include <QTest>

using namespace Kiv;

class TestSslDialogErrorHandler : public QObject {
    Q_OBJECT

private slots:
    void handleErrors_data()
    {
        QTest::addColumn<QString>("hstsHost");
        QTest::addColumn<int>("hstsDays"); // expiry from now
        QTest::addColumn<bool>("approved");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("approved, no HSTS") << QString() << 0 << true << true;
        // An unexpired policy for the account's own host outweighs the approval, so the result is
        // false although the certificate is approved.
        QTest::newRow("approved, HSTS active") << "cloud.example.org" << 10 << true << false;
        QTest::newRow("approved, HSTS expired") << "cloud.example.org" << -10 << true << true;
        QTest::newRow("approved, HSTS for another host") << "other.invalid" << 10 << true << true;
        QTest::newRow("not approved, the user cancels") << QString() << 0 << false << false;
    }

    void handleErrors()
    {
        QFETCH(QString, hstsHost);
        QFETCH(int, hstsDays);
        QFETCH(bool, approved);
        QFETCH(bool, accepted);

        QSslCertificate cert;
        QSslKey key;
        QVERIFY(Test::makeTestCertificate(&cert, &key));
        auto account = AccountFactory::create();
        account->setUrl(QUrl(QStringLiteral("https://cloud.example.org:8443/")));
        if (approved)
            account->setApprovedCerts({cert});
        if (!hstsHost.isEmpty()) {
            auto *manager = account->networkAccessManager();
            manager->setStrictTransportSecurityEnabled(true);
            // The expiry is relative to now, so -10 gives a policy that lapsed ten days ago and
            // must no longer count.
            manager->addStrictTransportSecurityHosts(
                {QHstsPolicy(QDateTime::currentDateTimeUtc().addDays(hstsDays), {}, hstsHost)});
        }

        // Has to be queued before handleErrors, which blocks while its dialog is open.
        if (!approved && hstsHost.isEmpty())
            Test::clickInNextModal(QDialogButtonBox::Cancel);
        SslDialogErrorHandler handler;
        // Starts with the certificate in it, so an empty list afterwards proves that the handler
        // replaced the content.
        QList<QSslCertificate> certs{cert};
        const QList<QSslError> errors{QSslError(QSslError::SelfSignedCertificate, cert)};
        QCOMPARE(handler.handleErrors(errors, QSslConfiguration(), &certs, account), accepted);
        if (accepted)
            QVERIFY(certs.isEmpty());
    }

    void handleErrors_missingArguments()
    {
        SslDialogErrorHandler handler;
        auto account = AccountFactory::create();
        QList<QSslCertificate> certs;
        // No modal answer is queued here, so both calls must return false without opening a
        // dialog.
        QVERIFY(!handler.handleErrors({}, QSslConfiguration(), nullptr, account));
        QVERIFY(!handler.handleErrors({}, QSslConfiguration(), &certs, AccountPtr()));
    }
};

QTEST_MAIN(TestSslDialogErrorHandler)
#include "tst_ssldialogerrorhandler.moc"
