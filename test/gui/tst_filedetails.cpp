/*
 * Checks the date field's conversions and limits, the details shown for a local file, the tag list
 * read over WebDAV, and the QML windows built on them. Qt Test runs the function ending in _data
 * first and then the test of the same name once per row, which fetches its columns by name. The
 * test class has no fields, so each test builds the objects it needs. The fake server runs in this
 * process, so a reply arrives only while the event loop turns, and tests that expect one poll for
 * the result.
 */
#include "account.h"
#include "accounts/accountstate.h"
#include "datefieldbackend.h"
#include "filedetails.h"
#include "filetagmodel.h"
#include "httpcredentials.h"

#include "fakeserver.h"
#include "testenv.h"

#include <QAbstractItemModelTester>
#include <QDateTime>
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

// The module is linked in statically; without this reference the linker could drop its plugin, and
// the import in the QML tests below would fail.
Q_IMPORT_QML_PLUGIN(com_corvane_desktopclientPlugin)

using namespace Kiv;
using namespace Kiv::Test;

namespace {

// Wraps the properties in a multistatus with a single response of status 200. Nothing is escaped,
// so href must hold no XML special characters, and props must be well-formed and use only the
// prefixes d and vd declared on the root element.
QByteArray tagsReply(const QString &href, const QByteArray &props)
{
    return "<?xml version=\"1.0\"?>\n<d:multistatus xmlns:d=\"DAV:\" xmlns:vd=\"http://vandra.invalid/ns\">"
           "<d:response><d:href>" + href.toUtf8() + "</d:href><d:propstat><d:prop>" + props
        + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>";
}

// Milliseconds from the epoch to 00:00 UTC of the day, so 2 January 1970 gives 86400000. Naming
// UTC keeps the expected values the same in every time zone the tests run in.
qint64 utcMidnight(int y, int m, int d)
{
    return QDateTime(QDate(y, m, d), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
}

} // namespace

class TestFileDetails : public QObject
{
    Q_OBJECT

private slots:
    void dateFormats_data()
    {
        QTest::addColumn<QString>("shortFormat");
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("leadingZero");
        // Only the month gets padded: "M/d/yy" first becomes "M/d/yyyy" and then "MM/d/yyyy",
        // while the day stays a single "d".
        QTest::newRow("US") << "M/d/yy" << "M/d/yyyy" << "MM/d/yyyy";
        QTest::newRow("German") << "dd.MM.yy" << "dd.MM.yyyy" << "dd.MM.yyyy";
        // The year already has four digits and must not be widened a second time.
        QTest::newRow("four-digit year") << "yyyy-MM-dd" << "yyyy-MM-dd" << "yyyy-MM-dd";
    }

    void dateFormats()
    {
        QFETCH(QString, shortFormat);
        QFETCH(QString, format);
        QFETCH(QString, leadingZero);
        QCOMPARE(Quick::DateFieldBackend::fourDigitYearFormat(shortFormat), format);
        // The input here is the expected format of the row, not the result of the call above, so
        // each conversion is checked on its own.
        QCOMPARE(Quick::DateFieldBackend::leadingZeroMonthFormat(format), leadingZero);
    }

    void dateTextRoundTrip()
    {
        Quick::DateFieldBackend backend;
        backend.setDate(QDate(2024, 5, 31));
        const QString text = backend.dateString();
        // Moves the date away first. Otherwise the comparison below would hold even if parsing the
        // text changed nothing.
        backend.setDate(QDate(2020, 1, 1));
        // Created after both setDate calls, so the two signals counted at the end belong to the
        // two setDateString calls.
        QSignalSpy valid(&backend, &Quick::DateFieldBackend::validDateChanged);
        backend.setDateString(text);
        QCOMPARE(backend.date(), QDate(2024, 5, 31));
        QVERIFY(backend.validDate());
        // Text that does not parse clears the date; the earlier 31 May must not stay behind as if
        // it were still entered.
        backend.setDateString(QStringLiteral("not a date"));
        QVERIFY(!backend.date().isValid());
        QVERIFY(!backend.validDate());
        QCOMPARE(valid.count(), 2);
    }

    void dateBounds_data()
    {
        QTest::addColumn<QDate>("date");
        QTest::addColumn<qint64>("minimum");
        QTest::addColumn<qint64>("maximum");
        QTest::addColumn<bool>("valid");
        const qint64 min = utcMidnight(2024, 5, 10);
        const qint64 max = utcMidnight(2024, 5, 20);
        // Both limits belong to the valid range: with 10 to 20 May, the 10th and the 20th pass,
        // and the 9th and the 21st fail.
        QTest::newRow("on minimum") << QDate(2024, 5, 10) << min << max << true;
        QTest::newRow("on maximum") << QDate(2024, 5, 20) << min << max << true;
        QTest::newRow("before minimum") << QDate(2024, 5, 9) << min << max << false;
        QTest::newRow("after maximum") << QDate(2024, 5, 21) << min << max << false;
        // A minimum of 0 counts as no minimum. 1 January 1960 lies before the epoch and would be
        // refused if 0 were taken as a real limit.
        QTest::newRow("minimum at the epoch is ignored") << QDate(1960, 1, 1) << qint64(0) << max << true;
    }

