/*
 * Checks what Capabilities answers for three JSON inputs: a full fixture, a sparse one and an
 * empty object. A table of rows names a fixture, a query and the expected value, and one test body
 * parses the fixture, finds the query by name in a hash of lambdas and compares the result. A new
 * getter therefore needs both a row and a hash entry under the same name. Two further tests look
 * at a push flag by its enumerator and at the ownership of direct editors across copies. The tests
 * share no state, since each parses its own input.
 */
#include "account/capabilities.h"
#include "capabilitiesfixture.h"
#include "account/directeditor.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeDatabase>
#include <QTest>

using namespace Kiv;

namespace {

// Takes the same route for every fixture: text to JSON object to nested variant maps. The text
// must hold an object at its top level. An array, or text that does not parse, trips the assertion
// in builds that keep Q_ASSERT.
Capabilities fromJson(const char *json)
{
    const auto doc = QJsonDocument::fromJson(json);
    Q_ASSERT(doc.isObject());
    return Capabilities(doc.object().toVariantMap());
}

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data only supplies the
// rows for the slot it is named after.
class TestCapabilities : public QObject {
    Q_OBJECT

private slots:
    void queries_data()
    {
        // The column names and types must match the QFETCH calls in queries(). The expected value
        // is a QVariant so that one column can hold switches, numbers, texts, lists and a URL.
        QTest::addColumn<QByteArray>("fixture");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QVariant>("expected");

        const QByteArray full(fullFixture);
        const QByteArray sparse(sparseFixture);
        // An object without keys still passes the assertion in fromJson, so these rows show the
        // answers when nothing at all was announced.
        const QByteArray empty("{}");

        QTest::newRow("full isValid") << full << "isValid" << QVariant(true);
        QTest::newRow("empty isValid") << empty << "isValid" << QVariant(false);
        QTest::newRow("full shareAPI") << full << "shareAPI" << QVariant(true);
        QTest::newRow("sparse shareAPI switched off") << sparse << "shareAPI" << QVariant(false);
        // The row above shows the share API switched off in this fixture, and public links have to
        // be off along with it.
        QTest::newRow("sparse public link needs the API") << sparse << "sharePublicLink" << QVariant(false);
        QTest::newRow("full sharePublicLink") << full << "sharePublicLink" << QVariant(true);
        QTest::newRow("full enforce password") << full << "sharePublicLinkEnforcePassword" << QVariant(true);
        QTest::newRow("full ask optional password") << full << "sharePublicLinkAskOptionalPassword" << QVariant(false);
        QTest::newRow("full public expire enforced") << full << "sharePublicLinkEnforceExpireDate" << QVariant(true);
        // The three expiry rows expect 7, 14 and 21 days. As the numbers differ, a getter that
        // read the period of another share kind would fail its row.
        QTest::newRow("full public expire days") << full << "sharePublicLinkExpireDateDays" << QVariant(7);
        QTest::newRow("full internal expire enforced") << full << "shareInternalEnforceExpireDate" << QVariant(false);
        QTest::newRow("full internal expire days") << full << "shareInternalExpireDateDays" << QVariant(14);
        QTest::newRow("full remote expire enforced") << full << "shareRemoteEnforceExpireDate" << QVariant(true);
        QTest::newRow("full remote expire days") << full << "shareRemoteExpireDateDays" << QVariant(21);
        QTest::newRow("full mail password enforced") << full << "shareEmailPasswordEnforced" << QVariant(true);
        QTest::newRow("full resharing") << full << "shareResharing" << QVariant(true);
        QTest::newRow("full default permissions") << full << "shareDefaultPermissions" << QVariant(31);
        QTest::newRow("empty default permissions") << empty << "shareDefaultPermissions" << QVariant(0);
        QTest::newRow("full files lock (version text)") << full << "filesLockAvailable" << QVariant(true);
        QTest::newRow("sparse files lock") << sparse << "filesLockAvailable" << QVariant(false);
        QTest::newRow("full lock types") << full << "filesLockTypeAvailable" << QVariant(true);
        // 104857600 is 100 * 1024 * 1024. The value is held as qint64, so limits beyond the range
        // of int fit as well.
        QTest::newRow("full max chunk size") << full << "maxChunkSize" << QVariant(qint64(104857600));
        QTest::newRow("empty max chunk size") << empty << "maxChunkSize" << QVariant(qint64(0));
        QTest::newRow("full parallel uploads") << full << "maxConcurrentChunkUploads" << QVariant(4);
        // Without a stated number the getter answers 0 and does not make up a default, so its
        // callers have to handle 0.
        QTest::newRow("empty parallel uploads") << empty << "maxConcurrentChunkUploads" << QVariant(0);
        QTest::newRow("full e2e") << full << "clientSideEncryptionAvailable" << QVariant(true);
        QTest::newRow("sparse e2e without API version") << sparse << "clientSideEncryptionAvailable" << QVariant(false);
        QTest::newRow("empty e2e") << empty << "clientSideEncryptionAvailable" << QVariant(false);
        QTest::newRow("full activities") << full << "hasActivities" << QVariant(true);
        QTest::newRow("sparse activities") << sparse << "hasActivities" << QVariant(false);
        QTest::newRow("full notifications") << full << "notificationsAvailable" << QVariant(true);
        QTest::newRow("empty notifications") << empty << "notificationsAvailable" << QVariant(false);
        QTest::newRow("full user status") << full << "userStatus" << QVariant(true);
        QTest::newRow("sparse user status off") << sparse << "userStatus" << QVariant(false);
        // Emoji support depends on user status, which the row above expects to be off for this
        // fixture.
        QTest::newRow("sparse emoji needs user status") << sparse << "userStatusSupportsEmoji" << QVariant(false);
        // User status is on in this fixture while busy is off, so the busy answer cannot simply
        // repeat the user status.
        QTest::newRow("full busy") << full << "userStatusSupportsBusy" << QVariant(false);
        QTest::newRow("full group folders") << full << "groupFoldersAvailable" << QVariant(true);
        QTest::newRow("full glimmet") << full << "cvGlimmetEnabled" << QVariant(true);
        // The kinds are bits in one number: 1 | 2 | 4 gives 7, all three set. The sparse fixture
        // has just the bit 2, and without any announcement the result is 0.
        QTest::newRow("full push kinds") << full << "availablePushNotifications" << QVariant(1 | 2 | 4);
        QTest::newRow("sparse push kinds") << sparse << "availablePushNotifications" << QVariant(2);
        QTest::newRow("empty push kinds") << empty << "availablePushNotifications" << QVariant(0);
        QTest::newRow("full push url") << full << "pushNotificationsWebSocketUrl"
                                       << QVariant(QUrl(QStringLiteral("wss://cloud.example/push/ws")));
        QTest::newRow("full server version") << full << "serverVersion" << QVariant(QStringLiteral("30.0.4"));
        // The expected value is in milliseconds, so 60000 is one minute.
        QTest::newRow("full poll interval in ms") << full << "remotePollInterval" << QVariant(60000);
        // Lists compare element by element and in order, so a getter that sorted its result would
        // fail here.
        QTest::newRow("full forbidden characters")
            << full << "forbiddenFilenameCharacters" << QVariant(QStringList{"\\", "/", ":"});
        QTest::newRow("full forbidden basenames")
            << full << "forbiddenFilenameBasenames" << QVariant(QStringList{"con", "prn"});
        QTest::newRow("full forbidden names") << full << "forbiddenFilenames" << QVariant(QStringList{".htaccess"});
        // The first extension is a single space. It has to come through as it is, neither trimmed
        // nor dropped as blank.
        QTest::newRow("full forbidden extensions")
            << full << "forbiddenFilenameExtensions" << QVariant(QStringList{" ", ".filepart"});
        // The expected value is an empty string list inside a QVariant, which is not the same as
        // an invalid QVariant.
        QTest::newRow("empty forbidden characters")
            << empty << "forbiddenFilenameCharacters" << QVariant(QStringList());
        QTest::newRow("full direct editing etag") << full << "directEditingEtag" << QVariant(QStringLiteral("abc"));
    }

