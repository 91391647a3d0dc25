/*
 * Checks the desktop helpers in Utility by catching the URLs they would open instead of letting
 * them reach real applications. The catcher collects URLs of several schemes and is emptied before
 * each test. For revealing files, a replaceable callback plays the file manager, and cleanup
 * removes it again. The tests then compare what the callback was shown with what was opened as a
 * fallback.
 */
#include "widgets/guiutility.h"

#include "testenv.h"
#include "urlcatcher.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QUrlQuery>

using namespace Kiv;

class TestGuiUtility : public QObject {
    Q_OBJECT

private:
    // Receives what the desktop was asked to open.
    Test::UrlCatcher _recorder{QStringList{QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("file"),
        QStringLiteral("mailto"), QStringLiteral("javascript"), QStringLiteral("ftp")}};

private slots:
    void init() { _recorder.clear(); }

    // The callback is state shared by the whole process, and the ones set below capture local
    // variables by reference, so it must not stay installed after a test.
    void cleanup() { Utility::setFileManagerRevealer({}); }

    // Only http and https may be opened. The catcher listens for the refused schemes too, so a
    // wrongly opened address would be noticed. QUrl lowers the scheme while parsing, which is why
    // the upper-case row passes.
    void openBrowser_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<bool>("opened");
        QTest::newRow("http") << QUrl("http://example.org/a?b=c") << true;
        QTest::newRow("https") << QUrl("https://example.org/") << true;
        QTest::newRow("local file") << QUrl("file:///etc/passwd") << false;
        QTest::newRow("mail address") << QUrl("mailto:someone@example.org") << false;
        QTest::newRow("script") << QUrl("javascript:alert(1)") << false;
        QTest::newRow("ftp") << QUrl("ftp://example.org/") << false;
        QTest::newRow("upper-case scheme is normalised") << QUrl("HTTPS://example.org/") << true;
    }

    void openBrowser()
    {
        QFETCH(QUrl, url);
        QFETCH(bool, opened);
        QWidget parent;
        QCOMPARE(Utility::openBrowser(url, &parent), opened);
        // The return value alone isn't enough: a refused URL must also never have reached the
        // desktop.
        QCOMPARE(_recorder.urls(), opened ? QList<QUrl>{url} : QList<QUrl>{});
    }

    void openEmailComposer_data()
    {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("body");
        QTest::newRow("empty") << QString() << QString();
        // Each of these characters has a meaning in a URL. Left unescaped, the "&" would end the
        // subject early and the "#" would cut off the body as a fragment.
        QTest::newRow("special characters") << QStringLiteral("Hi & bye?") << QStringLiteral("a=b\nc#d");
    }

    void openEmailComposer()
    {
        QFETCH(QString, subject);
        QFETCH(QString, body);
        QVERIFY(Utility::openEmailComposer(subject, body));
        QCOMPARE(_recorder.urls().size(), 1);
        const QUrl url = _recorder.urls().first();
        QCOMPARE(url.scheme(), QStringLiteral("mailto"));
        const QUrlQuery query(url);
        const auto items = query.queryItems(QUrl::FullyDecoded);
        // Both items are expected even when subject and body are empty.
        QCOMPARE(items.size(), 2);
        QCOMPARE(items.at(0).first, QStringLiteral("subject"));
        QCOMPARE(items.at(0).second, subject);
        QCOMPARE(items.at(1).first, QStringLiteral("body"));
        QCOMPARE(items.at(1).second, body);
    }

    void availabilityText_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << "Always available locally";
        QTest::newRow("1") << 1 << "Currently available locally";
        QTest::newRow("2") << 2 << "Some available online only";
        QTest::newRow("3") << 3 << "Available online only";
        // A value outside 0 to 3 gets the same text as 3.
        QTest::newRow("-1") << -1 << "Available online only";
    }

    void availabilityText()
    {
        QFETCH(int, value);
        QFETCH(QString, text);
        QCOMPARE(Utility::availabilityText(value), text);
    }

    void actionTexts()
    {
        QCOMPARE(Utility::freeUpSpaceActionText(), QStringLiteral("Free up local space"));
        QCOMPARE(Utility::makeAvailableLocallyActionText(), QStringLiteral("Make always available locally"));
    }

    void revealInExplorer_data()
    {
        QTest::addColumn<QString>("relativePath");
        QTest::addColumn<bool>("fileManagerAnswers");
        QTest::addColumn<QString>("expectedOpened"); // relative; empty: nothing opened

        QTest::newRow("file, file manager answers") << "dir/file.txt" << true << "";
        // Without a file manager a file can't be highlighted, so the folder holding it is opened;
        // a folder is opened itself, as the next row shows.
        QTest::newRow("file, no file manager") << "dir/file.txt" << false << "dir";
        QTest::newRow("folder, no file manager") << "dir" << false << "dir";
    }

    void revealInExplorer()
    {
        QFETCH(QString, relativePath);
        QFETCH(bool, fileManagerAnswers);
        QFETCH(QString, expectedOpened);
        Test::TestEnv env;
        env.writeFile(QStringLiteral("dir/file.txt"), "x");
        // The expected URLs are built on the canonical path, since the environment's root may be
        // reached through a symbolic link.
        const QString root = QDir(env.root()).canonicalPath();

        QList<QUrl> shown;
        // The return value tells whether a file manager took the request; false sends
        // revealInExplorer on to its fallback.
        Utility::setFileManagerRevealer([&shown, fileManagerAnswers](const QUrl &url) {
            shown.append(url);
            return fileManagerAnswers;
        });
        Utility::revealInExplorer(env.root() + QLatin1Char('/') + relativePath);

        // The file manager is asked first, exactly once and with the full path, whatever it
        // answers.
        QCOMPARE(shown, QList<QUrl>{QUrl::fromLocalFile(root + QLatin1Char('/') + relativePath)});
        const QList<QUrl> expected = expectedOpened.isEmpty()
            ? QList<QUrl>{}
            : QList<QUrl>{QUrl::fromLocalFile(root + QLatin1Char('/') + expectedOpened)};
        QCOMPARE(_recorder.urls(), expected);
    }

    void revealInExplorer_missingPathDoesNothing()
    {
        bool called = false;
        // The assignment is also the return value, so the callback answers true.
        Utility::setFileManagerRevealer([&called](const QUrl &) { return called = true; });
        Utility::revealInExplorer(QStringLiteral("/no/such/path/here"));
        QVERIFY(!called);
        QVERIFY(_recorder.urls().isEmpty());
    }

    // The test session bus has no file manager: the D-Bus call fails and the folder is opened instead.
    void revealInExplorer_overDBusFallsBackToTheFolder()
    {
        Test::TestEnv env;
        const QString file = env.writeFile(QStringLiteral("d/f.txt"), "x");
        Utility::revealInExplorer(file);
        // No callback is set here, so the real D-Bus route is taken. The comparison is retried
        // because the folder may be opened only after the call has returned. canonicalPath gives
        // the directory of the file, not the file itself.
        QTRY_COMPARE(_recorder.urls(), QList<QUrl>{QUrl::fromLocalFile(QFileInfo(file).canonicalPath())});
    }
};

// The QWidget in openBrowser needs a QApplication, which this macro creates when Qt Widgets is in
// use.
QTEST_MAIN(TestGuiUtility)
#include "tst_guiutility.moc"