    void dateBounds()
    {
        QFETCH(QDate, date);
        QFETCH(qint64, minimum);
        QFETCH(qint64, maximum);
        QFETCH(bool, valid);
        Quick::DateFieldBackend backend;
        // The date is set before its limits, so validity has to follow limits that arrive later.
        backend.setDate(date);
        backend.setMinimumDateMsecs(minimum);
        backend.setMaximumDateMsecs(maximum);
        QCOMPARE(backend.validDate(), valid);
    }

    void dateMsecsAreUtcDays()
    {
        Quick::DateFieldBackend backend;
        // Milliseconds must be read as a UTC day. Read as local time west of Greenwich, this
        // midnight would fall on 30 May.
        backend.setDateMsecs(utcMidnight(2024, 5, 31));
        QCOMPARE(backend.date(), QDate(2024, 5, 31));
        QCOMPARE(backend.dateMsecs(), utcMidnight(2024, 5, 31));
        backend.setMaximumDateMsecs(utcMidnight(2024, 6, 1));
        // Watches only the second, identical assignment, which must not signal a change.
        QSignalSpy changed(&backend, &Quick::DateFieldBackend::maximumDateChanged);
        backend.setMaximumDateMsecs(utcMidnight(2024, 6, 1));
        QCOMPARE(changed.count(), 0);
    }

    void lastChangedText_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        // The unit changes exactly at its threshold: 59 is still told in seconds, 60 is one
        // minute.
        QTest::newRow("59 s") << qint64(59) << "59 second(s) ago";
        QTest::newRow("60 s") << qint64(60) << "1 minute(s) ago";
        // Remainders are dropped: 7300 s is 2 hours and 100 seconds, told as 2 hours.
        QTest::newRow("hours") << qint64(7300) << "2 hour(s) ago";
        // A month counts as 30 days, 30 * 86400 = 2592000 s, and a year as twelve of them, 360
        // days or 31104000 s.
        QTest::newRow("30 days") << qint64(2592000) << "1 month(s) ago";
        QTest::newRow("360 days") << qint64(31104000) << "1 year(s) ago";
        // A time in the future stays in seconds with its minus sign.
        QTest::newRow("future") << qint64(-5) << "-5 second(s) ago";
    }

