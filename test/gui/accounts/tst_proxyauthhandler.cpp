/*
 * Sends real requests through loopback proxies that demand a login and checks where
 * ProxyAuthHandler gets the credentials: the keychain, a dialog, another delegate or its own
 * memory. A test sets the application proxy or the account's own, connects an account to the
 * handler and compares the reply's error with the number of dialogs answered. Dialog answers have
 * to be armed before the request is sent, because they run while the test waits for the reply. The
 * handler is shared by all the tests, and what it stores is keyed by the proxy's host and port.
 */
#include "accounts/proxyauthhandler.h"

#include "account/account.h"
#include "accounts/proxyauthdialog.h"
#include "accounts/proxyauthuidelegate.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "dialogs/accountdialogs.h"
#include "fakeserver.h"
#include "modalanswer.h"
#include "network/accessmanager.h"
#include "network/curlreply.h"
#include "services/accountfactory.h"
#include "squidproxy.h"
#include "testenv.h"
#include "testkeychain.h"

#include <QApplication>
#include <QAuthenticator>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <memory>

using namespace Kiv;

namespace {

const QByteArray proxyUserC = "puser";

/// A loopback HTTP proxy that wants "Proxy-Authorization: Basic" with proxyUserC and the password.
void scriptProxy(Test::FakeServer &proxy, const QString &password)
{
    // Basic credentials are the base64 of user and password joined by a colon, so for "kc-pw" the
    // encoded text is "puser:kc-pw".
    const QByteArray expected = "Basic " + (proxyUserC + ':' + password.toUtf8()).toBase64();
    // Matches whatever method and path the client sends. The proxy answers by itself and forwards
    // nothing, so the .invalid host in the URLs never has to resolve. The expected header is
    // captured by value because the route is used after this function has returned.
    proxy.route("*", QRegularExpression(QStringLiteral(".*")), [expected](const Test::RecordedRequest &request) {
        if (request.header("proxy-authorization") == expected)
            return Test::Reply::text(200, "through");
        // The challenge names the scheme; without it the client would not know to answer with
        // Basic.
        return Test::Reply::text(407).header("Proxy-Authenticate", "Basic realm=\"proxy\"");
    });
}

QString proxyKey(const Test::FakeServer &proxy)
{
    return QStringLiteral("127.0.0.1:%1").arg(proxy.port());
}

} // namespace

class TestProxyAuthHandler : public QObject {
    Q_OBJECT

private:
    // Declared before _dialogs, so it is constructed first and destroyed last.
    Test::TestEnv _env;
    // Asks as the program does.
    AccountDialogs _dialogs;
    // Raised by the armed answers, not by the dialog itself: a dialog that nobody answers is not
    // counted. init() sets it back to 0 for each test.
    int _dialogsShown = 0;

    // Looks for a dialog still on screen. Hidden ones are passed over, since a closed dialog may
    // remain among the top-level widgets.
    static bool proxyDialogOpen()
    {
        const auto windows = QApplication::topLevelWidgets();
        return std::any_of(windows.cbegin(), windows.cend(),
            [](QWidget *window) { return qobject_cast<ProxyAuthDialog *>(window) && window->isVisible(); });
    }

