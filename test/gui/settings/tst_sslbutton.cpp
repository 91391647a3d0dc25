/*
 * Checks the button that shows how a connection is secured: when it is visible, its tooltip, and
 * the menu it builds from an account's data and TLS session. Accounts are pinned to a chosen
 * state, so no cloud server is involved. initTestCase() makes a root, an intermediate and a leaf
 * certificate that later tests share; handshake() serves them over a local TLS connection to
 * obtain a real session. Tests hand an account state to the button, rebuild the menu through
 * openMenu() and read its entries as text.
 */
#include "settings/sslbutton.h"

#include "account/account.h"
#include "accounts/accountstate.h"
#include "pinnedaccountstate.h"
#include "services/accountfactory.h"
#include "testcertificates.h"
#include "utility.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QSslServer>
#include <QSslSocket>
#include <QTest>
#include <QWidgetAction>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

/// An account state that keeps the state the test gives it.
class FixedAccountState : public PinnedAccountState {
public:
    // Pins the state during construction, so it is already in place when a button first reads it.
    FixedAccountState(AccountPtr account, State state)
        : PinnedAccountState(std::move(account))
    {
        pin(state);
    }
};

// Reads one level: a certificate's submenu appears as its title, without its contents.
QStringList entryTexts(QMenu *menu)
{
    QStringList texts;
    const auto actions = menu->actions();
    for (QAction *action : actions)
        texts.append(action->text());
    return texts;
}

// Returns the text of the label embedded in a certificate's submenu. value(0) gives null for an
// empty menu, and each later step passes null on, so a missing label yields an empty string, not a
// crash. Checks that a text is absent would pass on that too, so they need a check that some text
// is present beside them.
QString detailsOf(QMenu *certificateMenu)
{
    auto *action = qobject_cast<QWidgetAction *>(certificateMenu->actions().value(0));
    auto *label = action ? qobject_cast<QLabel *>(action->defaultWidget()) : nullptr;
    return label ? label->text() : QString();
}

} // namespace

class TestSslButton : public QObject {
    Q_OBJECT

private:
    // Also supplies the server's private key in handshake(), so the leaf has to come from this
    // same maker.
    CertificateMaker _maker;
    QSslCertificate _root;
    QSslCertificate _intermediate;
    QSslCertificate _leaf;

    // Calls the update slot directly, which fills the menu without popping it up and blocking the
    // test. The menu returned belongs to the button.
    QMenu *openMenu(SslButton &button)
    {
        button.slotUpdateMenu();
        return button.menu();
    }

    /// Connects over real TLS to a loopback server that presents leaf, intermediate and root.
    bool handshake(QSslConfiguration *clientSide)
    {
        QSslServer server;
        QSslConfiguration serverConfig = QSslConfiguration::defaultConfiguration();
        // The server's own certificate comes first, then its issuers up to the root.
        serverConfig.setLocalCertificateChain({_leaf, _intermediate, _root});
        serverConfig.setPrivateKey(_maker.key());
        serverConfig.setPeerVerifyMode(QSslSocket::VerifyNone);
        server.setSslConfiguration(serverConfig);
        // Port 0 lets the system pick a free one, so the real port can be read only after
        // listen().
        if (!server.listen(QHostAddress::LocalHost, 0))
            return false;
        QSslSocket client;
        // The test root isn't among the system's trusted authorities, so normal verification would
        // end the handshake.
        client.setPeerVerifyMode(QSslSocket::VerifyNone);
        // Set up before connecting so that the signal can't be missed.
        QSignalSpy encrypted(&client, &QSslSocket::encrypted);
        client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.serverPort());
        // The wait runs the event loop, which serves both ends, as server and client live in the
        // same thread. After 10 seconds without encryption the result is false and clientSide
        // stays untouched.
        if (!encrypted.wait(10000))
            return false;
        *clientSide = client.sslConfiguration();
        return true;
    }

