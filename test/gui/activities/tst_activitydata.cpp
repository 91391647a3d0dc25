/*
 * Checks how an activity is built from the server's JSON, how relative links are completed with
 * the account's server address, which file-type icon a MIME type gets, and how activities compare,
 * sort and travel in variants. Most tests pass a small JSON object and an account from
 * makeAccount() to Activity::fromJson() and compare fields of the result. Nothing is fetched and
 * no test waits for the event loop. The tests share nothing but two constants, so they can run in
 * any order or alone.
 */
#include "account/account.h"
#include "activities/activitydata.h"
#include "testaccount.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaProperty>
#include <QMimeDatabase>
#include <QTest>

#include <algorithm>

using namespace Kiv;
using Kiv::Test::makeAccount;

namespace {

/// JSON fixtures are written with single quotes, which stand for double quotes.
QJsonObject object(QByteArray json)
{
    // Every single quote is replaced, so a fixture text must not contain an apostrophe. JSON that
    // fails to parse gives an empty object and no error here; a typo in a fixture therefore shows
    // up as default values in the activity. The array is taken by value, so the replacement works
    // on a copy.
    return QJsonDocument::fromJson(json.replace('\'', '"')).object();
}

// The URL has both a port and a base path on purpose. Links from the server keep the port and drop
// "/sub", while preview icons keep both, and only a URL with both parts can show the difference.
const QUrl accountUrl(QStringLiteral("https://cloud.example.com:8443/sub"));

const QString filetypes = QStringLiteral("/index.php/apps/theming/img/core/filetypes/");

} // namespace

// A slot ending in _data fills the table for the test of the same name, which then runs once per
// row. Column names and types must match the QFETCH lines of the test, or the test aborts.
class TestActivityData : public QObject {
    Q_OBJECT

private slots:
    void emptyObjectGivesDefaults()
    {
        const AccountPtr account = makeAccount(accountUrl, QStringLiteral("Ann"));
        // An empty object must neither fail nor leave a field unset: each missing key has a
        // defined default, checked below.
        const Activity activity = Activity::fromJson(QJsonObject(), account);
        QCOMPARE(activity.type, Activity::ActivityType);
        QCOMPARE(activity.id, 0);
        QCOMPARE(activity.objectId, 0);
        QVERIFY(activity.subject.isEmpty());
        QVERIFY(activity.objectType.isEmpty());
        QVERIFY(activity.link.isEmpty());
        // A missing time stays invalid and is not replaced by the current one, so callers have to
        // expect an invalid date.
        QVERIFY(!activity.dateTime.isValid());
        // The account name comes from the account and not from the JSON, so it is set even here.
        QCOMPARE(activity.accName, account->displayName());
        QVERIFY(!activity.isCurrentUserFileActivity);
        QVERIFY(activity.previews.isEmpty());
        QVERIFY(activity.links.isEmpty());
        // The default is -1 and not 0, unlike the ids above.
        QCOMPARE(activity.expireAtMsecs, -1);
        QVERIFY(activity.shouldNotify);
    }

