/*
 * Exercises the certificate error dialog directly and then through the handler that opens it.
 * Three certificates are generated once and shared by the tests, while the account is rebuilt
 * before each test so that approvals do not carry over. checkErrors sorts out errors of approved
 * certificates, fills the text browser with the rest and collects the new certificates; the trust
 * box then decides whether OK can be pressed. The handler tests queue a reaction to the modal
 * dialog first, because handleErrors returns only after the dialog has closed.
 */
#include "dialogs/sslerrordialog.h"

#include "account/account.h"
#include "dialogs/ssldialogerrorhandler.h"
#include "modalanswer.h"
#include "services/accountfactory.h"
#include "testcertificates.h"
#include "utility.h"

#include <QApplication>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

// Builds the expected fingerprint text from the hex digest in the form that
// Utility::formatFingerprint gives with its second argument true. The expected HTML fragments in
// certificateDetails_data embed the result as it stands.
QString sha(const QSslCertificate &cert, QCryptographicHash::Algorithm algorithm)
{
    return Utility::formatFingerprint(cert.digest(algorithm).toHex(), true);
}

} // namespace

class TestSslErrorDialog : public QObject {
    Q_OBJECT

private:
    CertificateMaker _maker;
    // Replaced in init(), so approvals set by one test or data row are gone in the next.
    AccountPtr _account;
    QSslCertificate _server; // full subject
    QSslCertificate _bare; // no organisation, unit or country
    QSslCertificate _old; // effective before 2016

    // Looks the widget up by object name. findChild returns null when the name does not match, so
    // renaming the widget breaks the callers at run time, not at compile time.
    static QTextBrowser *browser(SslErrorDialog &d) { return d.findChild<QTextBrowser *>(QStringLiteral("_tbErrors")); }

private slots:
    void initTestCase()
    {
        // The ampersand is there to test escaping: certificateDetails expects it as &amp; in the
        // HTML.
        _server = _maker.make({"cloud.example.org", "Example & Co", "IT", "DE"});
        _bare = _maker.make({"bare.example.org", {}, {}, {}});
        CertificateFields old{"old.example.org", "Old Org", "Ops", "FR"};
        // One second before 2016 in UTC, the last moment that still counts as old. This
        // certificate is the one expected to show a SHA1 fingerprint.
        old.notBefore = QDateTime(QDate(2015, 12, 31), QTime(23, 59, 59), Qt::UTC);
        old.serial = 3;
        _old = _maker.make(old);
        // When this check fails, Qt Test runs none of the test functions, so they can rely on
        // three usable certificates.
        QVERIFY(!_server.isNull() && !_bare.isNull() && !_old.isNull());
    }

    void init()
    {
        _account = AccountFactory::create();
        _account->setUrl(QUrl(QStringLiteral("https://cloud.example.org:8443/")));
    }

    void freshDialog()
    {
        SslErrorDialog d(_account);
        QCOMPARE(d.windowTitle(), QStringLiteral("Untrusted Certificate"));
        QCOMPARE(d.objectName(), QStringLiteral("Kiv__SslErrorDialog"));
        auto *buttons = d.findChild<QDialogButtonBox *>(QStringLiteral("_dialogButtonBox"));
        // OK starts disabled but is already the default button, so the Enter key has no effect
        // until the box is ticked.
        QVERIFY(!buttons->button(QDialogButtonBox::Ok)->isEnabled());
        QVERIFY(buttons->button(QDialogButtonBox::Ok)->isDefault());
        auto *trust = d.findChild<QCheckBox *>(QStringLiteral("_cbTrustConnect"));
        QCOMPARE(trust->text(), QStringLiteral("Trust this certificate anyway"));
        QVERIFY(trust->isEnabled());
        QVERIFY(!(d.windowFlags() & Qt::WindowContextHelpButtonHint));
    }

    void approvedCertificatesPassQuietly()
    {
        // With both certificates approved nothing is left to ask: checkErrors returns true, and
        // trustConnection is true as well although nobody ticked the box.
        _account->setApprovedCerts({_server, _old});
        SslErrorDialog d(_account);
        QVERIFY(d.checkErrors(
            {QSslError(QSslError::SelfSignedCertificate, _server), QSslError(QSslError::CertificateExpired, _old)}));
        QVERIFY(d.newCertificates().isEmpty());
        QVERIFY(d.trustConnection());
    }