    // Runs once for each row of queries_data(), with a Capabilities object of its own.
    void queries()
    {
        QFETCH(QByteArray, fixture);
        QFETCH(QString, query);
        QFETCH(QVariant, expected);

        const auto caps = fromJson(fixture.constData());
        // The lambdas capture caps by reference, which works because both live until the end of
        // this function. Building the hash calls no getter; only the entry the row asks for runs.
        // Wrapping each result in a QVariant gives getters of different return types one
        // signature, and the push flags go through int so they can be compared with a plain
        // number.
        const QHash<QString, std::function<QVariant()>> queries{
            {"isValid", [&] { return QVariant(caps.isValid()); }},
            {"shareAPI", [&] { return QVariant(caps.shareAPI()); }},
            {"sharePublicLink", [&] { return QVariant(caps.sharePublicLink()); }},
            {"sharePublicLinkEnforcePassword", [&] { return QVariant(caps.sharePublicLinkEnforcePassword()); }},
            {"sharePublicLinkAskOptionalPassword", [&] { return QVariant(caps.sharePublicLinkAskOptionalPassword()); }},
            {"sharePublicLinkEnforceExpireDate", [&] { return QVariant(caps.sharePublicLinkEnforceExpireDate()); }},
            {"sharePublicLinkExpireDateDays", [&] { return QVariant(caps.sharePublicLinkExpireDateDays()); }},
            {"shareInternalEnforceExpireDate", [&] { return QVariant(caps.shareInternalEnforceExpireDate()); }},
            {"shareInternalExpireDateDays", [&] { return QVariant(caps.shareInternalExpireDateDays()); }},
            {"shareRemoteEnforceExpireDate", [&] { return QVariant(caps.shareRemoteEnforceExpireDate()); }},
            {"shareRemoteExpireDateDays", [&] { return QVariant(caps.shareRemoteExpireDateDays()); }},
            {"shareEmailPasswordEnforced", [&] { return QVariant(caps.shareEmailPasswordEnforced()); }},
            {"shareResharing", [&] { return QVariant(caps.shareResharing()); }},
            {"shareDefaultPermissions", [&] { return QVariant(caps.shareDefaultPermissions()); }},
            {"filesLockAvailable", [&] { return QVariant(caps.filesLockAvailable()); }},
            {"filesLockTypeAvailable", [&] { return QVariant(caps.filesLockTypeAvailable()); }},
            {"maxChunkSize", [&] { return QVariant(caps.maxChunkSize()); }},
            {"maxConcurrentChunkUploads", [&] { return QVariant(caps.maxConcurrentChunkUploads()); }},
            {"clientSideEncryptionAvailable", [&] { return QVariant(caps.clientSideEncryptionAvailable()); }},
            {"hasActivities", [&] { return QVariant(caps.hasActivities()); }},
            {"notificationsAvailable", [&] { return QVariant(caps.notificationsAvailable()); }},
            {"userStatus", [&] { return QVariant(caps.userStatus()); }},
            {"userStatusSupportsEmoji", [&] { return QVariant(caps.userStatusSupportsEmoji()); }},
            {"userStatusSupportsBusy", [&] { return QVariant(caps.userStatusSupportsBusy()); }},
            {"groupFoldersAvailable", [&] { return QVariant(caps.groupFoldersAvailable()); }},
            {"cvGlimmetEnabled", [&] { return QVariant(caps.cvGlimmetEnabled()); }},
            {"availablePushNotifications", [&] { return QVariant(int(caps.availablePushNotifications())); }},
            {"pushNotificationsWebSocketUrl", [&] { return QVariant(caps.pushNotificationsWebSocketUrl()); }},
            {"serverVersion", [&] { return QVariant(caps.serverVersion()); }},
            {"remotePollInterval", [&] { return QVariant(caps.remotePollInterval()); }},
            {"forbiddenFilenameCharacters", [&] { return QVariant(caps.forbiddenFilenameCharacters()); }},
            {"forbiddenFilenameBasenames", [&] { return QVariant(caps.forbiddenFilenameBasenames()); }},
            {"forbiddenFilenames", [&] { return QVariant(caps.forbiddenFilenames()); }},
            {"forbiddenFilenameExtensions", [&] { return QVariant(caps.forbiddenFilenameExtensions()); }},
            {"directEditingEtag", [&] { return QVariant(caps.directEditingEtag()); }},
        };
        // A misspelt query in a row stops here and prints its name. Without this check value()
        // would return an empty std::function, and calling that throws.
        QVERIFY2(queries.contains(query), qPrintable(query));
        QCOMPARE(queries.value(query)(), expected);
    }