private slots:
    void initTestCase()
    {
        // Made without an issuer, which gives a self-signed certificate.
        _root = _maker.make({"Test Root CA", "Test Org", "Roots", "DE"});
        CertificateFields intermediate{"Test Intermediate", "Test Org", "Intermediates", "DE"};
        intermediate.serial = 2;
        _intermediate = _maker.make(intermediate, &_root);
        // Unit and country are left empty on purpose: chainOverRealTls() expects no rows for them.
        CertificateFields leaf{"127.0.0.1", "Test Org", {}, {}};
        leaf.serial = 3;
        // Two names, so that joining them into one details row is tested.
        leaf.subjectAltNames = "DNS:cloud.example.org,DNS:www.example.org";
        _leaf = _maker.make(leaf, &_intermediate);
        QVERIFY(!_root.isNull() && !_intermediate.isNull() && !_leaf.isNull());
    }

    void visibility_data()
    {
        QTest::addColumn<bool>("haveState");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<QString>("toolTipStart");

        // The state value 0 is a filler, as no account state is created for this row. Hidden rows
        // carry a null tooltip start, which any text begins with, so the tooltip isn't tested
        // there.
        QTest::newRow("no account state") << false << 0 << QString() << false << QString();
        QTest::newRow("signed out") << true << int(AccountState::SignedOut) << "https://cloud.example.org" << false
                                    << QString();
        QTest::newRow("network error") << true << int(AccountState::NetworkError) << "https://cloud.example.org"
                                       << false << QString();
        QTest::newRow("connected, https") << true << int(AccountState::Connected) << "https://cloud.example.org" << true
                                          << "This connection is encrypted using ";
        QTest::newRow("connected, http") << true << int(AccountState::Connected) << "http://cloud.example.org" << true
                                         << "This connection is NOT secure as it is not encrypted.\n";
        // QUrl lowercases the scheme when parsing, so this row must behave like plain "https".
        QTest::newRow("connected, upper-case scheme text")
            << true << int(AccountState::Connected) << "HTTPS://cloud.example.org" << true
            << "This connection is encrypted using ";
    }

    void visibility()
    {
        QFETCH(bool, haveState);
        QFETCH(int, state);
        QFETCH(QString, url);
        QFETCH(bool, visible);
        QFETCH(QString, toolTipStart);

        QWidget window;
        SslButton button(&window);
        // isVisible() is true only if the parent is visible too, so the window must be shown for
        // the comparison to say anything about the button.
        window.show();
        AccountPtr account = AccountFactory::create();
        account->setUrl(QUrl(url));
        // In the first row this holds null, so the button must accept a null state and stay
        // hidden.
        AccountStatePtr accountState(haveState ? new FixedAccountState(account, AccountState::State(state)) : nullptr);
        button.showAccountState(accountState.data());
        QCOMPARE(button.isVisible(), visible);
        QVERIFY(button.toolTip().startsWith(toolTipStart));
        QCOMPARE(button.popupMode(), QToolButton::InstantPopup);
        if (visible)
            QVERIFY(!button.icon().isNull());
    }

    void plainConnectionMenu()
    {
        AccountPtr account = AccountFactory::create();
        account->setUrl(QUrl(QStringLiteral("http://cloud.example.org")));
        account->setServerVersion(QStringLiteral("28.0.1"));
        // Set although the URL is plain http, to show that the HTTP/2 entry also appears without
        // encryption.
        account->setHttp2Supported(true);
        AccountStatePtr state(new FixedAccountState(account, AccountState::Connected));
        SslButton button;
        // Before any account state is given, the menu has to be empty.
        QVERIFY(entryTexts(openMenu(button)).isEmpty());
        button.showAccountState(state.data());
        QMenu *menu = openMenu(button);
        QCOMPARE(entryTexts(menu),
            QStringList({QStringLiteral("Server version: 28.0.1"), QStringLiteral("HTTP/2"),
                QStringLiteral("The connection is not secure")}));
        // The entries are information, not commands, so none may be clickable.
        for (QAction *action : menu->actions())
            QVERIFY(!action->isEnabled());
        QCOMPARE(button.toolTip(), QStringLiteral("This connection is NOT secure as it is not encrypted.\n"));
    }

    void emptyChainEndsAfterTheSession()
    {
        AccountPtr account = AccountFactory::create();
        account->setUrl(QUrl(QStringLiteral("https://cloud.example.org")));
        AccountStatePtr state(new FixedAccountState(account, AccountState::Connected));
        SslButton button;
        button.showAccountState(state.data());
        // Must be registered before the menu is built. It also makes the test fail if the warning
        // never comes.
        QTest::ignoreMessage(QtWarningMsg, "Empty certificate chain");
        const QStringList texts = entryTexts(openMenu(button));
        // No server version was set on this account, so the label stands without a value.
        QCOMPARE(texts.first(), QStringLiteral("Server version: "));
        QVERIFY(texts.contains(QStringLiteral("No support for SSL session tickets/identifiers")));
        // With no certificates to list, building stops before this heading.
        QVERIFY(!texts.contains(QStringLiteral("Certificate information:")));
    }

    void chainOverRealTls()
    {
        QSslConfiguration session;
        QVERIFY(handshake(&session));
        // The root is counted because the server sends it along with the other two.
        QCOMPARE(session.peerCertificateChain().size(), 3);

        AccountPtr account = AccountFactory::create();
        account->setUrl(QUrl(QStringLiteral("https://127.0.0.1")));
        account->setServerVersion(QStringLiteral("29.0.0"));
        account->setSslSessionInfo(session);
        // Marks the intermediate alone as accepted by hand, so the note must appear in its details
        // and not in the leaf's.
        account->setApprovedCerts({_intermediate});
        AccountStatePtr state(new FixedAccountState(account, AccountState::Connected));
        SslButton button;
        button.showAccountState(state.data());
        // Expected texts come from the negotiated cipher, since the choice depends on the TLS
        // library. With TLS_AES_256_GCM_SHA384, for example, the tooltip says "256 bit
        // TLS_AES_256_GCM_SHA384".
        const QSslCipher cipher = session.sessionCipher();
        QCOMPARE(button.toolTip(),
            QStringLiteral("This connection is encrypted using %1 bit %2.\n")
                .arg(cipher.usedBits())
                .arg(cipher.name()));

        QMenu *menu = openMenu(button);
        const QStringList texts = entryTexts(menu);
        QCOMPARE(texts.at(0), QStringLiteral("Server version: 29.0.0"));
        QCOMPARE(texts.at(1),
            QStringList({cipher.protocolString(), cipher.authenticationMethod(), cipher.keyExchangeMethod(),
                            cipher.encryptionMethod()})
                .join(QStringLiteral(", ")));
        // Root first, each step indented by two more spaces.
        QCOMPARE(texts.mid(texts.indexOf(QStringLiteral("Certificate information:")) + 1),
            QStringList({QStringLiteral("Test Root CA (self-signed)"), QStringLiteral("  Test Intermediate"),
                QStringLiteral("    127.0.0.1")}));

        const auto actions = menu->actions();
        // The leaf is the last entry and its issuer the one before. menu() is null for an entry
        // without a submenu, hence the check below.
        QMenu *leafMenu = actions.last()->menu();
        QMenu *intermediateMenu = actions.at(actions.size() - 2)->menu();
        QVERIFY(leafMenu && intermediateMenu);
        const QString leafDetails = detailsOf(leafMenu);
        // Taken from the certificate itself, so the expected order is the one Qt's map yields, not
        // the order written in initTestCase().
        const QStringList names = _leaf.subjectAlternativeNames().values();
        QCOMPARE(names.size(), 2);
        QVERIFY(leafDetails.contains(
            SslButton::detailsRow(QStringLiteral("Subject Alternative Names:"), names.join(QStringLiteral("<br/>")))));
        QVERIFY(leafDetails.contains(
            SslButton::detailsRow(QStringLiteral("Issuer:"), QStringLiteral("Test Intermediate"))));
        QVERIFY(leafDetails.contains(
            SslButton::detailsRow(QStringLiteral("Serial:"), QString::fromUtf8(_leaf.serialNumber()))));
        QVERIFY(!leafDetails.contains(QStringLiteral("Organizational Unit (OU):")));
        QVERIFY(!leafDetails.contains(QStringLiteral("Country:")));
        QVERIFY(!leafDetails.contains(QStringLiteral("manually approved")));
        QVERIFY(detailsOf(intermediateMenu)
                    .contains(QStringLiteral("<p><b>Note:</b> This certificate was manually approved</p>")));

        // Opening again rebuilds the same menu.
        QCOMPARE(entryTexts(openMenu(button)), texts);
    }

    // A title is two spaces per position, then the name, then "(self-signed)" where it applies.
    // Position 2 with "srv" gives four spaces and "srv".
    void certificateTitles_data()
    {
        QTest::addColumn<QByteArray>("cn");
        QTest::addColumn<QByteArray>("ou");
        QTest::addColumn<bool>("selfSigned");
        QTest::addColumn<bool>("inSystemStore");
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("title");

        // Both names are set, so this row also shows that the common name wins over the unit.
        QTest::newRow("self-signed") << QByteArray("srv") << QByteArray("ops") << true << false << 0
                                     << "srv (self-signed)";
        // Being in the system store drops the suffix even though the certificate is self-signed.
        QTest::newRow("self-signed in the system store")
            << QByteArray("srv") << QByteArray() << true << true << 1 << "  srv";
        QTest::newRow("issued") << QByteArray("srv") << QByteArray() << false << false << 2 << "    srv";
        QTest::newRow("unit when no common name") << QByteArray() << QByteArray("ops") << false << false << 0 << "ops";
        // Without a name, the indent for position 2 is what remains: four spaces.
        QTest::newRow("neither") << QByteArray() << QByteArray() << false << false << 2 << "    ";
    }

    void certificateTitles()
    {
        QFETCH(QByteArray, cn);
        QFETCH(QByteArray, ou);
        QFETCH(bool, selfSigned);
        QFETCH(bool, inSystemStore);
        QFETCH(int, position);
        QFETCH(QString, title);

        CertificateFields fields{cn, "Org", ou, "DE"};
        // Leaving out the issuer makes the certificate sign itself; otherwise the shared root
        // signs it.
        const QSslCertificate cert = selfSigned ? _maker.make(fields) : _maker.make(fields, &_root);
        QVERIFY(!cert.isNull());
        SslButton button;
        // The list of system certificates is passed in, so the outcome doesn't depend on what the
        // machine has installed.
        QMenu *menu = button.makeCertificateMenu(button.menu(), cert, {}, position,
            inSystemStore ? QList<QSslCertificate>{cert} : QList<QSslCertificate>{});
        QCOMPARE(menu->menuAction()->text(), title);
        // As a child of the button's menu, the submenu is destroyed along with it.
        QCOMPARE(menu->parent(), button.menu());
    }

    void detailsRowLeavesOutEmptyValues()
    {
        // An empty value yields no row at all, which is how the leaf's missing unit and country
        // vanish from its details.
        QCOMPARE(SslButton::detailsRow(QStringLiteral("Serial:"), QString()), QString());
        QCOMPARE(SslButton::detailsRow(QStringLiteral("Serial:"), QStringLiteral("01")),
            QStringLiteral("<tr><td style=\"vertical-align: top;\"><b>Serial:</b></td><td style=\"vertical-align: "
                           "bottom;\">01</td></tr>"));
    }
};

QTEST_MAIN(TestSslButton)
#include "tst_sslbutton.moc"