    void fieldsAreRead()
    {
        // This fixture fills most keys at once. The "objects" map has two entries, which makes
        // this a multi-object activity, and the second action leaves out "primary" to test its
        // default.
        const Activity activity = Activity::fromJson(
            object("{"
                   "'activity_id': 9007199254740993, 'type': 'file_created', 'object_type': 'files', 'object_id': 77,"
                   "'object_name': '/Docs/a.txt', 'subject': 'You created a.txt', 'message': 'msg',"
                   "'link': '/apps/files/?dir=/Docs', 'datetime': '2024-05-31T10:20:30+00:00', 'icon': "
                   "'https://x/add-color.svg',"
                   "'objects': {'77': '/Docs/a.txt', '78': '/Docs/b.txt'},"
                   "'actions': [{'label': 'Open%20it', 'link': 'https://x/open', 'type': 'WEB', 'primary': true},"
                   "{'label': 'Dismiss', 'link': 'https://x/d', 'type': 'DELETE'}]"
                   "}"),
            makeAccount(accountUrl, QStringLiteral("Ann")));
        // The id is 2^53 + 1, the first whole number a double cannot hold. Read as a double it
        // would come out as 9007199254740992, so this catches a loss of precision on the way.
        QCOMPARE(activity.id, Q_INT64_C(9007199254740993));
        // The JSON key "type" ends up in fileAction; the activity's own type field is something
        // else and is not taken from it.
        QCOMPARE(activity.fileAction, QStringLiteral("file_created"));
        QCOMPARE(activity.objectType, QStringLiteral("files"));
        QCOMPARE(activity.objectId, 77);
        QCOMPARE(activity.objectName, QStringLiteral("/Docs/a.txt"));
        QCOMPARE(activity.file, QStringLiteral("/Docs/a.txt"));
        QCOMPARE(activity.subject, QStringLiteral("You created a.txt"));
        QCOMPARE(activity.message, QStringLiteral("msg"));
        // The link starts with "/", so it is put on the account's host and port. The account's
        // "/sub" is left out.
        QCOMPARE(activity.link, QUrl(QStringLiteral("https://cloud.example.com:8443/apps/files/?dir=/Docs")));
        QCOMPARE(activity.dateTime, QDateTime(QDate(2024, 5, 31), QTime(10, 20, 30), Qt::UTC));
        QVERIFY(activity.isMultiObjectActivity);
        // Without previews the server icon stays as it is.
        QCOMPARE(activity.icon, QStringLiteral("https://x/add-color.svg"));
        QCOMPARE(activity.links.size(), 2);
        // Labels arrive percent-encoded and are decoded: "Open%20it" is shown as "Open it".
        QCOMPARE(activity.links.at(0).label, QStringLiteral("Open it"));
        QCOMPARE(activity.links.at(0).verb, QByteArray("WEB"));
        QVERIFY(activity.links.at(0).primary);
        // An action without the "primary" key is not primary.
        QVERIFY(!activity.links.at(1).primary);
        QVERIFY(activity.links.at(0).imageSource.isEmpty());
    }

    void currentUserFileActivity_data()
    {
        QTest::addColumn<QString>("objectType");
        QTest::addColumn<QString>("user");
        QTest::addColumn<bool>("expected");
        // Two conditions must hold together: the object type is "files" and the user equals the
        // name given to makeAccount(). The other rows break one of them each; the second shows
        // that letter case counts.
        QTest::newRow("own file") << "files"
                                  << "Ann" << true;
        QTest::newRow("user in another letter case") << "files"
                                                     << "ann" << false;
        QTest::newRow("other user") << "files"
                                    << "bob" << false;
        QTest::newRow("own calendar entry") << "calendar"
                                            << "Ann" << false;
    }

    void currentUserFileActivity()
    {
        QFETCH(QString, objectType);
        QFETCH(QString, user);
        QFETCH(bool, expected);
        const QJsonObject json{{QStringLiteral("object_type"), objectType}, {QStringLiteral("user"), user}};
        QCOMPARE(Activity::fromJson(json, makeAccount(accountUrl, QStringLiteral("Ann"))).isCurrentUserFileActivity,
            expected);
    }

    void richSubject_data()
    {
        QTest::addColumn<QByteArray>("subjectRich");
        QTest::addColumn<QString>("display");
        // The value is an array of a template and an object with the parameters. Each {name} in
        // the template is replaced by the "name" entry of the parameter with that key.
        QTest::newRow("two placeholders") << QByteArray(
            "['{user} shared {file}', {'user': {'type': 'user', 'id': 'ann', 'name': 'Ann'},"
            "'file': {'type': 'file', 'id': '5', 'name': 'a.txt', 'path': 'Docs/a.txt', 'link': '/f/5'}}]")
                                          << "Ann shared a.txt";
        QTest::newRow("placeholder used twice")
            << QByteArray("['{user} and {user}', {'user': {'name': 'Ann'}}]") << "Ann and Ann";
        // An unknown placeholder is replaced by nothing, and the space before it stays: the
        // expected text ends in a space.
        QTest::newRow("placeholder without parameter")
            << QByteArray("['{user} changed {file}', {'user': {'name': 'Ann'}}]") << "Ann changed ";
        // Replacement has to go through the template once. Replacing {file} and then searching the
        // result for {user} would turn "{user}.txt by {user}" into "Ann.txt by Ann", changing a
        // file's name.
        QTest::newRow("name that looks like a placeholder stays as it is")
            << QByteArray("['{file} by {user}', {'file': {'name': '{user}.txt'}, 'user': {'name': 'Ann'}}]")
            << "{user}.txt by Ann";
        // An array without its parameter object is ignored as a whole, so the template is not
        // shown with raw placeholders.
        QTest::newRow("only the template") << QByteArray("['{user} shared']") << "";
    }

