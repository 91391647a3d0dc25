/*
 * Tests how WebFlowCredentials are kept in the keychain and how they act on network requests. The
 * keychain tests store or omit entries, fetch through an account whose user name comes from its
 * settings, and wait for the fetched signal before looking at the result. The network tests attach
 * credentials to an account pointing at a fake server, send a request through that account, and
 * then inspect the headers the server recorded or the verdict on the reply. The keychain tests
 * share one account URL, so it is the user name and account id that keep their entries apart.
 */
#include "creds/webflowcredentials.h"

#include "account/account.h"
#include "creds/credentialsfactory.h"
#include "fakeserver.h"
#include "network/accessmanager.h"
#include "testaccount.h"
#include "testenv.h"
#include "testkeychain.h"

#include <QApplication>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace Kiv;
using Kiv::Test::makeAccount;
using Kiv::Test::readKeychain;
using Kiv::Test::writeKeychain;

namespace {

// The .invalid domain is reserved and never resolves, so the keychain tests cannot reach a real
// host. The URL serves as part of the keychain key.
const QUrl accountUrlC(QStringLiteral("https://cloud.example.invalid/sub"));

// Returns either the requested number of certificates or an empty list, so callers detect failure
// by comparing the size. If key is given, it ends up with the private key of the last certificate
// made; a count of 0 leaves it untouched.
QList<QSslCertificate> makeCertificates(int count, QSslKey *key = nullptr)
{
    QList<QSslCertificate> certificates;
    for (int i = 0; i < count; ++i) {
        QSslCertificate certificate;
        QSslKey certificateKey;
        // Certificates already made are dropped as well, so a caller never goes on with a partial
        // list.
        if (!Test::makeTestCertificate(&certificate, &certificateKey))
            return {};
        certificates.append(certificate);
        if (key)
            *key = certificateKey;
    }
    return certificates;
}

} // namespace

class TestWebFlowCredentials : public QObject {
    Q_OBJECT

private:
    Test::TestEnv _env;

private slots:
    void persistAndReadBack_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("withClientCertificate");
        QTest::addColumn<int>("caCount");
        QTest::addColumn<int>("caCountRead");

