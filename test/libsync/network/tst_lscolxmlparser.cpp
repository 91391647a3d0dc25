#include "network/lscolxmlparser.h"

#include <QTest>

using namespace Kiv;

namespace {

QByteArray multistatus(const QByteArray &responses)
{
    return "<?xml version=\"1.0\"?>\n<d:multistatus xmlns:d=\"DAV:\" xmlns:vd=\"http://vandra.invalid/ns\">" + responses
        + "</d:multistatus>";
}

} // namespace

class TestLsColXMLParser : public QObject {
    Q_OBJECT

private slots:
    void folderAndChildren()
    {
        const QByteArray xml = multistatus(
            "<d:response><d:href>/remote.php/dav/files/alice/Docs/</d:href>"
            "<d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>"
            "<d:getetag>\"abc\"</d:getetag><vd:size>42</vd:size></d:prop>"
            "<d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
            "<d:propstat><d:prop><vd:fileid/></d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>"
            "</d:response>"
            "<d:response><d:href>http://host:8080/remote.php/dav/files/alice/Docs/a%20b%C3%A4.txt</d:href>"
            "<d:propstat><d:prop><d:resourcetype/><vd:share-types><vd:share-type>0</vd:share-type>"
            "<vd:share-type>3</vd:share-type></vd:share-types>"
            "<vd:system-tags><vd:system-tag vd:id=\"7\">Red</vd:system-tag></vd:system-tags>"
            "<vd:tags><vd:tag>one</vd:tag><vd:tag>two</vd:tag></vd:tags></d:prop>"
            "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
            "<d:response><d:href>/remote.php/dav/files/alice/Docs/gone</d:href>"
            "<d:status>HTTP/1.1 404 Not Found</d:status></d:response>");

        const auto result = LsColXMLParser::parse(xml);
        QVERIFY2(result.isValid(), qPrintable(result.isValid() ? QString() : result.error()));
        QCOMPARE(result->size(), 2);

        const DavResponse &folder = result->at(0);
        QCOMPARE(folder.path, QStringLiteral("/remote.php/dav/files/alice/Docs/"));
        QVERIFY(folder.isCollection);
        QCOMPARE(folder.properties.value(QStringLiteral("resourcetype")), QStringLiteral("collection"));
        QCOMPARE(folder.properties.value(QStringLiteral("getetag")), QStringLiteral("\"abc\""));
        QCOMPARE(folder.properties.value(QStringLiteral("size")), QStringLiteral("42"));
        QVERIFY(!folder.properties.contains(QStringLiteral("fileid")));

        const DavResponse &file = result->at(1);
        QCOMPARE(file.path, QString::fromUtf8("/remote.php/dav/files/alice/Docs/a b\xC3\xA4.txt"));
        QVERIFY(!file.isCollection);
        QCOMPARE(file.properties.value(QStringLiteral("resourcetype")), QString());
        QCOMPARE(file.properties.value(QStringLiteral("share-types")), QStringLiteral("0,3"));
        QCOMPARE(file.richProperties.value(QStringLiteral("tags")).toStringList(),
            QStringList({QStringLiteral("one"), QStringLiteral("two")}));
        const QVariantList systemTags = file.richProperties.value(QStringLiteral("system-tags")).toList();
        QCOMPARE(systemTags.size(), 1);
        QCOMPARE(systemTags.first().toMap().value(QStringLiteral("tag")).toString(), QStringLiteral("Red"));
        QCOMPARE(systemTags.first().toMap().value(QStringLiteral("id")).toString(), QStringLiteral("7"));
    }

