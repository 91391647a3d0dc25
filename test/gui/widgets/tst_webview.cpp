/*
 * Tests the login view against a local fake server: first the parsing of login result addresses
 * and of language values, then whole logins in a shown page. In those the served page navigates by
 * script to a cv: address, and the test waits for the view to report user, password and server
 * through urlCatched. Modal boxes would block such a run, so a timer shared by the tests answers
 * them and keeps the warning texts for checking. The module directory is set in main() before a
 * view exists.
 */
#include "widgets/webview.h"

#include "fakeserver.h"
#include "testenv.h"
#include "urlcatcher.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QMessageBox>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace Kiv;

class TestWebView : public QObject {
    Q_OBJECT

private:
    Test::TestEnv _env;
    // Holds the texts of warnings only. init() empties it before each test row, so a count of 1
    // means one warning in the current row.
    QStringList _boxesSeen;
    QTimer _boxAnswerer;

    /// Answers every modal box: certificate questions with Yes, warnings with Ok (recording them).
    void answerBoxes()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        // Looked at first, so a certificate question is never recorded and the https rows can
        // still expect an empty _boxesSeen.
        if (box->button(QMessageBox::Yes)) {
            box->button(QMessageBox::Yes)->click();
            return;
        }
        // Read before the click, because the click ends the box and the code that opened it may
        // then delete it.
        _boxesSeen.append(box->text());
        box->button(QMessageBox::Ok)->click();
    }

    // The address goes unescaped into a script string, so it must not contain a double quote or a
    // backslash.
    static QByteArray loginPage(const QString &resultUrl)
    {
        return "<html><body>Logging in<script>window.location.href = \"" + resultUrl.toUtf8()
            + "\";</script></body></html>";
    }