    void errorsAreListedPerCertificate()
    {
        // Approving _old filters its error out. Of four errors three remain, two for _server and
        // one for _bare, so the new certificates are _server and _bare in order of first
        // appearance.
        _account->setApprovedCerts({_old});
        SslErrorDialog d(_account);
        const QList<QSslError> errors{QSslError(QSslError::SelfSignedCertificate, _server),
            QSslError(QSslError::HostNameMismatch, _server), QSslError(QSslError::CertificateExpired, _old),
            QSslError(QSslError::SelfSignedCertificate, _bare)};
        QVERIFY(!d.checkErrors(errors));
        QCOMPARE(d.newCertificates(), QList<QSslCertificate>({_server, _bare}));
        QVERIFY(!d.trustConnection());

        const QString text = browser(d)->toPlainText();
        QVERIFY(text.contains(QStringLiteral("Cannot connect securely to cloud.example.org:")));
        // The same certificate is shown once, with a paragraph per error.
        QCOMPARE(text.count(QStringLiteral("with Certificate cloud.example.org")), 1);
        QVERIFY(text.contains(errors.at(0).errorString()));
        QVERIFY(text.contains(errors.at(1).errorString()));
        QVERIFY(!text.contains(QStringLiteral("old.example.org")));
        QVERIFY(!text.contains(QStringLiteral("Additional errors:")));
        // The rendered document is counted, not the source HTML. Two listed certificates give two
        // rules here, while singleCertificateHasNoRule expects none for one.
        QCOMPARE(browser(d)->document()->toHtml().count(QStringLiteral("<hr")), 2);
    }

    void singleCertificateHasNoRule()
    {
        SslErrorDialog d(_account);
        QVERIFY(!d.checkErrors({QSslError(QSslError::SelfSignedCertificate, _server)}));
        QCOMPARE(browser(d)->document()->toHtml().count(QStringLiteral("<hr")), 0);
    }

    void errorsWithoutCertificate()
    {
        SslErrorDialog d(_account);
        // An error built without a certificate carries a null one. It must be listed under the
        // additional errors and must not add an entry to newCertificates, yet it still makes
        // checkErrors return false.
        const QSslError noCert(QSslError::UnspecifiedError);
        QVERIFY(!d.checkErrors({noCert}));
        QVERIFY(d.newCertificates().isEmpty());
        const QString text = browser(d)->toPlainText();
        QVERIFY(text.contains(QStringLiteral("Additional errors:")));
        QVERIFY(text.contains(noCert.errorString()));
        QVERIFY(!text.contains(QStringLiteral("with Certificate")));
    }

    void certificateDetails_data()
    {
        QTest::addColumn<QSslCertificate>("cert");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QStringList>("absent");

        // The fragments are compared as exact markup, so order, line breaks and closing tags count
        // too. The issuer block repeats the subject's values because the certificate names itself
        // as issuer.
        QTest::newRow("full subject")
            << _server
            << QStringList{"<div id=\"cert\"><h3>with Certificate cloud.example.org</h3>",
                   "<p>Organization: Example &amp; Co<br/>Unit: IT<br/>Country: DE</p>",
                   "Fingerprint (SHA-256): <tt>" + sha(_server, QCryptographicHash::Sha256) + "</tt><br/>",
                   "Fingerprint (SHA-512): <tt>" + sha(_server, QCryptographicHash::Sha512) + "</tt><br/><br/>",
                   "Effective Date: " + _server.effectiveDate().toString(Qt::TextDate) + "<br/>",
                   "Expiration Date: " + _server.expiryDate().toString(Qt::TextDate) + "</p></div>",
                   "<h3>Issuer: cloud.example.org</h3><div id=\"issuer\"><p>Organization: Example &amp; Co<br/>Unit: "
                   "IT<br/>Country: DE</p></div></div>"}
            << QStringList{"SHA1"};
        // Missing subject fields show an escaped "<not specified>", whereas the same missing
        // fields of the issuer stay blank.
        QTest::newRow("bare subject") << _bare
                                      << QStringList{"<p>Organization: &lt;not specified&gt;<br/>Unit: &lt;not "
                                                     "specified&gt;<br/>Country: &lt;not specified&gt;</p>",
                                             "<div id=\"issuer\"><p>Organization: <br/>Unit: <br/>Country: </p></div>"}
                                      << QStringList{"SHA1"};
        // The fragment runs from the opening paragraph tag into the SHA-256 label, which pins the
        // SHA1 line as the first fingerprint, directly before SHA-256.
        QTest::newRow("before 2016") << _old
                                     << QStringList{"<p>Fingerprint (SHA1): <tt>" + sha(_old, QCryptographicHash::Sha1)
                                            + "</tt><br/>Fingerprint (SHA-256): "}
                                     << QStringList();
    }