    void plainFormGivesTheSameEntries_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::newRow("properties of several forms")
            << multistatus("<d:response><d:href>/dav/Docs/</d:href>"
                           "<d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>"
                           "<d:getetag>\"abc\"</d:getetag><vd:size>42</vd:size></d:prop>"
                           "<d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
                           "<d:propstat><d:prop><vd:fileid/><vd:permissions/></d:prop><d:status>HTTP/1.1 404 Not "
                           "Found</d:status></d:propstat>"
                           "</d:response>"
                           "<d:response><d:href>http://host/dav/Docs/a%20b%C3%A4.txt</d:href>"
                           "<d:propstat><d:prop><d:resourcetype/><vd:share-types><vd:share-type>0</vd:share-type>"
                           "<vd:share-type>3</vd:share-type></vd:share-types>"
                           "<vd:system-tags><vd:system-tag vd:id=\"7\">Red</vd:system-tag></vd:system-tags>"
                           "<vd:checksums><vd:checksum>SHA1:ab</vd:checksum></vd:checksums>"
                           "<d:getlastmodified>Mon, 01 Dec 2025 10:00:00 GMT</d:getlastmodified></d:prop>"
                           "<d:status>HTTP/1.1  200  OK</d:status></d:propstat></d:response>"
                           "<d:response><d:href>/dav/Docs/gone</d:href>"
                           "<d:status>HTTP/1.1 404 Not Found</d:status></d:response>");
        // As a WebDAV server indents it, with the answered properties after the missing ones.
        QTest::newRow("indented, missing properties first") << QByteArray(
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\" "
            "xmlns:ns1=\"http://vandra.invalid/ns\">\n"
            "<D:response>\n  <D:href>/dav/d1/f%2520x.txt</D:href>\n"
            "  <D:propstat>\n    <D:prop>\n      <ns1:size/>\n      <ns1:id/>\n    </D:prop>\n"
            "    <D:status>HTTP/1.1 404 Not Found</D:status>\n  </D:propstat>\n"
            "  <D:propstat>\n    <D:prop>\n      <D:resourcetype/>\n      "
            "<D:getcontentlength>1000</D:getcontentlength>\n"
            "      <D:getetag>\"3e8-5f\"</D:getetag>\n    </D:prop>\n    <D:status>HTTP/1.1 200 OK</D:status>\n"
            "  </D:propstat>\n</D:response>\n</D:multistatus>\n");
    }

    /// The listing form leaves the structured properties out and nothing else.
    void plainFormGivesTheSameEntries()
    {
        QFETCH(QByteArray, xml);
        const auto rich = LsColXMLParser::parse(xml);
        const auto plain = LsColXMLParser::parse(xml, LsColXMLParser::PlainProperties);
        QVERIFY(rich.isValid());
        QVERIFY(plain.isValid());
        QVERIFY(!rich->isEmpty());
        QCOMPARE(plain->size(), rich->size());
        for (int i = 0; i < rich->size(); ++i) {
            QCOMPARE(plain->at(i).path, rich->at(i).path);
            QCOMPARE(plain->at(i).isCollection, rich->at(i).isCollection);
            QCOMPARE(plain->at(i).properties, rich->at(i).properties);
            QVERIFY(plain->at(i).richProperties.isEmpty());
            QVERIFY(!rich->at(i).richProperties.isEmpty());
        }
    }

    void trailingSlashFollowsType()
    {
        const QByteArray xml = multistatus(
            "<d:response><d:href>/dav/folder</d:href><d:propstat><d:prop><d:resourcetype><d:collection/>"
            "</d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
            "<d:response><d:href>/dav/file/</d:href><d:propstat><d:prop><d:resourcetype/></d:prop>"
            "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>");
        const auto result = LsColXMLParser::parse(xml);
        QVERIFY(result.isValid());
        QCOMPARE(result->at(0).path, QStringLiteral("/dav/folder/"));
        QCOMPARE(result->at(1).path, QStringLiteral("/dav/file"));
    }

    void rejected_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::newRow("empty body") << QByteArray();
        QTest::newRow("html page") << QByteArray("<html><body>Login</body></html>");
        QTest::newRow("multistatus outside DAV namespace")
            << QByteArray("<multistatus><response><href>/a</href></response></multistatus>");
        QTest::newRow("cut off") << multistatus("<d:response><d:href>/a</d:href>").left(80);
        QTest::newRow("response without href")
            << multistatus("<d:response><d:propstat><d:prop/></d:propstat></d:response>");
        QTest::newRow("not XML") << QByteArray("{\"json\": true}");
    }

    void rejected()
    {
        QFETCH(QByteArray, xml);
        QVERIFY(!LsColXMLParser::parse(xml).isValid());
    }
};

QTEST_GUILESS_MAIN(TestLsColXMLParser)
#include "tst_lscolxmlparser.moc"