    void richSubject()
    {
        QFETCH(QByteArray, subjectRich);
        QFETCH(QString, display);
        // The outer key is written with real double quotes, which object() leaves alone; it
        // converts the single quotes in the row's text.
        const QJsonObject json = object("{\"subject_rich\":" + subjectRich + "}");
        const Activity activity = Activity::fromJson(json, makeAccount(accountUrl, QStringLiteral("Ann")));
        QCOMPARE(activity.subjectDisplay, display);
        // This holds for the row with the template alone: not only the displayed text but also the
        // stored template and parameters stay empty.
        if (display.isEmpty()) {
            QVERIFY(activity.subjectRich.isEmpty());
            QVERIFY(activity.subjectRichParameters.isEmpty());
        }
    }

    void richParameterFields()
    {
        // The template mentions only {file}, yet the "user" parameter is kept too. It has neither
        // path nor link, which the last two checks need.
        const Activity activity = Activity::fromJson(
            object("{'subject_rich': ['{file}',"
                   "{'file': {'type': 'file', 'id': '5', 'name': 'a.txt', 'path': 'Docs/a.txt', 'link': '/f/5'},"
                   "'user': {'type': 'user', 'id': 'ann', 'name': 'Ann'}}]}"),
            makeAccount(accountUrl, QStringLiteral("Ann")));
        QCOMPARE(activity.subjectRich, QStringLiteral("{file}"));
        // Parameters are stored as variants keyed by placeholder name. A missing key would give a
        // default-constructed parameter, and the comparisons below would then fail.
        const auto file
            = activity.subjectRichParameters.value(QStringLiteral("file")).value<Activity::RichSubjectParameter>();
        QCOMPARE(file.type, QStringLiteral("file"));
        QCOMPARE(file.id, QStringLiteral("5"));
        QCOMPARE(file.path, QStringLiteral("Docs/a.txt"));
        QCOMPARE(file.link, QUrl(QStringLiteral("https://cloud.example.com:8443/f/5")));
        const auto user
            = activity.subjectRichParameters.value(QStringLiteral("user")).value<Activity::RichSubjectParameter>();
        QVERIFY(user.path.isEmpty());
        // A missing link stays empty; it does not turn into the bare server address.
        QVERIFY(user.link.isEmpty());
    }

    void calendarLinkFromParameter_data()
    {
        QTest::addColumn<QString>("objectType");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QUrl>("expected");
        // A calendar activity without a link of its own borrows the one from its subject
        // parameter: "/cal/1" becomes the full URL on the account's host and port. Its own link
        // wins if there is one, and other object types do not borrow at all.
        QTest::newRow("calendar without link") << "calendar"
                                               << "" << QUrl("https://cloud.example.com:8443/cal/1");
        QTest::newRow("calendar with link") << "calendar"
                                            << "/own" << QUrl("https://cloud.example.com:8443/own");
        QTest::newRow("files without link") << "files"
                                            << "" << QUrl();
    }

    void calendarLinkFromParameter()
    {
        QFETCH(QString, objectType);
        QFETCH(QString, link);
        QFETCH(QUrl, expected);
        QJsonObject json = object("{'subject_rich': ['{event}', {'event': {'name': 'Meeting', 'link': '/cal/1'}}]}");
        json.insert(QStringLiteral("object_type"), objectType);
        // For an empty link the key is left out altogether, so those rows test a missing key and
        // not an empty string.
        if (!link.isEmpty())
            json.insert(QStringLiteral("link"), link);
        QCOMPARE(Activity::fromJson(json, makeAccount(accountUrl, QStringLiteral("Ann"))).link, expected);
    }

    void previews_data()
    {
        QTest::addColumn<QString>("mimeType");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("isMimeTypeIcon");
        QTest::addColumn<QString>("rewrittenIcon");
        // The expected icon address is the full account URL, "/sub" included, followed by the
        // file-type path and the icon's name, for example
        // ".../sub/index.php/apps/theming/img/core/filetypes/text.svg".
        const QString account = QStringLiteral("https://cloud.example.com:8443/sub");
        // Two things are decided separately in these rows. The MIME type decides whether the
        // preview's source is replaced by a file-type icon, and the end of the server's icon URL
        // decides whether the activity's icon is rewritten to a local one: "add-color.svg" becomes
        // "add.svg" at the image provider.
        QTest::newRow("text becomes its file-type icon")
            << "text/plain"
            << "https://x/add-color.svg" << account + filetypes + "text.svg" << true
            << "image://svgimage-custom-color/add.svg";
        QTest::newRow("pdf becomes its file-type icon")
            << "application/pdf"
            << "https://x/delete.svg" << account + filetypes + "application-pdf.svg" << true
            << "image://svgimage-custom-color/delete.svg";
        QTest::newRow("image keeps the server preview")
            << "image/png"
            << "https://x/change.svg"
            << "https://x/preview.png" << false << "image://svgimage-custom-color/change.svg";
        // An icon name that is not recognised passes through unchanged, so an activity never loses
        // its icon to the rewriting.
        QTest::newRow("unknown server icon is kept") << "image/png"
                                                     << "https://x/other.svg"
                                                     << "https://x/preview.png" << false << "https://x/other.svg";
    }

