/*
 * Feeds hand-written WebDAV multistatus replies to LsColXMLParser and DavListing and checks the
 * paths, properties and refusals that come out. A parse gives either a list of entries or an
 * error, so the tests ask isValid() before they read entries. The table-driven tests run one
 * document through the parser's default form and its PlainProperties form, so that a difference
 * between the two readers shows up as a failing row. No network or shared state is involved, and
 * the tests can run in any order.
 */
#include "network/lscolxmlparser.h"

#include <QTest>

using namespace Kiv;

namespace {

// Wraps response elements in a complete document. The root binds d to DAV: and vd to the server's
// own namespace, so rows can use both prefixes without declaring them; a row that needs other
// bindings adds them further down or writes its own root.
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
        // Three responses: a folder with one answered and one 404 property block, a file whose
        // href is a full URL, and an entry whose own status is 404.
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
        // The response that is itself 404 gives no entry, so three responses make two.
        QCOMPARE(result->size(), 2);

        const DavResponse &folder = result->at(0);
        QCOMPARE(folder.path, QStringLiteral("/remote.php/dav/files/alice/Docs/"));
        QVERIFY(folder.isCollection);
        // A property made of child elements becomes text by their local names: d:collection inside
        // resourcetype gives "collection".
        QCOMPARE(folder.properties.value(QStringLiteral("resourcetype")), QStringLiteral("collection"));
        // The quotes belong to the ETag's value and are kept.
        QCOMPARE(folder.properties.value(QStringLiteral("getetag")), QStringLiteral("\"abc\""));
        QCOMPARE(folder.properties.value(QStringLiteral("size")), QStringLiteral("42"));
        // The server answered fileid with 404, so the key is absent and not present with an empty
        // value.
        QVERIFY(!folder.properties.contains(QStringLiteral("fileid")));