        QTest::newRow("password only") << "alice" << false << 0 << 0;
        QTest::newRow("client certificate, key and two CA certificates") << "bob" << true << 2 << 2;
        // Ten is the most that fits. Slots count from 0, so the tenth certificate takes slot 9 and
        // an eleventh would need slot 10, the number in the warning expected below.
        QTest::newRow("ten CA certificates") << "carol" << true << 10 << 10;
        QTest::newRow("eleven CA certificates: the eleventh is dropped") << "dave" << false << 11 << 10;
    }

    void persistAndReadBack()
    {
        QFETCH(QString, user);
        QFETCH(bool, withClientCertificate);
        QFETCH(int, caCount);
        QFETCH(int, caCountRead);

        QSslKey clientKey;
        QSslCertificate clientCertificate;
        if (withClientCertificate) {
            const auto certificates = makeCertificates(1, &clientKey);
            QVERIFY(!certificates.isEmpty());
            clientCertificate = certificates.first();
        }
        const QList<QSslCertificate> caCertificates = makeCertificates(caCount);
        // Catches a failed generation, which yields an empty list. For the row that asks for no
        // certificates, an empty list is the right answer.
        QCOMPARE(caCertificates.count(), caCount);

        const QString password = QStringLiteral("app-pw-") + user;
        auto account = makeAccount(accountUrlC);
        // The id goes into the keychain key, so the key computed below and the restored account
        // must both use the same "3".
        account->setId(QStringLiteral("3"));
        account->setCredentials(new WebFlowCredentials(user, password, clientCertificate, clientKey, caCertificates));
        // Has to be registered before persist(). An expected message that never appears fails the
        // test, so it is announced only for the row that goes over the limit.
        if (caCount > 10)
            QTest::ignoreMessage(QtWarningMsg,
                QRegularExpression(QStringLiteral("Maximum client CA cert count exceeded while writing slot 10")));
        account->credentials()->persist();

        // The password is written last: once it is there, so is everything else.
        const QString passwordKey = AbstractCredentials::keychainKey(accountUrlC.toString(), user, QStringLiteral("3"));
        // Writing to the keychain is asynchronous, so the entry is polled for up to ten seconds
        // instead of being read once.
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(passwordKey), password.toUtf8(), 10000);
        // One value seen two ways: credentialSetting() takes the bare name, while the settings map
        // holds it under the "webflow_" prefix.
        QCOMPARE(account->credentialSetting(QStringLiteral("user")).toString(), user);
        QCOMPARE(account->credentialSettings().value(QStringLiteral("webflow_user")).toString(), user);

        // A fresh account from the same settings reads it all back.
        auto restored = makeAccount(accountUrlC);
        restored->setId(QStringLiteral("3"));
        // The factory gets only the type name, so the user name, which is needed to build the
        // keychain key, has to come from the copied settings.
        restored->setCredentialSettings(account->credentialSettings());
        restored->setCredentials(CredentialsFactory::create(QStringLiteral("webflow")));
        auto *credentials = qobject_cast<WebFlowCredentials *>(restored->credentials());
        QVERIFY(credentials);
        // Nothing has been read from the keychain yet, so having a user name alone must not make
        // the credentials ready.
        QVERIFY(!credentials->ready());
        // Reading warns as soon as ten certificates are stored, while writing warns only about the
        // eleventh, hence >= here and > above. The row with eleven also has just ten stored by
        // now.
        if (caCount >= 10)
            QTest::ignoreMessage(QtWarningMsg,
                QRegularExpression(QStringLiteral("Maximum client CA cert count exceeded while reading")));
        QSignalSpy fetched(credentials, &AbstractCredentials::fetched);
        credentials->fetchFromKeychain();
        QVERIFY(fetched.wait(10000));

        QVERIFY(credentials->ready());
        QCOMPARE(credentials->user(), user);
        QCOMPARE(credentials->password(), password);
        QCOMPARE(credentials->clientCertificate(), clientCertificate);
        // Rows without a client certificate have a null key on both sides. The PEM text is
        // compared only when there is a real key.
        QCOMPARE(credentials->clientKey().isNull(), clientKey.isNull());
        if (!clientKey.isNull())
            QCOMPARE(credentials->clientKey().toPem(), clientKey.toPem());
        // mid(0, 10) of eleven certificates is the first ten, so this checks their order too, and
        // that it is the last one that was dropped.
        QCOMPARE(credentials->clientCaCertificates(), caCertificates.mid(0, caCountRead));
    }

    // An entry stored under a key without an account id must still be found, then be moved to the
    // key that includes the id.
    void legacyEntriesMigrated()
    {
        const QString user = QStringLiteral("erin");
        const QString legacyKey = AbstractCredentials::keychainKey(accountUrlC.toString(), user, QString());
        const QString currentKey = AbstractCredentials::keychainKey(accountUrlC.toString(), user, QStringLiteral("5"));
        QVERIFY(writeKeychain(legacyKey, QStringLiteral("old-app-pw")));
        // Makes sure that the current key is unused at the start, so the password read later can
        // only have come from the legacy entry. "<no entry>" is what the helper returns for a
        // missing entry.
        QCOMPARE(readKeychain(currentKey), QByteArrayLiteral("<no entry>"));

        auto account = makeAccount(accountUrlC);
        account->setId(QStringLiteral("5"));
        account->setCredentialSettings({{QStringLiteral("webflow_user"), user}});
        account->setCredentials(CredentialsFactory::create(QStringLiteral("webflow")));
        auto *credentials = account->credentials();
        QSignalSpy fetched(credentials, &AbstractCredentials::fetched);
        credentials->fetchFromKeychain();
        QVERIFY(fetched.wait(10000));
        // Looking under two keys must still be reported as a single fetch.
        QCOMPARE(fetched.count(), 1);
        QVERIFY(credentials->ready());
        QCOMPARE(credentials->password(), QStringLiteral("old-app-pw"));

        // Written back in the current form, the legacy entry gone.
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(currentKey), QByteArrayLiteral("old-app-pw"), 10000);
        // The migration may finish after fetched is emitted, so both entries are polled. The new
        // entry is awaited first, then the removal of the old one.
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(legacyKey), QByteArrayLiteral("<no entry>"), 10000);
    }

    // No entry is written for this user. The fetch must still emit fetched, so that a waiting
    // caller goes on, and ready() is what tells it that no password was found.
    void missingPasswordIsNotReady()
    {
        auto account = makeAccount(accountUrlC);
        account->setId(QStringLiteral("6"));
        account->setCredentialSettings({{QStringLiteral("webflow_user"), QStringLiteral("frank")}});
        account->setCredentials(CredentialsFactory::create(QStringLiteral("webflow")));
        auto *credentials = account->credentials();
        QSignalSpy fetched(credentials, &AbstractCredentials::fetched);
        credentials->fetchFromKeychain();
        QVERIFY(fetched.wait(10000));
        QCOMPARE(fetched.count(), 1);
        QVERIFY(!credentials->ready());
        QVERIFY(credentials->password().isEmpty());
    }

    void basicHeaderOnlyToOwnOrigin_data()
    {
        QTest::addColumn<bool>("toOwnServer");
        QTest::addColumn<bool>("markedNoCredentials");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("expectHeader");

        // The password has a colon and a non-ASCII letter. Basic authentication splits at the
        // first colon, so a later one belongs to the password, and "ü" gives different bytes in
        // UTF-8 and Latin-1, which the header comparison would reveal.
        QTest::newRow("own origin") << true << false << "pw:ü" << true;
        // An origin is scheme, host and port together, so a server that differs only in its port
        // counts as foreign and must not see the password.
        QTest::newRow("another port on the same host") << false << false << "pw:ü" << false;
        QTest::newRow("own origin, request marked to go without credentials") << true << true << "pw:ü" << false;
        // With no password the header is left out altogether, rather than sent with just the user
        // name and a colon.
        QTest::newRow("own origin, empty password") << true << false << QString() << false;
    }

    void basicHeaderOnlyToOwnOrigin()
    {
        QFETCH(bool, toOwnServer);
        QFETCH(bool, markedNoCredentials);
        QFETCH(QString, password);
        QFETCH(bool, expectHeader);

        Test::FakeServer own;
        QVERIFY(own.listen());
        Test::FakeServer other;
        QVERIFY(other.listen());
        // Both servers answer the same path with 200, so every row ends without a network error
        // and differs only in the headers received.
        own.route("GET", QStringLiteral("/remote.php/dav/x"), Test::Reply::text(200, "own"));
        other.route("GET", QStringLiteral("/remote.php/dav/x"), Test::Reply::text(200, "other"));

        auto account = makeAccount(own.url());
        account->setId(QStringLiteral("1"));
        account->setCredentials(new WebFlowCredentials(QStringLiteral("alice"), password));

        Test::FakeServer &target = toOwnServer ? own : other;
        QNetworkRequest request;
        if (markedNoCredentials)
            request.setAttribute(AbstractCredentials::DontAddCredentialsAttribute, true);
        QNetworkReply *reply = account->sendRawRequest("GET", target.url(QStringLiteral("/remote.php/dav/x")), request);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(10000));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        reply->deleteLater();

        const auto requests = target.requests("GET", QStringLiteral("/remote.php/dav/x"));
        QCOMPARE(requests.count(), 1);
        if (expectHeader) {
            // The expected value is the Base64 form of the UTF-8 bytes of "alice:pw:ü".
            QCOMPARE(requests.first().header("authorization"),
                "Basic " + (QStringLiteral("alice:") + password).toUtf8().toBase64());
        } else {
            QVERIFY(!requests.first().hasHeader("authorization"));
        }
    }

    // Only a 401 says that the credentials themselves were rejected. A 403 or a 500 can happen
    // with a correct password, so neither may cause the user to be asked again.
    void stillValid_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("valid");
        QTest::newRow("401 refuses the credentials") << 401 << false;
        QTest::newRow("403 keeps them") << 403 << true;
        QTest::newRow("500 keeps them") << 500 << true;
    }

    void stillValid()
    {
        QFETCH(int, status);
        QFETCH(bool, valid);

        Test::FakeServer server;
        QVERIFY(server.listen());
        server.route("GET", QStringLiteral("/x"), Test::Reply::text(status));
        auto account = makeAccount(server.url());
        account->setId(QStringLiteral("1"));
        account->setCredentials(new WebFlowCredentials(QStringLiteral("alice"), QStringLiteral("pw")));
        QNetworkReply *reply = account->sendRawRequest("GET", server.url(QStringLiteral("/x")));
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QVERIFY(finished.wait(10000));
        // The verdict is taken from the finished reply, before deleteLater() schedules it for
        // deletion.
        QCOMPARE(account->credentials()->stillValid(reply), valid);
        reply->deleteLater();
    }

    // A 401 to one of the engine's transfers is answered once with the credentials, as Qt's layer did: a
    // server that refused the token once (it refreshed it) takes it on the retry and the user stays signed
    // in; a server that refuses it again gets no third request and the credentials count as refused.
    void challengeOfATransferAnsweredOnce_data()
    {
        QTest::addColumn<int>("refusals");
        QTest::addColumn<bool>("valid");
        QTest::newRow("refused once, as the server refreshed the token") << 1 << true;
        // Any number above the requests actually sent would do; 100 simply means that no attempt
        // succeeds.
        QTest::newRow("refused every time") << 100 << false;
    }

    void challengeOfATransferAnsweredOnce()
    {
        QFETCH(int, refusals);
        QFETCH(bool, valid);
        Test::FakeServer server;
        QVERIFY(server.listen());
        const QString path = QStringLiteral("/remote.php/dav/files/alice/");
        int refused = 0;
        server.route("PROPFIND", path, [&](const Test::RecordedRequest &) {
            // With refusals at 1, the first request compares 0 < 1 and gets the 401, the second
            // compares 1 < 1 and gets the XML. With 100, both are refused.
            if (refused++ < refusals)
                return Test::Reply::text(401).header("WWW-Authenticate", "Basic realm=\"dav\"");
            return Test::Reply::xml("<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"/>");
        });
        auto account = makeAccount(server.url());
        account->setId(QStringLiteral("1"));
        account->setCredentials(new WebFlowCredentials(QStringLiteral("alice"), QStringLiteral("token")));

        QNetworkRequest request;
        // Marks the request as one of the engine's transfers. The class check on the reply below
        // confirms that it took that route, since the single retry tested here concerns those
        // transfers.
        request.setAttribute(AccessManager::EngineTransferAttribute, true);
        request.setRawHeader("Depth", "0");
        // The unique_ptr frees the reply even when a check returns early, and because it is
        // declared after the account, the reply is destroyed first.
        std::unique_ptr<QNetworkReply> reply(account->sendRawRequest("PROPFIND", server.url(path), request));
        QVERIFY(reply->inherits("Kiv::CurlReply"));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        QVERIFY(finished.wait(10000));
        // Two requests go out, but the caller sees one reply that finishes once; the first 401
        // must not surface as a separate result.
        QCOMPARE(finished.count(), 1);
        QCOMPARE(reply->error(), valid ? QNetworkReply::NoError : QNetworkReply::AuthenticationRequiredError);
        QCOMPARE(account->credentials()->stillValid(reply.get()), valid);
        const auto requests = server.requests("PROPFIND", path);
        // Two in both rows: the original and one retry. In the row that is always refused, this is
        // what rules out an endless loop.
        QCOMPARE(requests.size(), 2);
        // The first request must carry the header as well, so the credentials are sent up front
        // and not just in answer to the challenge.
        for (const auto &sent : requests)
            QCOMPARE(sent.header("authorization"), "Basic " + QByteArray("alice:token").toBase64());
    }
};

QTEST_MAIN(TestWebFlowCredentials)
#include "tst_webflowcredentials.moc"