    /// A request of a new account through the application proxy; returns its error.
    QNetworkReply::NetworkError requestThroughProxy()
    {
        // A new account for each call, so a second call that succeeds without a dialog got its
        // login from the handler and not from the first account.
        auto account = AccountFactory::create();
        account->setUrl(QUrl(QStringLiteral("http://cloud.example.invalid/")));
        ProxyAuthHandler::instance()->connectAccount(account.data());
        QNetworkReply *reply = account->sendRawRequest("GET",
            QUrl(QStringLiteral("http://cloud.example.invalid/status")));
        // The event loop has not run since the request was sent, so the signal cannot be missed.
        // Armed dialog answers run inside the wait below.
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!finished.wait(20000))
            return QNetworkReply::TimeoutError;
        const auto error = reply->error();
        delete reply;
        return error;
    }

    // Arms one answer and returns, so it is called before the request that brings up the dialog.
    // With accept false it presses Cancel, and the texts do not matter.
    void answerDialog(bool accept, const QString &user, const QString &password)
    {
        Test::answerNextModal(
            [this, accept, user, password](QWidget *widget) {
                auto *dialog = qobject_cast<ProxyAuthDialog *>(widget);
                // Another modal widget is left alone and not counted, which makes the test's check
                // of _dialogsShown fail.
                if (!dialog)
                    return;
                ++_dialogsShown;
                dialog->findChild<QLineEdit *>(QStringLiteral("usernameEdit"))->setText(user);
                dialog->findChild<QLineEdit *>(QStringLiteral("passwordEdit"))->setText(password);
                auto *buttons = dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
                buttons->button(accept ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
            },
            10000);
    }

    /// A GET of account's through its manager; returns its error.
    static QNetworkReply::NetworkError request(const AccountPtr &account, const QUrl &url)
    {
        // Unlike requestThroughProxy(), this keeps using the caller's account, so repeated calls
        // show what one account does over several requests. The pointer also frees the reply on a
        // timeout.
        std::unique_ptr<QNetworkReply> reply(account->sendRawRequest("GET", url));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        if (!finished.wait(20000))
            return QNetworkReply::TimeoutError;
        return reply->error();
    }

    /// Answers the next proxy dialogs with these passwords in turn, noting whether each said the last
    /// ones were refused.
    void answerDialogs(const QString &user, QStringList passwords, QList<bool> *saidRefused)
    {
        // Ends the chain: with no passwords left, no further dialog is answered.
        if (passwords.isEmpty())
            return;
        // mutable, because takeFirst() below shortens the lambda's own copy of the list.
        // saidRefused points into the calling test and has to outlive the last answer.
        Test::answerNextModal(
            [this, user, passwords, saidRefused](QWidget *widget) mutable {
                auto *dialog = qobject_cast<ProxyAuthDialog *>(widget);
                if (!dialog)
                    return;
                ++_dialogsShown;
                // Read before the click, while the dialog is still open; a label in a closed
                // dialog would report itself as not visible.
                saidRefused->append(dialog->findChild<QLabel *>(QStringLiteral("refusedLabel"))->isVisible());
                // On failure this returns from the lambda only: the test is marked as failed and
                // the dialog gets no answer.
                QVERIFY(dialog->findChild<QLineEdit *>(QStringLiteral("passwordEdit"))->text().isEmpty());
                dialog->findChild<QLineEdit *>(QStringLiteral("usernameEdit"))->setText(user);
                dialog->findChild<QLineEdit *>(QStringLiteral("passwordEdit"))->setText(passwords.takeFirst());
                dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"))
                    ->button(QDialogButtonBox::Ok)
                    ->click();
                // Arms the next dialog with what is left. Given {"wrong", "right"}, the first
                // answer passes on {"right"}, the second passes on an empty list, and the chain
                // stops.
                answerDialogs(user, passwords, saidRefused);
            },
            10000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_env.isValid());
        ProxyAuthHandler::instance()->setUiDelegate(&_dialogs);
    }

    // The handler holds a pointer to a member of this object, so it is cleared before the object
    // goes away.
    void cleanupTestCase() { ProxyAuthHandler::instance()->setUiDelegate(nullptr); }

    void init() { _dialogsShown = 0; }

    // The application proxy is global to the process. Resetting it here also covers a test that
    // returned early, so the next one does not start behind a dead proxy.
    void cleanup() { QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy)); }

    void answeredFromKeychain()
    {
        Test::FakeServer proxy;
        QVERIFY(proxy.listen());
        scriptProxy(proxy, QStringLiteral("kc-pw"));
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port()));

        {
            // The inner block matters: QSettings writes its changes when it is destroyed, so the
            // file is complete before the handler looks up the user name.
            QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
            settings.setValue(QStringLiteral("Proxy/Credentials/%1/username").arg(proxyKey(proxy)),
                QString::fromLatin1(proxyUserC));
        }
        // The other half of the login. The user name lies in the settings and the password in the
        // keychain, both under the same proxy key.
        QVERIFY(Test::writeKeychain(proxyKey(proxy) + QStringLiteral("/password"), QStringLiteral("kc-pw")));

        QCOMPARE(requestThroughProxy(), QNetworkReply::NoError);
        QCOMPARE(_dialogsShown, 0);
        // No answer is armed in this test, so the counter alone would miss a dialog; one left open
        // is found here.
        QVERIFY(!proxyDialogOpen());
    }

    void askedByDialogAndStoredInKeychain()
    {
        Test::FakeServer proxy;
        QVERIFY(proxy.listen());
        scriptProxy(proxy, QStringLiteral("dialog-pw"));
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port()));

        answerDialog(true, QString::fromLatin1(proxyUserC), QStringLiteral("dialog-pw"));
        QCOMPARE(requestThroughProxy(), QNetworkReply::NoError);
        QCOMPARE(_dialogsShown, 1);

        // The user name in the settings file, the password only in the keychain.
        QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("Proxy/Credentials/%1/username").arg(proxyKey(proxy))).toString(),
            QString::fromLatin1(proxyUserC));
        QFile file(ConfigFile().configFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Searches the raw file, so the password would be found under whatever key it was written.
        QVERIFY(!file.readAll().contains("dialog-pw"));
        QCOMPARE(Test::readKeychain(proxyKey(proxy) + QStringLiteral("/password")), QByteArrayLiteral("dialog-pw"));

        // A second manager behind the same proxy is answered from memory.
        QCOMPARE(requestThroughProxy(), QNetworkReply::NoError);
        QCOMPARE(_dialogsShown, 1);
    }

    // Any delegate can answer, even at once; without one nobody is asked and the proxy is not blocked.
    void answeredThroughTheDelegate()
    {
        // Calls answer before askProxyCredentials() returns, so the handler's callback runs inside
        // its own call to the delegate. A dialog answers only later.
        struct Answering : ProxyAuthUiDelegate {
            void askProxyCredentials(const QString &address, bool,
                std::function<void(std::optional<Credentials>)> answer) override
            {
                asked.append(address);
                answer(Credentials{QString::fromLatin1(proxyUserC), QStringLiteral("at-once")});
            }
            QStringList asked;
        } answering;
        Test::FakeServer proxy;
        QVERIFY(proxy.listen());
        scriptProxy(proxy, QStringLiteral("at-once"));
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port()));
        // A failed QCOMPARE returns early, so the delegate is put back by a guard. Being declared
        // after answering, the guard runs before answering is destroyed and the handler is not
        // left with a dangling pointer.
        const auto restore = qScopeGuard([this] { ProxyAuthHandler::instance()->setUiDelegate(&_dialogs); });

        ProxyAuthHandler::instance()->setUiDelegate(nullptr);
        QCOMPARE(requestThroughProxy(), QNetworkReply::ProxyAuthenticationRequiredError);
        ProxyAuthHandler::instance()->setUiDelegate(&answering);
        QCOMPARE(requestThroughProxy(), QNetworkReply::NoError);
        // One entry for two requests: the first ran without a delegate, and the second asked once.
        QCOMPARE(answering.asked, QStringList{proxyKey(proxy)});
        QCOMPARE(_dialogsShown, 0);
    }

    // The engine's transfers (on the transfer thread) ask the same way: the dialog is shown once, for the
    // first listing, and the program's other requests and later listings pass with what the user typed.
    void engineTransfersAskTheSameWay()
    {
        Test::FakeServer proxy;
        QVERIFY(proxy.listen());
        scriptProxy(proxy, QStringLiteral("listing-pw"));
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port()));
        answerDialog(true, QString::fromLatin1(proxyUserC), QStringLiteral("listing-pw"));
        auto account = AccountFactory::create();
        account->setUrl(QUrl(QStringLiteral("http://cloud.example.invalid/")));
        ProxyAuthHandler::instance()->connectAccount(account.data());

        const QUrl url(QStringLiteral("http://cloud.example.invalid/remote.php/dav/files/alice/"));
        // One account sends all three, alternating between the engine's transfers and ordinary
        // requests. The single armed answer serves the first; the others have to pass with the
        // login it left behind.
        for (const bool engine : {true, false, true}) {
            QNetworkRequest request(url);
            request.setAttribute(AccessManager::EngineTransferAttribute, engine);
            std::unique_ptr<QNetworkReply> reply(account->sendRawRequest(engine ? "PROPFIND" : "GET", url, request));
            // Makes sure the marked requests really take the curl path; otherwise the test would
            // pass without touching it.
            QVERIFY(!engine || qobject_cast<CurlReply *>(reply.get()));
            QSignalSpy finished(reply.get(), &QNetworkReply::finished);
            QVERIFY(finished.wait(20000));
            QCOMPARE(reply->error(), QNetworkReply::NoError);
        }
        QCOMPARE(_dialogsShown, 1);
    }

    // Behind squid: the account's own proxy with a password the proxy refuses asks nobody (the account's
    // settings hold it). Switched to the system's proxy in the same run (the same squid), the user is asked
    // (told that the password tried was refused), and the requests pass with the answer.
    void switchingToTheSystemProxyAsks()
    {
        Test::SquidProxy squid;
        squid.addHost(QStringLiteral("cloud.proxied.test"));
        QString error;
        QVERIFY2(squid.start(&error), qPrintable(error));
        Test::FakeServer server;
        QVERIFY(server.listen());
        server.route("GET", QStringLiteral("/status"), Test::Reply::text(200, "ok"));
        QUrl url = server.url(QStringLiteral("/status"));
        // Only the host changes, to the name registered with squid; the port remains that of the
        // local server.
        url.setHost(QStringLiteral("cloud.proxied.test"));

        auto account = AccountFactory::create();
        account->setUrl(url.resolved(QUrl(QStringLiteral("/"))));
        ProxyAuthHandler::instance()->connectAccount(account.data());
        // The right user with a wrong password, held by the account itself. The refusal has to end
        // in an error instead of a dialog.
        account->setProxySettings(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), squid.port(), true,
            squid.user(), QStringLiteral("stale"));
        QCOMPARE(request(account, url), QNetworkReply::ProxyAuthenticationRequiredError);
        QCOMPARE(_dialogsShown, 0);

        // The same host and port as the account's own proxy had, so anything the handler noted
        // about that address during the refusal still applies.
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), squid.port()));
        // DefaultProxy makes the account follow the application proxy set above, and its own login
        // is cleared.
        account->setProxySettings(QNetworkProxy::DefaultProxy, QString(), 0, false, QString(), QString());
        QList<bool> saidRefused;
        answerDialogs(squid.user(), {squid.password()}, &saidRefused);
        QCOMPARE(request(account, url), QNetworkReply::NoError);
        QCOMPARE(_dialogsShown, 1);
        QCOMPARE(request(account, url), QNetworkReply::NoError);
        QCOMPARE(_dialogsShown, 1);
        // The first dialog already reports a refusal, because "stale" was tried at this address
        // before anyone was asked.
        QCOMPARE(saidRefused, QList<bool>{true});
        // Two, not three: the request refused by the proxy never reached the server.
        QCOMPARE(server.requests("GET", QStringLiteral("/status")).size(), 2);
    }

    // A password the proxy refuses brings the dialog back, empty and saying so; the first question does not.
    void refusedPasswordIsSaid()
    {
        Test::SquidProxy squid;
        squid.addHost(QStringLiteral("cloud.proxied.test"));
        QString error;
        QVERIFY2(squid.start(&error), qPrintable(error));
        Test::FakeServer server;
        QVERIFY(server.listen());
        server.route("GET", QStringLiteral("/status"), Test::Reply::text(200, "ok"));
        QUrl url = server.url(QStringLiteral("/status"));
        url.setHost(QStringLiteral("cloud.proxied.test"));
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), squid.port()));

        auto account = AccountFactory::create();
        account->setUrl(url.resolved(QUrl(QStringLiteral("/"))));
        ProxyAuthHandler::instance()->connectAccount(account.data());
        QList<bool> saidRefused;
        answerDialogs(squid.user(), {QStringLiteral("wrong"), squid.password()}, &saidRefused);
        // A single request spans both dialogs: it stays unfinished after "wrong" is refused and
        // completes with the second answer.
        QCOMPARE(request(account, url), QNetworkReply::NoError);
        QCOMPARE(saidRefused, (QList<bool>{false, true}));
    }

    void blockedAfterCancel()
    {
        Test::FakeServer proxy;
        QVERIFY(proxy.listen());
        scriptProxy(proxy, QStringLiteral("never-given"));
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port()));

        answerDialog(false, QString(), QString());
        QCOMPARE(requestThroughProxy(), QNetworkReply::ProxyAuthenticationRequiredError);
        QCOMPARE(_dialogsShown, 1);

        // No second prompt for the same proxy.
        QCOMPARE(requestThroughProxy(), QNetworkReply::ProxyAuthenticationRequiredError);
        QCOMPARE(_dialogsShown, 1);
        QVERIFY(!proxyDialogOpen());
    }
};

QTEST_MAIN(TestProxyAuthHandler)
#include "tst_proxyauthhandler.moc"