    // Complements the numeric rows by asking for the flag through its enumerator. The sparse
    // fixture yields the number 2, and Files must not be set in it, so Files cannot be that bit.
    void pushFlagTest()
    {
        const auto caps = fromJson(fullFixture);
        QVERIFY(caps.availablePushNotifications().testFlag(PushNotificationType::Files));
        QVERIFY(!fromJson(sparseFixture).availablePushNotifications().testFlag(PushNotificationType::Files));
    }

    // Follows one editor through a copy of the capabilities: found by the copy, kept apart by main
    // and optional types, and still alive once the original has been replaced.
    void directEditorsAreSharedByCopies()
    {
        const QMimeDatabase db;
        const auto markdown = db.mimeTypeForName(QStringLiteral("text/markdown"));
        const auto plain = db.mimeTypeForName(QStringLiteral("text/plain"));
        const auto png = db.mimeTypeForName(QStringLiteral("image/png"));

        Capabilities caps = fromJson(fullFixture);
        // The test keeps only a bare pointer and does not delete the editor, because
        // addDirectEditor() hands it over to the capabilities.
        auto editor = new DirectEditor(QStringLiteral("text"), QStringLiteral("Text"));
        editor->addMimetype("text/markdown");
        editor->addOptionalMimetype("text/plain");
        caps.addDirectEditor(editor);

        const Capabilities copy = caps;
        // Compares pointers, so the copy has to return the very same editor and not a duplicate of
        // it.
        QCOMPARE(copy.getDirectEditorForMimetype(markdown), editor);
        // text/plain was registered as optional only, so the main lookup finds nothing and the
        // optional lookup below finds the editor. image/png was not registered at all and gives a
        // null pointer.
        QCOMPARE(copy.getDirectEditorForMimetype(plain), nullptr);
        QCOMPARE(copy.getDirectEditorForOptionalMimetype(plain), editor);
        QCOMPARE(copy.getDirectEditorForMimetype(png), nullptr);
        QCOMPARE(copy.getDirectEditorForMimetype(markdown)->id(), QStringLiteral("text"));

        // Assigning an empty object makes the original let go of its editors. The check of the
        // name further down reads through the stored pointer, so it needs an editor that is still
        // alive.
        caps = Capabilities();
        // The copy still owns the editor.
        QCOMPARE(copy.directEditors().size(), 1);
        QCOMPARE(copy.directEditors().first()->name(), QStringLiteral("Text"));
    }
};

// Uses a main function with a QCoreApplication only, so the test runs without a display. The moc
// output is included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestCapabilities)
#include "tst_capabilities.moc"