        const DavResponse &file = result->at(1);
        // Scheme, host and port are dropped from the href and the rest is percent-decoded:
        // "a%20b%C3%A4.txt" becomes "a bä.txt".
        QCOMPARE(file.path, QString::fromUtf8("/remote.php/dav/files/alice/Docs/a b\xC3\xA4.txt"));
        QVERIFY(!file.isCollection);
        // value() also gives an empty string for an absent key, so this line holds whether or not
        // the empty element is stored.
        QCOMPARE(file.properties.value(QStringLiteral("resourcetype")), QString());
        // Repeated children are joined with commas: 0 and 3 become "0,3". The rich form below
        // keeps such lists apart.
        QCOMPARE(file.properties.value(QStringLiteral("share-types")), QStringLiteral("0,3"));
        QCOMPARE(file.richProperties.value(QStringLiteral("tags")).toStringList(),
            QStringList({QStringLiteral("one"), QStringLiteral("two")}));
        // A system tag becomes a map: its text stands under "tag" and its vd:id attribute under
        // "id", without the prefix.
        const QVariantList systemTags = file.richProperties.value(QStringLiteral("system-tags")).toList();
        QCOMPARE(systemTags.size(), 1);
        QCOMPARE(systemTags.first().toMap().value(QStringLiteral("tag")).toString(), QStringLiteral("Red"));
        QCOMPARE(systemTags.first().toMap().value(QStringLiteral("id")).toString(), QStringLiteral("7"));
    }

    // Documents that both forms must accept and read alike. An entry in a row needs at least one
    // answered property, because the test also checks that the full form's richProperties are not
    // empty.
    void plainFormGivesTheSameEntries_data()
    {
        QTest::addColumn<QByteArray>("xml");
        // Covers a folder, a file with structured properties, a dropped 404 response and a status
        // line with doubled spaces.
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
        // White space, tabs and loose text stand between the elements. The ETag has line breaks
        // around its quoted value but none inside it, so it is accepted, unlike the broken ones in
        // rejected_data().
        QTest::newRow("indented with tabs and CR LF, text beside elements")
            << QByteArray("<?xml version=\"1.0\"?>\r\n<d:multistatus xmlns:d=\"DAV:\">\r\n\t<d:response>\r\n"
                          "\t\t<d:href>/dav/t.txt</d:href>\r\n\t\t<d:propstat>\r\n\t\t\t<d:prop> stray <d:getetag>"
                          "\r\n\t\"e\" </d:getetag>\r\n\t\t\t</d:prop>\t<d:status> HTTP/1.1 200 OK </d:status>"
                          "\r\n\t\t</d:propstat>\r\n\t</d:response>\r\n</d:multistatus>\r\n");
        // Text that can't be taken over byte for byte: the ETag decodes to "xAB<>'" in its quotes,
        // the permissions join to RWD across a comment and a processing instruction, and XML turns
        // CR LF and a lone CR into LF. The last character reference lies above U+FFFF and takes
        // two QChar units.
        QTest::newRow("references, comments and line ends in text") << multistatus(
            "<d:response><d:href>/dav/a&amp;b%20c</d:href>"
            "<d:propstat><d:prop><d:resourcetype/><d:getetag>&quot;x&#x41;&#66;&lt;&gt;&apos;&quot;</d:getetag>"
            "<vd:permissions>R<!-- note -->W<?pi data?>D</vd:permissions>"
            "<vd:checksums>SHA1:1\r\nMD5:2\rADLER32:3</vd:checksums>"
            "<vd:owner-display-name>&#xE9;t&#233;&#x1F600;</vd:owner-display-name></d:prop>"
            "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>");
        // Elements count by namespace and local name, not by prefix. The response in urn:other
        // answers no property, so an entry made from it would fail the check on richProperties.
        // The last response has no status line, and its properties still count as answered.
        QTest::newRow("default namespace, prefixes declared below the root and redeclared")
            << QByteArray("<?xml version='1.0' encoding='UTF-8'?><multistatus xmlns=\"DAV:\"><response "
                          "xmlns:x=\"http://vandra.invalid/ns\"><href>/dav/d/</href><propstat><prop>"
                          "<resourcetype><collection/><x:calendar x:kind='a'/></resourcetype><x:size>7</x:size>"
                          "<getetag xmlns=\"urn:other\">\"other\"</getetag></prop>"
                          "<status>HTTP/1.1 200 OK</status></propstat>"
                          "<propstat xmlns:x=\"urn:moved\"><prop><x:id>9</x:id></prop></propstat></response>"
                          "<response xmlns=\"urn:other\"><href>/dav/skipped</href></response>"
                          "<response><href>/dav/d/f</href><propstat><prop><resourcetype></resourcetype>"
                          "<getcontentlength> 12 </getcontentlength></prop></propstat></response></multistatus>");
        // One response repeats its href and getetag, answers vd:size and then refuses it, and
        // hides another href in an unknown element; both readers must settle these repeats in the
        // same way.
        QTest::newRow("later answers win, failed answers and unknown elements are left out") << multistatus(
            "<d:response><d:status>HTTP/1.1 200 OK</d:status><d:href>/dav/old</d:href>"
            "<d:href>/dav/f</d:href><vd:extra><d:href>/dav/wrong</d:href></vd:extra>"
            "<d:propstat><d:prop><d:getetag>\"1\"</d:getetag><vd:size>1</vd:size></d:prop></d:propstat>"
            "<d:propstat><d:prop><d:getetag>\"2\"</d:getetag><vd:id>i</vd:id></d:prop>"
            "<d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
            "<d:propstat><d:prop><vd:size>3</vd:size></d:prop><d:status>HTTP/1.1 403 Forbidden</d:status>"
            "</d:propstat></d:response>"
            "<d:response><d:href> http://host/dav/%C3%A4/ </d:href><d:propstat><d:prop>"
            "<d:resourcetype><d:collection/></d:resourcetype><vd:share-types> </vd:share-types>"
            "</d:prop></d:propstat></d:response>");
        // Status lines that a loose number check would misread: "2000" starts with 200, "2a0"
        // starts with 2, and "+20" is a number to many conversions. One line has no reason phrase
        // and a space in front.
        QTest::newRow("status lines at the edges of success") << multistatus(
            "<d:response><d:href>/dav/s</d:href>"
            "<d:propstat><d:prop><vd:size>1</vd:size></d:prop><d:status>HTTP/1.1 299 Edge</d:status></d:propstat>"
            "<d:propstat><d:prop><vd:id>2</vd:id></d:prop><d:status>HTTP/1.1 2000 Long</d:status></d:propstat>"
            "<d:propstat><d:prop><vd:fileid>3</vd:fileid></d:prop><d:status>HTTP/1.1 2a0 X</d:status></d:propstat>"
            "<d:propstat><d:prop><d:getetag>\"4\"</d:getetag></d:prop><d:status>HTTP/1.1 +20</d:status></d:propstat>"
            "<d:propstat><d:prop><vd:permissions>RW</vd:permissions></d:prop><d:status> HTTP/1.1 200</d:status>"
            "</d:propstat></d:response>");
        // Each response declares its own prefixes, as a WebDAV server writes them; the same prefix means another
        // namespace in the next response, and in an element inside one.
        QTest::newRow("prefixes bound per response") << QByteArray(
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\" "
            "xmlns:ns0=\"DAV:\">\n<D:response xmlns:lp1=\"DAV:\" xmlns:g0=\"DAV:\" "
            "xmlns:g1=\"http://vandra.invalid/ns\">"
            "<D:href>/dav/d/</D:href><D:propstat><D:prop><lp1:resourcetype><D:collection/></lp1:resourcetype>"
            "<lp1:getetag>\"d\"</lp1:getetag></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
            "<D:propstat><D:prop><g0:getcontentlength/><g1:size/></D:prop><D:status>HTTP/1.1 404 Not Found</D:status>"
            "</D:propstat></D:response>\n"
            "<D:response xmlns:lp1=\"DAV:\" xmlns:g0=\"http://vandra.invalid/ns\">"
            "<D:href>/dav/d/f</D:href><g0:href>/dav/wrong</g0:href><D:propstat><D:prop><lp1:resourcetype/>"
            "<lp1:getcontentlength>5</lp1:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
            "<g0:status>HTTP/1.1 404 Not Found</g0:status></D:propstat>"
            "<D:propstat><D:prop><g0:size/></D:prop><lp1:status>HTTP/1.1 404 Not Found</lp1:status></D:propstat>"
            "</D:response>\n"
            "<D:response xmlns:g0=\"urn:other\"><D:href>/dav/d/g</D:href><g0:propstat><D:prop><g0:size>1</g0:size>"
            "</D:prop></g0:propstat><D:propstat><D:prop><D:getetag>\"g\"</D:getetag></D:prop>"
            "<D:prop xmlns:D=\"urn:other\"><D:getetag>\"no\"</D:getetag></D:prop></D:propstat></D:response>\n"
            "<D:response><D:href>/dav/d/h</D:href><D:propstat><D:prop><D:getetag>\"h\"</D:getetag></D:prop></"
            "D:propstat>"
            "</D:response>\n</D:multistatus>\n");
        // Seven prefixes are in scope here, two from the root and five from the response. The
        // prefix x is rebound to another namespace in one propstat and must mean DAV: again once
        // that element ends; the last propstat does the same to d.
        QTest::newRow("a prefix rebound inside one response, more prefixes than a few") << multistatus(
            "<d:response xmlns:a=\"urn:a\" xmlns:b=\"urn:b\" xmlns:c=\"urn:c\" xmlns:e=\"urn:e\" "
            "xmlns:x=\"DAV:\"><x:href>/dav/r</x:href>"
            "<x:propstat xmlns:x=\"urn:other\"><d:prop><vd:size>1</vd:size></d:prop></x:propstat>"
            "<x:propstat><a:prop/><b:prop/><c:prop/><e:prop/><x:prop><a:id a:k=\"1\">i</a:id>"
            "<x:status xmlns:x=\"urn:other\">HTTP/1.1 404 Not Found</x:status><b:fileid>f</b:fileid>"
            "</x:prop><x:status>HTTP/1.1 200 OK</x:status></x:propstat>"
            "<d:propstat xmlns:d=\"urn:other\" xmlns:x=\"DAV:\"><x:prop><c:permissions>RW</c:permissions>"
            "</x:prop><d:status>HTTP/1.1 403 Forbidden</d:status></d:propstat></d:response>");
        // Matching by local name alone would go wrong here. If the 404 in o:status counted, the
        // block's properties would be dropped and the entry would have none, which the test
        // refuses.
        QTest::newRow("the same local name in two namespaces") << multistatus(
            "<d:response xmlns:o=\"urn:other\"><o:response><d:href>/dav/o</d:href></o:response>"
            "<d:href>/dav/n</d:href><o:href>/dav/o</o:href><d:propstat><o:prop><d:getetag>\"o\"</d:getetag>"
            "</o:prop><d:prop><d:getetag>\"1\"</d:getetag><o:getetag>\"2\"</o:getetag>"
            "<d:resourcetype><o:collection/></d:resourcetype></d:prop><o:status>HTTP/1.1 404 No</o:status>"
            "</d:propstat></d:response>"
            "<o:response xmlns:o=\"urn:other\"><d:href>/dav/skipped</d:href></o:response>");
        // A document type declaration and a CDATA section, in which "<c>" is text and not a tag.
        QTest::newRow("sections the lean reader leaves to the full one")
            << QByteArray("<!DOCTYPE multistatus><d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/dav/a</d:href>"
                          "<d:propstat><d:prop><d:getetag><![CDATA[\"<c>\"]]></d:getetag></d:prop></d:propstat>"
                          "</d:response></d:multistatus>");
    }

    /// The listing form leaves the structured properties out and nothing else.
    void plainFormGivesTheSameEntries()
    {
        // Compares entry by entry, in order: the same document goes through the default form and
        // the plain one.
        QFETCH(QByteArray, xml);
        const auto rich = LsColXMLParser::parse(xml);
        const auto plain = LsColXMLParser::parse(xml, LsColXMLParser::PlainProperties);
        QVERIFY(rich.isValid());
        QVERIFY(plain.isValid());
        // With an empty list the loop below would check nothing and the row would pass.
        QVERIFY(!rich->isEmpty());
        // Equal sizes are checked first, so that at(i) is in range for both lists.
        QCOMPARE(plain->size(), rich->size());
        for (int i = 0; i < rich->size(); ++i) {
            QCOMPARE(plain->at(i).path, rich->at(i).path);
            QCOMPARE(plain->at(i).isCollection, rich->at(i).isCollection);
            QCOMPARE(plain->at(i).properties, rich->at(i).properties);
            QVERIFY(plain->at(i).richProperties.isEmpty());
            // The full form fills richProperties even where an entry has plain text values only,
            // such as a lone getetag.
            QVERIFY(!rich->at(i).richProperties.isEmpty());
        }
    }

    // The final path follows resourcetype, not the slash the server wrote: "/dav/folder" with a
    // collection gains a slash and "/dav/file/" without one loses it. Code that compares paths can
    // rely on a trailing slash meaning a folder.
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

    // Replies that must give an error and not a shorter or empty listing, since a caller could
    // take that for files deleted on the server.
    void rejected_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::newRow("empty body") << QByteArray();
        QTest::newRow("html page") << QByteArray("<html><body>Login</body></html>");
        // The element names are right, but without the DAV: namespace they are other elements.
        QTest::newRow("multistatus outside DAV namespace")
            << QByteArray("<multistatus><response><href>/a</href></response></multistatus>");
        // The opening that multistatus() writes is 88 bytes long, so a cut at 80 falls inside the
        // root's start tag.
        QTest::newRow("cut off") << multistatus("<d:response><d:href>/a</d:href>").left(80);
        // Without an href the properties belong to no path; the whole reply is refused, not just
        // this response.
        QTest::newRow("response without href")
            << multistatus("<d:response><d:propstat><d:prop/></d:propstat></d:response>");
        QTest::newRow("not XML") << QByteArray("{\"json\": true}");
        QTest::newRow("end tag of another element")
            << multistatus("<d:response><d:href>/a</d:href></d:propstat></d:response>");
        // The name continues past the expected one, so comparing just the first bytes of the end
        // tag would accept it.
        QTest::newRow("end tag longer than the element's name")
            << multistatus("<d:response><d:href>/a</d:hrefx></d:response>");
        QTest::newRow("end tag with a second prefix") << multistatus("<d:response><d:href>/a</d:href:x></d:response>");
        QTest::newRow("end tag with something after its name")
            << multistatus("<d:response><d:href>/a</d:href x></d:response>");
        const QByteArray whole = multistatus("<d:response><d:href>/a</d:href></d:response>");
        // "</d:href" is 8 bytes long, so the data ends right after the name, before the closing
        // bracket.
        QTest::newRow("end tag cut off after its name") << whole.left(whole.indexOf("</d:href") + 8);
        QTest::newRow("undeclared prefix") << multistatus("<d:response><x:href>/a</x:href></d:response>");
        // A prefix is valid within the element that declares it; x is used again after x:a has
        // closed.
        QTest::newRow("prefix of an element that ended") << multistatus(
            "<d:response><x:a xmlns:x=\"DAV:\"><x:b/></x:a><d:href>/a</d:href><x:href>/b</x:href></d:response>");
        // The same scope rule for attributes: x was declared on the href and is gone on the
        // propstat.
        QTest::newRow("attribute prefix of an element that ended") << multistatus(
            "<d:response><d:href xmlns:x=\"urn:x\" x:a=\"1\">/a</d:href><d:propstat x:a=\"1\"/></d:response>");
        // XML itself defines five names (amp, lt, gt, apos, quot); nbsp comes from HTML and is
        // undeclared here.
        QTest::newRow("unknown entity") << multistatus("<d:response><d:href>/a&nbsp;</d:href></d:response>");
        // XML requires white space between two attributes.
        QTest::newRow("attributes run together")
            << multistatus("<d:response a=\"1\"b=\"2\"><d:href>/a</d:href></d:response>");
        QTest::newRow("element in an href") << multistatus("<d:response><d:href>/a<b/></d:href></d:response>");
        QTest::newRow("control character") << multistatus("<d:response><d:href>/a\x01</d:href></d:response>");
        // The byte 0xFF occurs in no valid UTF-8 sequence.
        QTest::newRow("not UTF-8") << multistatus("<d:response><d:href>/a\xff</d:href></d:response>");
        // An ETag goes into the next request's If-Match: a line break in it would add headers of its own.
        const auto withEtag = [](const QByteArray &etag) {
            return multistatus("<d:response><d:href>/a</d:href><d:propstat><d:prop><d:getetag>" + etag
                + "</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>");
        };
        // The line break is written as character references and appears only once the text is
        // decoded, so the check has to look at the decoded value.
        QTest::newRow("ETag with CR LF") << withEtag("\"e1\"&#13;&#10;X-Injected: 1");
        QTest::newRow("ETag with a line break") << withEtag("\"e1\"\nX-Injected: 1");
        // Built from a count and a character, because a string literal would be read up to its
        // first NUL. Start and end tag carry the same name, so the NUL itself is the reason for
        // refusal and not a mismatch.
        const QByteArray nul(1, '\0');
        QTest::newRow("NUL in a name") << multistatus(
            "<d:response><d:hr" + nul + "ef>/a</d:hr" + nul + "ef></d:response>");
        // The reply cut off inside the last end tag, in a buffer whose bytes go on: nothing past its end is read.
        static const QByteArray longer = whole;
        // fromRawData() makes no copy, so the bytes must outlive this function, which is why the
        // array above is static. The view stops 3 bytes short, before "us>", while the rest still
        // follows in memory; a reader that ran past the size would see a complete document and
        // accept it.
        QTest::newRow("cut off in a buffer that goes on")
            << QByteArray::fromRawData(longer.constData(), longer.size() - 3);
    }

    /// Both forms refuse it.
    void rejected()
    {
        QFETCH(QByteArray, xml);
        QVERIFY(!LsColXMLParser::parse(xml).isValid());
        QVERIFY(!LsColXMLParser::parse(xml, LsColXMLParser::PlainProperties).isValid());
        // DavListing has its own entry point and must refuse the same input.
        QVERIFY(!DavListing::parse(xml).isValid());
    }

    /// A pretty-printed ETag keeps its surrounding white space and is fine.
    void etagBetweenLineBreaks()
    {
        // The counterpart to the refused ETags: here the breaks stand outside the quoted value, so
        // trimming removes them and none can reach a request header.
        const QByteArray xml = multistatus("<d:response><d:href>/a</d:href><d:propstat><d:prop><d:getetag>\n  "
                                           "\"e1\"\n</d:getetag></d:prop></d:propstat></d:response>");
        QVERIFY(LsColXMLParser::parse(xml).isValid());
        const auto listing = DavListing::parse(xml);
        QVERIFY(listing.isValid());
        QCOMPARE(listing->property(listing->entries().front(), "getetag")->trimmed(), QByteArrayView("\"e1\""));
    }

    /// Values are views of the reply where it holds them as they are.
    void listingLooksValuesUp()
    {
        // The reply is a temporary that is gone after this statement, so the listing must hold on
        // to the bytes its views point into.
        const auto listing = DavListing::parse(
            multistatus("<d:response><d:href>/dav/f</d:href><d:propstat><d:prop><d:getetag>\"1\"</d:getetag>"
                        "<vd:size/><vd:id>a&amp;b</vd:id></d:prop></d:propstat></d:response>"));
        QVERIFY(listing.isValid());
        QCOMPARE(listing->entries().size(), size_t(1));
        const DavListing::Entry &entry = listing->entries().front();
        QCOMPARE(*listing->property(entry, "getetag"), QByteArrayView("\"1\""));
        // An empty element is found and has an empty value; a property the reply doesn't name,
        // such as fileid below, is not found at all. Callers can tell the two apart.
        QVERIFY(listing->property(entry, "size"));
        QVERIFY(listing->property(entry, "size")->isEmpty());
        // The reply holds "a&amp;b", so the decoded value can't be a view of its bytes and needs
        // storage of its own.
        QCOMPARE(*listing->property(entry, "id"), QByteArrayView("a&b"));
        QVERIFY(!listing->property(entry, "fileid"));
    }
};

QTEST_GUILESS_MAIN(TestLsColXMLParser)
#include "tst_lscolxmlparser.moc"