    void lastChangedText()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(FileDetails::lastChangedText(seconds), text);
    }

    void fileOutsideSyncFolders()
    {
        TestEnv env;
        // 1536 bytes are one and a half KiB, which shows that the size is counted in steps of
        // 1024. No sync folder is set up, so the file belongs to none.
        const QString path = env.writeFile(QStringLiteral("loose.bin"), QByteArray(1536, 'x'));
        FileDetails details;
        QSignalSpy changed(&details, &FileDetails::fileChanged);
        details.setLocalPath(path);
        QCOMPARE(details.name(), QStringLiteral("loose.bin"));
        // The expected text comes from the same locale, so the decimal separator of the machine
        // does not matter.
        QCOMPARE(details.sizeString(), QLocale().formattedDataSize(1536, 2, QLocale::DataSizeIecFormat));
        QVERIFY(details.sizeString().contains(QStringLiteral("KiB")));
        QVERIFY(details.lockExpireString().isEmpty());
        QVERIFY(details.sharingAvailable());
        QVERIFY(!details.fileTagModel());
        // An empty path is ignored, and the details keep the file they had.
        details.setLocalPath(QString());
        QCOMPARE(details.localPath(), path);
    }

    void tagsFromPropfind()
    {
        TestEnv env;
        FakeServer server;
        QVERIFY(server.listen());
        auto account = Account::create();
        account->setUrl(server.url());
        account->setCredentials(new HttpCredentials(QStringLiteral("user"), QStringLiteral("secret")));
        account->setDavUser(QStringLiteral("user"));
        // The DAV root of the user followed by the path given to the model; the reply is served
        // only if the model asks for exactly this address.
        const QString href = QStringLiteral("/remote.php/dav/files/user/Docs/a.txt");
        // Two plain tags and three system tags make five. The one that cannot be assigned counts
        // as well.
        server.route("PROPFIND", href, Reply::xml(tagsReply(href,
            "<vd:tags><vd:tag>a</vd:tag><vd:tag>b</vd:tag></vd:tags>"
            "<vd:system-tags><vd:system-tag can-assign=\"true\">c</vd:system-tag>"
            "<vd:system-tag can-assign=\"true\">d</vd:system-tag><vd:system-tag can-assign=\"false\">e</vd:system-tag></vd:system-tags>")));

        FileTagModel model(QStringLiteral("/Docs/a.txt"), account);
        // Attached before the reply arrives, so that it checks the model's signals and indexes
        // while the list is filled and cut.
        QAbstractItemModelTester tester(&model);
        QTRY_COMPARE(model.totalTags(), 5);
        QCOMPARE(model.rowCount(), 5);
        QCOMPARE(model.index(0).data().toString(), QStringLiteral("a"));
        // Plain tags take rows 0 and 1, so the system tags start at row 2.
        QCOMPARE(model.index(2).data().toString(), QStringLiteral("c"));
        const auto request = server.requests().first();
        QVERIFY(request.body.contains("tags"));
        QVERIFY(request.body.contains("system-tags"));

        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        // Of a, b, c, d and e the first three keep their rows, and the rest moves to the overflow
        // text.
        model.setMaxTags(3);
        QCOMPARE(model.rowCount(), 3);
        QCOMPARE(model.overflowTagsString(), QStringLiteral("d, e"));
        QCOMPARE(reset.count(), 1);
        // A limit above the total of five shows all tags and leaves nothing over.
        model.setMaxTags(10);
        QCOMPARE(model.rowCount(), 5);
        QCOMPARE(reset.count(), 2); // the grown list is announced too
        QVERIFY(model.overflowTagsString().isEmpty());
    }

    void emptyPathSendsNothing()
    {
        FakeServer server;
        QVERIFY(server.listen());
        auto account = Account::create();
        account->setUrl(server.url());
        // Registered before the model is made, so that a warning from its constructor is caught.
        // Qt Test fails the test if the message never comes.
        QTest::ignoreMessage(QtWarningMsg, "Cannot fetch filetags as account is null, or server relative path is empty");
        FileTagModel model(QString(), account);
        // Turns the event loop for a while, so that a request sent by mistake would reach the
        // server and be counted.
        QTest::qWait(50);
        QCOMPARE(server.requests().size(), 0);
    }

    void fileDetailsWindowLoads()
    {
        TestEnv env;
        const QString path = env.writeFile(QStringLiteral("window.txt"), "hello");
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport com.corvane.desktopclient\n"
                          "FileDetailsWindow { visible: true }",
            QUrl(QStringLiteral("qrc:/test.qml")));
        // The path is set before the component completes, so the window's bindings and handlers
        // find it from the start.
        std::unique_ptr<QObject> root(component.createWithInitialProperties({{QStringLiteral("localPath"), path}}));
        QVERIFY2(root, qPrintable(component.errorString()));
        auto *window = qobject_cast<QQuickWindow *>(root.get());
        QVERIFY(window);
        QTRY_VERIFY(window->title().contains(QStringLiteral("window.txt")));
        QCOMPARE(window->width(), 400);
        auto *name = root->findChild<QQuickItem *>(QStringLiteral("fileNameLabel"));
        QVERIFY(name);
        QCOMPARE(name->property("text").toString(), QStringLiteral("window.txt"));
        // Outside a sync folder there is no share model and the share editor parts stay unloaded.
        QVERIFY(root->findChild<QQuickItem *>(QStringLiteral("sharingTab")));
    }

    void shareViewLoads()
    {
        QQmlEngine engine;
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        // Both pages share one stack: the view is its initial item, and the details page is pushed
        // once the root object is complete.
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport com.corvane.desktopclient\n"
                          "Item { width: 400; height: 400\n"
                          "  StackView { id: stack; anchors.fill: parent\n"
                          "    initialItem: ShareView { objectName: \"view\"; stackView: stack } }\n"
                          "  DateField { objectName: \"date\" }\n"
                          "  Component { id: details; ShareDetailsPage { objectName: \"details\"; stackView: stack } }\n"
                          "  Component.onCompleted: stack.push(details)\n"
                          "}",
            QUrl(QStringLiteral("qrc:/test2.qml")));
        std::unique_ptr<QObject> root(component.create());
        QVERIFY2(root, qPrintable(component.errorString()));
        auto *view = root->findChild<QQuickItem *>(QStringLiteral("view"));
        QVERIFY(view);
        // No account: sharing is not possible and the view says so.
        QVERIFY(!view->property("sharingPossible").toBool());
        QTRY_VERIFY(root->findChild<QQuickItem *>(QStringLiteral("details")));
        auto *date = root->findChild<QQuickItem *>(QStringLiteral("date"));
        QVERIFY(date);
        // The field was given no date and must still show some text.
        QVERIFY(!date->property("text").toString().isEmpty());
    }
};

// The tests open windows, so the generated main has to create a GUI application. The moc output is
// included below because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestFileDetails)
#include "tst_filedetails.moc"