    void certificateDetails()
    {
        QFETCH(QSslCertificate, cert);
        QFETCH(QStringList, present);
        QFETCH(QStringList, absent);

        SslErrorDialog d(_account);
        // Takes the HTML straight from certificateHtml, since a round trip through the text
        // browser would rewrite the markup.
        const QString html = d.certificateHtml(cert);
        for (const QString &part : std::as_const(present))
            QVERIFY2(html.contains(part), qPrintable(part + QStringLiteral("\n in \n") + html));
        for (const QString &part : std::as_const(absent))
            QVERIFY2(!html.contains(part), qPrintable(part));
    }

    void okFollowsTheTrustBox()
    {
        SslErrorDialog d(_account);
        QVERIFY(!d.checkErrors({QSslError(QSslError::SelfSignedCertificate, _server)}));
        // Showing the dialog lays it out, so that the click position computed from the box height
        // below is valid.
        d.show();
        auto *trust = d.findChild<QCheckBox *>(QStringLiteral("_cbTrustConnect"));
        auto *ok = d.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok);
        // Clicks near the left edge, where the tick mark sits. A check box can be stretched wider
        // than its text, and a click in the middle of the widget could then miss the sensitive
        // area.
        QTest::mouseClick(trust, Qt::LeftButton, {}, QPoint(5, trust->height() / 2));
        QVERIFY(ok->isEnabled());
        QVERIFY(d.trustConnection());
        // The second click clears the box again, and both the button and trustConnection have to
        // follow it back.
        QTest::mouseClick(trust, Qt::LeftButton, {}, QPoint(5, trust->height() / 2));
        QVERIFY(!ok->isEnabled());
        QVERIFY(!d.trustConnection());
    }

    void handlerReturnsTheUsersChoice_data()
    {
        QTest::addColumn<bool>("trust");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("trusted") << true << true;
        QTest::newRow("cancelled") << false << false;
    }

    void handlerReturnsTheUsersChoice()
    {
        QFETCH(bool, trust);
        QFETCH(bool, accepted);

        _account->setApprovedCerts({_old});
        // The lambda runs while handleErrors is blocked in the dialog, so it must be queued first.
        // It captures trust by value, and a failing QCOMPARE inside it leaves only the lambda, not
        // the test function.
        answerNextModal([trust](QWidget *dialog) {
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Untrusted Certificate"));
            auto *buttons = dialog->findChild<QDialogButtonBox *>();
            if (trust) {
                auto *box = dialog->findChild<QCheckBox *>(QStringLiteral("_cbTrustConnect"));
                QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, box->height() / 2));
                // Works only after the box was ticked, because a disabled OK button ignores the
                // click.
                QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
            } else {
                QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
            }
        });
        SslDialogErrorHandler handler;
        // Prefilled with _old to show that acceptance replaces the list. The result is _server
        // alone: its two errors count once, and _old is left out because it is already approved.
        QList<QSslCertificate> certs{_old};
        const bool result = handler.handleErrors({QSslError(QSslError::SelfSignedCertificate, _server),
                                                     QSslError(QSslError::HostNameMismatch, _server),
                                                     QSslError(QSslError::CertificateExpired, _old)},
            QSslConfiguration(), &certs, _account);
        QCOMPARE(result, accepted);
        if (accepted)
            QCOMPARE(certs, QList<QSslCertificate>({_server}));
    }

    void handlerAcceptsAdditionalErrorsWithoutCertificates()
    {
        answerNextModal([](QWidget *dialog) {
            auto *box = dialog->findChild<QCheckBox *>(QStringLiteral("_cbTrustConnect"));
            QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, box->height() / 2));
            QTest::mouseClick(dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
        });
        SslDialogErrorHandler handler;
        // Prefilled as well: the user accepts, but no certificate came with the error, so the list
        // must end up empty.
        QList<QSslCertificate> certs{_old};
        QVERIFY(handler.handleErrors({QSslError(QSslError::UnspecifiedError)}, QSslConfiguration(), &certs, _account));
        QVERIFY(certs.isEmpty());
    }
};

QTEST_MAIN(TestSslErrorDialog)
#include "tst_sslerrordialog.moc"