    void previews()
    {
        QFETCH(QString, mimeType);
        QFETCH(QString, icon);
        QFETCH(QString, source);
        QFETCH(bool, isMimeTypeIcon);
        QFETCH(QString, rewrittenIcon);
        // The server says false for isMimeTypeIcon in each row, so a true in the result was set
        // while the preview was read. The MIME type is added per row.
        QJsonObject preview = object("{'link': 'https://x/l', 'source': 'https://x/preview.png', 'fileId': 12,"
                                     "'view': 'files', 'isMimeTypeIcon': false, 'filename': 'a'}");
        preview.insert(QStringLiteral("mimeType"), mimeType);
        // The preview must be in the JSON even for the rows about the icon, because the icon is
        // rewritten only for activities with previews.
        const QJsonObject json{{QStringLiteral("icon"), icon}, {QStringLiteral("previews"), QJsonArray{preview}}};
        const Activity activity = Activity::fromJson(json, makeAccount(accountUrl, QStringLiteral("Ann")));
        QCOMPARE(activity.previews.size(), 1);
        const PreviewData &data = activity.previews.constFirst();
        QCOMPARE(data.source, source);
        QCOMPARE(data.isMimeTypeIcon, isMimeTypeIcon);
        QCOMPARE(data.fileId, 12);
        QCOMPARE(data.mimeType, mimeType);
        QCOMPARE(data.filename, QStringLiteral("a"));
        QCOMPARE(activity.icon, rewrittenIcon);
    }

    void fileTypeIconPath_data()
    {
        QTest::addColumn<QString>("mimeType");
        QTest::addColumn<QString>("icon");
        QTest::newRow("plain text") << "text/plain"
                                    << "text.svg";
        // The C source type has no icon of its own; it is found through its parent type in the
        // MIME database. A lookup by exact name alone would give "file.svg".
        QTest::newRow("C source inherits plain text") << "text/x-csrc"
                                                      << "text.svg";
        QTest::newRow("image") << "image/png"
                               << "image.svg";
        QTest::newRow("audio") << "audio/mpeg"
                               << "audio.svg";
        QTest::newRow("video") << "video/mp4"
                               << "video.svg";
        QTest::newRow("text document") << "application/vnd.oasis.opendocument.text"
                                       << "x-office-document.svg";
        QTest::newRow("word document") << "application/vnd.openxmlformats-officedocument.wordprocessingml.document"
                                       << "x-office-document.svg";
        QTest::newRow("drawing") << "application/vnd.oasis.opendocument.graphics"
                                 << "x-office-drawing.svg";
        QTest::newRow("presentation") << "application/vnd.openxmlformats-officedocument.presentationml.presentation"
                                      << "x-office-presentation.svg";
        // Spreadsheets are an exception that is easily mistaken for an error: they get the
        // document icon, while drawings and presentations each have their own.
        QTest::newRow("spreadsheet shares the document icon")
            << "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
            << "x-office-document.svg";
        QTest::newRow("pdf") << "application/pdf"
                             << "application-pdf.svg";
        QTest::newRow("archive") << "application/zip"
                                 << "file.svg";
        // A name the MIME database does not know yields an invalid type, which must still give a
        // usable icon.
        QTest::newRow("unknown type") << "application/x-vandra-unknown"
                                      << "file.svg";
    }

    void fileTypeIconPath()
    {
        QFETCH(QString, mimeType);
        QFETCH(QString, icon);
        // The function returns a path from the server's root only; adding the account's address is
        // left to the caller, as the preview test shows.
        QCOMPARE(Kiv::fileTypeIconPath(QMimeDatabase().mimeTypeForName(mimeType)), filetypes + icon);
    }