private slots:
    void initTestCase()
    {
        QVERIFY(_env.isValid());
        connect(&_boxAnswerer, &QTimer::timeout, this, &TestWebView::answerBoxes);
        // A modal box runs its own event loop, in which this timer keeps firing. That is how a box
        // opened inside the view gets answered while the test function is still waiting.
        _boxAnswerer.start(10);
    }

    void init() { _boxesSeen.clear(); }

    void parseLoginResultUrl_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");

        QTest::newRow("all three") << "cv://login/server:https://host/x&user:alice&password:secret"
                                   << "https://host/x"
                                   << "alice"
                                   << "secret";
        QTest::newRow("any order") << "cv://login/password:secret&user:alice&server:https://host"
                                   << "https://host"
                                   << "alice"
                                   << "secret";
        QTest::newRow("plus becomes a space, but not in the server")
            << "cv://login/server:https://host/a+b&user:a+b&password:p+q"
            << "https://host/a+b"
            << "a b"
            << "p q";
        // User x%252By becomes x%2By and then x+y. The plus from the second decoding stays, so
        // plus signs turn into spaces before that step. The server is decoded once: %2541 ends as
        // %41, not as A.
        QTest::newRow("user decoded twice, server once")
            << "cv://login/server:https://host/%2541&user:x%252By&password:%2525"
            << "https://host/%41"
            << "x+y"
            << "%";
        QTest::newRow("server without scheme gets https") << "cv://login/server:host:8080&user:u&password:p"
                                                          << "https://host:8080"
                                                          << "u"
                                                          << "p";
        QTest::newRow("http server stays") << "cv://login/server:http://host&user:u&password:p"
                                           << "http://host"
                                           << "u"
                                           << "p";
        // Keys are matched with their case, so "Server" is an unknown piece. The server stays
        // empty and the https prefix is put before the empty text; the missing password comes out
        // empty.
        QTest::newRow("second user wins, unknown and empty pieces ignored")
            << "cv://login/user:a&&Server:https://evil&user:b&"
            << "https://"
            << "b"
            << "";
    }

    void parseLoginResultUrl()
    {
        QFETCH(QString, url);
        QFETCH(QString, server);
        QFETCH(QString, user);
        QFETCH(QString, password);

        const WebView::LoginResult result = WebView::parseLoginResultUrl(QUrl(url));
        QCOMPARE(result.server, server);
        QCOMPARE(result.user, user);
        QCOMPARE(result.password, password);
    }

    void acceptLanguage_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("value");
        QTest::newRow("C") << "C"
                           << "en,*";
        QTest::newRow("English") << "en_US"
                                 << "en-US,*";
        QTest::newRow("other") << "fr_CA"
                               << "fr-CA,en,*";
    }

    void acceptLanguage()
    {
        QFETCH(QString, locale);
        QFETCH(QString, value);
        QCOMPARE(WebView::acceptLanguage(locale), value);
    }

    void loginInTheView_data()
    {
        QTest::addColumn<bool>("httpsPage");
        QTest::addColumn<QString>("resultServer"); // "%1": the page's own base URL
        QTest::addColumn<bool>("caught");

        QTest::newRow("http page, http server") << false << "%1" << true;
        QTest::newRow("https page, https server") << true << "%1" << true;
        QTest::newRow("https page, http server refused") << true << "http://127.0.0.1:9" << false;
    }

    void loginInTheView()
    {
        QFETCH(bool, httpsPage);
        QFETCH(QString, resultServer);
        QFETCH(bool, caught);

        Test::FakeServer server;
        QVERIFY(server.listen(httpsPage));
        // The refused row has no %1, so arg() returns its text unchanged.
        const QString serverText = resultServer.arg(server.url().toString());
        // arg() fills only the lowest marker, %1, and leaves %25 and %2B for the view to decode.
        // The user ends as "al+ice x". In the password %2B is a plus after the first decoding
        // already, so it becomes a space: "p w d".
        server.route("GET", QStringLiteral("/index.php/login/flow"),
            Test::Reply::text(200,
                loginPage(QStringLiteral("cv://login/server:%1&user:al%252Bice+x&password:p%2Bw+d").arg(serverText)))
                .header("Content-Type", "text/html; charset=utf-8"));

        WebView view;
        view.show();
        // The page's loading bar reads as what it is.
        QCOMPARE(QAccessible::queryAccessibleInterface(view.findChild<QProgressBar *>(QStringLiteral("progressBar")))
                     ->text(QAccessible::Name),
            QStringLiteral("Loading …"));
        QSignalSpy catched(&view, &WebView::urlCatched);
        view.setUrl(server.url(QStringLiteral("/index.php/login/flow")));

        if (caught) {
            QVERIFY(catched.wait(30000));
            QCOMPARE(catched.count(), 1);
            QCOMPARE(catched.first().at(0).toString(), QStringLiteral("al+ice x"));
            QCOMPARE(catched.first().at(1).toString(), QStringLiteral("p w d"));
            QCOMPARE(catched.first().at(2).toString(), serverText);
            QVERIFY(_boxesSeen.isEmpty());
        } else {
            // A refusal shows up as one recorded warning. Only once it has come does the missing
            // signal mean anything.
            QTRY_COMPARE_WITH_TIMEOUT(_boxesSeen.count(), 1, 30000);
            QCOMPARE(catched.count(), 0);
        }

        // The page itself was asked for as the client's own request.
        const auto requests = server.requests("GET", QStringLiteral("/index.php/login/flow"));
        QVERIFY(!requests.isEmpty());
        QCOMPARE(requests.first().header("ocs-apirequest"), QByteArray("true"));
    }

    // A login page may end the login, but it may not hand another scheme to the desktop on its own: the
    // page below tries one first and then ends the login.
    void otherSchemesWithoutAClickStayInThePage()
    {
        Test::FakeServer server;
        QVERIFY(server.listen(false));
        // The login address follows 200 ms after the foreign one, so the view has to deal with the
        // foreign one first.
        server.route("GET", QStringLiteral("/index.php/login/flow"),
            Test::Reply::text(200,
                "<html><body><script>window.location.href = \"planted:open-me\";"
                "setTimeout(function() { window.location.href = \"cv://login/server:"
                    + server.url().toString().toUtf8() + "&user:ann&password:pw\"; }, 200);</script></body></html>")
                .header("Content-Type", "text/html; charset=utf-8"));
        // Stands in for the desktop's handler of the scheme.
        Test::UrlCatcher desktop{QStringList{QStringLiteral("planted")}};

        WebView view;
        view.show();
        QSignalSpy catched(&view, &WebView::urlCatched);
        view.setUrl(server.url(QStringLiteral("/index.php/login/flow")));
        // The signal also shows that the page kept running after its first attempt, and by then a
        // handover to the desktop would have had time to arrive.
        QVERIFY(catched.wait(30000));
        QCOMPARE(desktop.urls(), QList<QUrl>());
    }
};

int main(int argc, char **argv)
{
    // The web engine, loaded on first use, needs this before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    WebView::setModuleDirectory(QStringLiteral(WEBVIEW_MODULE_DIR));
    // Declared after the application, so it is destroyed before it.
    TestWebView test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_webview.moc"