    void completeServerUrl_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QUrl>("expected");
        // Scheme, host and port come from the account and the rest from the link, with query and
        // fragment kept.
        QTest::newRow("absolute path goes on the account's host and port, without its path")
            << "/apps/files/?dir=/a#f" << QUrl("https://cloud.example.com:8443/apps/files/?dir=/a#f");
        QTest::newRow("link with a host stays") << "https://other.example.org/x" << QUrl("https://other.example.org/x");
        // The host matches the account's but the port is missing, so 8443 is added. A different
        // host, as in the row before, gets no port.
        QTest::newRow("link to the account's host gets its port")
            << "https://cloud.example.com/x" << QUrl("https://cloud.example.com:8443/x");
        // A port written in the link is respected even on the account's host, and so is the link's
        // scheme.
        QTest::newRow("link with its own port stays")
            << "http://cloud.example.com:80/x" << QUrl("http://cloud.example.com:80/x");
        // An empty link must stay empty, or an activity without a link would seem to lead to the
        // server's front page.
        QTest::newRow("empty link") << "" << QUrl();
    }

    void completeServerUrl()
    {
        QFETCH(QString, link);
        QFETCH(QUrl, expected);
        QCOMPARE(Kiv::completeServerUrl(QUrl(QStringLiteral("https://cloud.example.com:8443/sub")), link), expected);
    }

    void equalityAndOrder()
    {
        Activity a;
        a.type = Activity::NotificationType;
        a.id = 5;
        a.accName = QStringLiteral("user@host");
        a.subject = QStringLiteral("one");
        a.dateTime = QDateTime(QDate(2024, 1, 1), QTime(8, 0), Qt::UTC);
        // The copy keeps type, id and account name, and differs in subject, links and time. It
        // must still count as the same activity, so equal activities can look different and one
        // can stand for an updated version of the other.
        Activity b = a;
        b.subject = QStringLiteral("two");
        b.links.append(ActivityLink());
        b.dateTime = QDateTime(QDate(2024, 1, 3), QTime(8, 0), Qt::UTC);
        QVERIFY(a == b);
        Activity c = a;
        c.accName = QStringLiteral("other@host");
        QVERIFY(a != c);
        Activity d = a;
        d.type = Activity::ActivityType;
        QVERIFY(a != d);
        // The time is changed only after the comparison above, so the inequality of a and c rests
        // on the account name alone.
        c.dateTime = QDateTime(QDate(2024, 1, 2), QTime(8, 0), Qt::UTC);

        ActivityList list{a, b, c};
        // The order is newest first: b is from 3 January, c from the 2nd and a from the 1st, so
        // the list becomes b, c, a. Note that a and b are equal by == and yet have an order, so
        // the two operators answer different questions.
        std::sort(list.begin(), list.end());
        QCOMPARE(list.at(0).subject, QStringLiteral("two"));
        QCOMPARE(list.at(1).accName, QStringLiteral("other@host"));
        QCOMPARE(list.at(2).subject, QStringLiteral("one"));
        // std::sort needs an order in which nothing comes before itself; a comparison that allowed
        // equality would make sorting undefined.
        QVERIFY(!(a < a));
    }

    void gadgetsTravelInVariants()
    {
        Activity activity;
        activity.type = Activity::SyncResultType;
        activity.confabNotificationData.conversationToken = QStringLiteral("tok");
        // The properties are read from the variant's raw data through the meta-object, the way
        // code that knows only property names reaches them.
        const QVariant variant = QVariant::fromValue(activity);
        const QMetaObject &meta = Activity::staticMetaObject;
        // A name that is not a property gives index -1 and then an invalid property, which reads
        // as an empty variant.
        const QMetaProperty type = meta.property(meta.indexOfProperty("type"));
        QCOMPARE(type.readOnGadget(variant.constData()).toInt(), int(Activity::SyncResultType));
        const QMetaProperty confab = meta.property(meta.indexOfProperty("confabNotificationData"));
        // The nested value is a gadget as well and must come out of the variant with its own type,
        // not just as opaque data.
        const auto data = confab.readOnGadget(variant.constData()).value<ConfabNotificationData>();
        QCOMPARE(data.conversationToken, QStringLiteral("tok"));
        // The list type has to survive the trip through a variant too, because models hand out
        // whole lists.
        QCOMPARE(QVariant::fromValue(ActivityList{activity}).value<ActivityList>().size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestActivityData)
#include "tst_activitydata.moc"
