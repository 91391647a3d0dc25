/*
 * Checks utility functions that build URLs and paths, format sizes and times, name conflict files
 * and integrate with the Linux desktop. The text functions are mostly driven by tables that pair
 * inputs with exact expected strings. The desktop tests work inside a Test::TestEnv: they prepare
 * desktop entries and mimeapps.list there, call the function and read the resulting files back.
 * The locale and application name set once at the start apply to all tests.
 */
#include "utility.h"

#include "testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <cerrno>
#include <limits>

using namespace Kiv;

namespace {

// A missing file and an empty one both give an empty string, so tests that care about the
// difference also ask QFile::exists(). Opening without text mode keeps line ends as written.
QString readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

class TestUtility : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Runs before the first test, so number formats do not depend on the language settings of
        // the machine.
        QLocale::setDefault(QLocale::c());
        QCoreApplication::setApplicationName(QStringLiteral("vandra"));
    }

    void concatUrlPath_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("expected");
        QTest::newRow("base without path") << "https://h.example"
                                           << "/index.php/204"
                                           << ""
                                           << "https://h.example/index.php/204";
        // The sub-path of the base must be kept. Resolving "/index.php/204" as an ordinary URL
        // reference would replace "/cloud".
        QTest::newRow("base with sub-path") << "https://h.example/cloud"
                                            << "/index.php/204"
                                            << ""
                                            << "https://h.example/cloud/index.php/204";
        // Exactly one slash joins the parts, whichever side brings it; the next row has it on
        // neither side.
        QTest::newRow("base with trailing slash") << "https://h.example/cloud/"
                                                  << "index.php"
                                                  << ""
                                                  << "https://h.example/cloud/index.php";
        QTest::newRow("query set") << "https://h.example"
                                   << "ocs/v2.php"
                                   << "format=json"
                                   << "https://h.example/ocs/v2.php?format=json";
        QTest::newRow("empty path keeps base") << "https://h.example/cloud"
                                               << ""
                                               << ""
                                               << "https://h.example/cloud";
        // The path is plain text and not yet encoded: a space becomes %20 and a percent sign %25,
        // so "100%.txt" is not taken for an escape sequence.
        QTest::newRow("special characters stay literal") << "https://h.example"
                                                         << "a b/100%.txt"
                                                         << ""
                                                         << "https://h.example/a%20b/100%25.txt";
    }
    void concatUrlPath()
    {
        QFETCH(QString, base);
        QFETCH(QString, path);
        QFETCH(QString, query);
        QFETCH(QString, expected);
        const QUrl url = Utility::concatUrlPath(QUrl(base), path, QUrlQuery(query));
        // Compared in fully encoded form, because the default form may show some characters
        // decoded and hide an encoding mistake. An empty query must not leave a "?" behind.
        QCOMPARE(url.toString(QUrl::FullyEncoded), expected);
    }

    void pathForms_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("trailing");
        QTest::addColumn<QString>("noTrailing");
        QTest::addColumn<QString>("noLeading");
        QTest::newRow("plain") << "a/b"
                               << "a/b/"
                               << "a/b"
                               << "a/b";
        // Each function touches one end only: removing the trailing slash keeps the leading one,
        // and the other way round.
        QTest::newRow("both slashes") << "/a/b/"
                                      << "/a/b/"
                                      << "/a/b"
                                      << "a/b/";
        // The root keeps its slash when trailing slashes are removed, since an empty string would
        // no longer name the root. Removing the leading slash does give an empty string.
        QTest::newRow("root") << "/"
                              << "/"
                              << "/"
                              << "";
        // Adding a trailing slash to an empty path gives "/", so a relative empty path turns into
        // the root.
        QTest::newRow("empty") << ""
                               << "/"
                               << ""
                               << "";
    }
    void pathForms()
    {
        QFETCH(QString, path);
        QFETCH(QString, trailing);
        QFETCH(QString, noTrailing);
        QFETCH(QString, noLeading);
        QCOMPARE(Utility::trailingSlashPath(path), trailing);
        QCOMPARE(Utility::noTrailingSlashPath(path), noTrailing);
        QCOMPARE(Utility::noLeadingSlashPath(path), noLeading);
    }

    void remoteRelative_data()
    {
        QTest::addColumn<QString>("full");
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("expected");
        QTest::newRow("below root") << "/Docs/a/b.txt"
                                    << "Docs"
                                    << "a/b.txt";
        // Slashes around either argument do not matter: "Docs/a" below "/Docs/" gives "a", just as
        // "/Docs/a" below "Docs" would.
        QTest::newRow("root with slashes") << "Docs/a"
                                           << "/Docs/"
                                           << "a";
        // The root relative to itself is empty, also when only one of the two ends in a slash.
        QTest::newRow("the root itself") << "/Docs"
                                         << "Docs/"
                                         << "";
        QTest::newRow("server root") << "/a/b"
                                     << "/"
                                     << "a/b";
        // A path outside the root comes back unchanged, including its leading slash, which results
        // below the root do not have.
        QTest::newRow("sibling with same prefix") << "/Documents/a"
                                                  << "Docs"
                                                  << "/Documents/a";
    }
    void remoteRelative()
    {
        QFETCH(QString, full);
        QFETCH(QString, root);
        QFETCH(QString, expected);
        QCOMPARE(Utility::fullRemotePathToRemoteSyncRootRelative(full, root), expected);
    }

    void octetsToString_data()
    {
        QTest::addColumn<qint64>("octets");
        QTest::addColumn<QString>("expected");
        // Units step at 1024, so 1023 is still given in bytes.
        QTest::newRow("zero") << qint64(0) << "0 B";
        QTest::newRow("bytes") << qint64(1023) << "1023 B";
        QTest::newRow("one kilobyte") << qint64(1024) << "1 KB";
        QTest::newRow("fraction below ten") << qint64(1536) << "1.5 KB";
        // 10199 / 1024 is about 9.96. One decimal would round it to 10.0, and the result must then
        // read "10" like other values from ten up.
        QTest::newRow("rounds up to ten") << qint64(10199) << "10 KB";
        // About 12.29 MB, shown without its fraction because it is above ten.
        QTest::newRow("no decimals from ten") << qint64(12 * 1024 * 1024 + 300000) << "12 MB";
        // The first factor is already 64 bits wide, so the product does not overflow int.
        QTest::newRow("gigabytes") << qint64(5) * 1024 * 1024 * 1024 << "5 GB";
        // Terabytes are the largest unit, so bigger values grow in number instead of changing
        // unit.
        QTest::newRow("terabytes stay terabytes") << qint64(2048) * 1024 * 1024 * 1024 * 1024 << "2048 TB";
    }
    void octetsToString()
    {
        QFETCH(qint64, octets);
        QFETCH(QString, expected);
        QCOMPARE(Utility::octetsToString(octets), expected);
    }

    void durations_data()
    {
        QTest::addColumn<quint64>("msecs");
        QTest::addColumn<QString>("one");
        QTest::addColumn<QString>("two");
        // Anything below one second counts as zero seconds; there is no smaller unit. The "(s)" is
        // the untranslated source text.
        QTest::newRow("below a second") << quint64(400) << "0 second(s)"
                                        << "0 second(s)";
        QTest::newRow("seconds") << quint64(5000) << "5 second(s)"
                                 << "5 second(s)";
        // The one-unit form rounds 1.5 minutes up to 2, while the two-unit form keeps 1 minute and
        // puts the rest into seconds.
        QTest::newRow("minute and a half") << quint64(90000) << "2 minute(s)"
                                           << "1 minute(s) 30 second(s)";
        // A second unit of zero is left out instead of being shown as "0 minute(s)".
        QTest::newRow("whole hour") << quint64(3600000) << "1 hour(s)"
                                    << "1 hour(s)";
        QTest::newRow("hour and minutes") << quint64(3600000 + 5 * 60000) << "1 hour(s)"
                                          << "1 hour(s) 5 minute(s)";
        // 119800 ms is 1 minute and 59.8 seconds. The seconds round to 60 and must carry over,
        // giving 2 minutes and not "1 minute(s) 60 second(s)".
        QTest::newRow("minor rounds into major") << quint64(2 * 60000 - 200) << "2 minute(s)"
                                                 << "2 minute(s)";
        QTest::newRow("days") << quint64(3) * 86400000 + 7200000 << "3 day(s)"
                              << "3 day(s) 2 hour(s)";
    }
    void durations()
    {
        QFETCH(quint64, msecs);
        QFETCH(QString, one);
        QFETCH(QString, two);
        QCOMPARE(Utility::durationToDescriptiveString1(msecs), one);
        QCOMPARE(Utility::durationToDescriptiveString2(msecs), two);
    }

    void timeAgo_data()
    {
        QTest::addColumn<qint64>("secondsAgo");
        QTest::addColumn<QString>("expected");
        QTest::newRow("just now") << qint64(2) << "now";
        // A time 30 seconds ahead, as with clocks that differ slightly, reads as "now" and not as
        // a negative age.
        QTest::newRow("slightly in the future") << qint64(-30) << "now";
        QTest::newRow("under a minute") << qint64(40) << "Less than a minute ago";
        // 190 seconds are 3 full minutes; the remaining 10 seconds are dropped.
        QTest::newRow("minutes") << qint64(3 * 60 + 10) << "3 minute(s) ago";
        QTest::newRow("hours") << qint64(5 * 3600) << "5 hour(s) ago";
        QTest::newRow("days") << qint64(2 * 86400 + 60) << "2 day(s) ago";
    }
    void timeAgo()
    {
        QFETCH(qint64, secondsAgo);
        QFETCH(QString, expected);
        // A fixed reference time is passed in, so the result does not depend on the clock.
        // Negative rows land after it.
        const QDateTime reference(QDate(2024, 3, 1), QTime(12, 0));
        QCOMPARE(Utility::timeAgoInWords(reference.addSecs(-secondsAgo), reference), expected);
    }

    void textHelpers()
    {
        // The ampersands of the inserted entities must not be escaped again, or "<" would end up
        // as "&amp;lt;".
        QCOMPARE(Utility::escape(QStringLiteral("<b>\"A&B\"</b>")),
            QStringLiteral("&lt;b&gt;&quot;A&amp;B&quot;&lt;/b&gt;"));
        // Hex digits are upper-cased and split into pairs; the flag chooses between colon and
        // space as separator.
        QCOMPARE(Utility::formatFingerprint("a1b2c3", true), QStringLiteral("A1:B2:C3"));
        QCOMPARE(Utility::formatFingerprint("a1b2c3", false), QStringLiteral("A1 B2 C3"));
        // The second argument is the largest number of decimals: trailing zeros go, and so does
        // the decimal point when nothing follows it.
        QCOMPARE(Utility::compactFormatDouble(2.50, 2, QStringLiteral("MB")), QStringLiteral("2.5 MB"));
        QCOMPARE(Utility::compactFormatDouble(3.0, 1), QStringLiteral("3"));
        // Case is ignored and digits compare as numbers. A plain string comparison would put
        // "File2" before "alpha", and ignoring case alone would put "file10" before "File2".
        QStringList names{QStringLiteral("file10"), QStringLiteral("File2"), QStringLiteral("alpha")};
        Utility::sortFilenames(names);
        QCOMPARE(names, (QStringList{QStringLiteral("alpha"), QStringLiteral("File2"), QStringLiteral("file10")}));
        // A drive root is recognised with or without the backslash and in either case; anything
        // after it makes it an ordinary path.
        QVERIFY(Utility::isPathWindowsDrivePartitionRoot(QStringLiteral("D:\\")));
        QVERIFY(Utility::isPathWindowsDrivePartitionRoot(QStringLiteral("c:")));
        QVERIFY(!Utility::isPathWindowsDrivePartitionRoot(QStringLiteral("D:\\Sub")));
        QVERIFY(!Utility::isPathWindowsDrivePartitionRoot(QStringLiteral("/")));
        // FILETIME counts steps of 100 ns from 1601, and the Unix epoch lies 11644473600 seconds
        // later, hence this value for zero.
        QCOMPARE(Utility::unixTimeToFiletime(0), Q_INT64_C(116444736000000000));
        // 2^40 does not fit a DWORD and must be limited to its maximum. Its low 32 bits are all
        // zero, so plain truncation would give 0.
        size_t big = size_t(1) << 40;
        QCOMPARE(Utility::convertSizeToDWORD(big), std::numeric_limits<DWORD>::max());
    }

    void fileNamesEqualFollowsCaseRule()
    {
        // Paths are normalised before the comparison, so ".." segments do not make equal files
        // look different.
        QVERIFY(Utility::fileNamesEqual(QStringLiteral("/a/b/../c.txt"), QStringLiteral("/a/c.txt")));
        // Cleared first so that a value inherited from the environment cannot decide the check.
        qunsetenv("VANDRA_TEST_FS_CASE_PRESERVING");
        QVERIFY(!Utility::fsCasePreserving());
        QVERIFY(!Utility::fileNamesEqual(QStringLiteral("/a/C.txt"), QStringLiteral("/a/c.txt")));
        // Set after the rule was already asked once in this process, so the test also requires
        // that the first answer is not kept.
        qputenv("VANDRA_TEST_FS_CASE_PRESERVING", "1");
        QVERIFY(Utility::fsCasePreserving());
        QVERIFY(Utility::fileNamesEqual(QStringLiteral("/a/C.txt"), QStringLiteral("/a/c.txt")));
        qunsetenv("VANDRA_TEST_FS_CASE_PRESERVING");
    }

    void conflictNames_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("conflict");
        QTest::newRow("with extension") << "dir/report.docx"
                                        << "anna"
                                        << "dir/report (conflicted copy anna 2024-03-01 120500).docx";
        QTest::newRow("no user") << "notes.txt"
                                 << ""
                                 << "notes (conflicted copy 2024-03-01 120500).txt";
        // The tag goes before the first dot of the file name, which keeps a double extension such
        // as ".tar.gz" together.
        QTest::newRow("two extensions") << "a.tar.gz"
                                        << ""
                                        << "a (conflicted copy 2024-03-01 120500).tar.gz";
        // The leading dot of ".bashrc" does not start an extension, and the dot in the folder name
        // "x.y" is ignored, so the tag goes to the end.
        QTest::newRow("dot file") << "x.y/.bashrc"
                                  << ""
                                  << "x.y/.bashrc (conflicted copy 2024-03-01 120500)";
        QTest::newRow("no extension") << "Makefile"
                                      << ""
                                      << "Makefile (conflicted copy 2024-03-01 120500)";
    }
    // Each name is built, recognised and taken apart again, so the three functions must agree on
    // one pattern. The time 12:05:00 appears as "120500".
    void conflictNames()
    {
        QFETCH(QString, base);
        QFETCH(QString, user);
        QFETCH(QString, conflict);
        const QDateTime when(QDate(2024, 3, 1), QTime(12, 5, 0));
        QCOMPARE(Utility::makeConflictFileName(base, when, user), conflict);
        QVERIFY(Utility::isConflictFile(conflict));
        QVERIFY(!Utility::isConflictFile(base));
        QCOMPARE(Utility::conflictFileBaseNameFromPattern(conflict.toUtf8()), base.toUtf8());
        // A case clash name also counts as a conflict file. Code that treats the two differently
        // has to ask isCaseClashConflictFile() first.
        const QString caseClash = Utility::makeCaseClashConflictFileName(base, when);
        QVERIFY(Utility::isCaseClashConflictFile(caseClash));
        QVERIFY(Utility::isConflictFile(caseClash));
        QCOMPARE(Utility::conflictFileBaseNameFromPattern(caseClash.toUtf8()), base.toUtf8());
    }

    // Only the last path component is examined, so ordinary files inside a folder that carries a
    // conflict tag are not taken for conflicts.
    void conflictTagInFolderNameDoesNotCount()
    {
        const QString path = QStringLiteral("x (conflicted copy 2024-01-01 000000)/plain.txt");
        QVERIFY(!Utility::isConflictFile(path));
        QVERIFY(Utility::conflictFileBaseNameFromPattern(path.toUtf8()).isEmpty());
    }

    void systemHelpers()
    {
        QVERIFY(!Utility::getCurrentUserName().isEmpty());
        QVERIFY(!Utility::platformName().isEmpty());
        QVERIFY(Utility::userAgentString().startsWith("Mozilla/5.0 ("));
        QVERIFY(Utility::userAgentString().contains("vandra/"));
        QVERIFY(Utility::friendlyUserAgentString().contains("(Desktop Client - "));
        // ENOENT is 2, and the number must appear in the message next to the text.
        QVERIFY(Utility::formatWinError(ENOENT).contains(QStringLiteral("(2)")));
        Test::TestEnv env;
        // Includes hidden entries, so a leftover temporary file with a leading dot would be
        // noticed as well.
        const auto entries = [&env] {
            return QDir(env.root()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        };
        const QStringList before = entries();
        // The check may create a file to find out, but the folder must look the same afterwards.
        QVERIFY(Utility::canCreateFileInPath(env.root()));
        QCOMPARE(entries(), before);
        QVERIFY(!Utility::canCreateFileInPath(env.root() + QStringLiteral("/missing")));
    }

    void launchOnStartup()
    {
        Test::TestEnv env;
        const QString entry = env.configHome() + QStringLiteral("/autostart/vandra.desktop");
        QVERIFY(!Utility::hasLaunchOnStartup(QStringLiteral("vandra")));
        // The first name selects the file, vandra.desktop, and the second is the one shown to the
        // user in its Name line.
        QVERIFY(Utility::setLaunchOnStartup(QStringLiteral("vandra"), QStringLiteral("VANDRA"), true));
        QVERIFY(QFile::exists(entry));
        QVERIFY(Utility::hasLaunchOnStartup(QStringLiteral("vandra")));
        const QString text = readFile(entry);
        QVERIFY(text.startsWith(QStringLiteral("[Desktop Entry]\n")));
        QVERIFY(text.contains(QStringLiteral("\nName=VANDRA\n")));
        // The line breaks around the text pin the whole line, so extra arguments or a different
        // path would fail.
        QVERIFY(text.contains(
            QStringLiteral("\nExec=") + QCoreApplication::applicationFilePath() + QStringLiteral(" --background\n")));
        // The icon is a file that exists, or the theme name of the installed icon.
        const QString icon = QRegularExpression(QStringLiteral("\nIcon=([^\n]*)\n")).match(text).captured(1);
        QVERIFY2(icon == QLatin1String("vandra") || (QDir::isAbsolutePath(icon) && QFile::exists(icon)),
            qPrintable(icon));
        QVERIFY(Utility::setLaunchOnStartup(QStringLiteral("vandra"), QStringLiteral("VANDRA"), false));
        QVERIFY(!QFile::exists(entry));
        QVERIFY(!Utility::hasLaunchOnStartup(QStringLiteral("vandra")));
        // Switching it off again, with no entry left to remove, still counts as success.
        QVERIFY(Utility::setLaunchOnStartup(QStringLiteral("vandra"), QStringLiteral("VANDRA"), false));
    }

    void systemLaunchOnStartupFromConfigDirs()
    {
        Test::TestEnv env;
        // A null result means the variable was unset, as opposed to set but empty. The guard needs
        // this to put back the exact state.
        const QByteArray saved = qgetenv("XDG_CONFIG_DIRS");
        // Put back also when a check fails and returns early.
        const auto restore = qScopeGuard([&saved] {
            if (saved.isNull())
                qunsetenv("XDG_CONFIG_DIRS");
            else
                qputenv("XDG_CONFIG_DIRS", saved);
        });
        // The list is separated by colons and its first folder does not exist, so the search must
        // go on to the second one.
        qputenv("XDG_CONFIG_DIRS",
            (env.root() + QStringLiteral("/nowhere:") + env.root() + QStringLiteral("/xdg")).toLocal8Bit());
        QVERIFY(!Utility::hasSystemLaunchOnStartup(QStringLiteral("vandra")));
        env.writeFile(QStringLiteral("xdg/autostart/vandra.desktop"), "[Desktop Entry]\n");
        QVERIFY(Utility::hasSystemLaunchOnStartup(QStringLiteral("vandra")));
    }

    void uriHandlerKeepsOtherMimeEntries()
    {
        Test::TestEnv env;
        // Written before registering, so there are other defaults and another section that must
        // survive the edit.
        const QString mimeApps = env.writeFile(QStringLiteral("home/.config/mimeapps.list"),
            "[Default Applications]\ntext/plain=editor.desktop\n\n[Added Associations]\nimage/png=viewer.desktop;\n");
        const QString handler = env.dataHome() + QStringLiteral("/applications/vandra-editlocally.desktop");

        QVERIFY(Utility::registerUriHandlerForLocalEditing());
        QVERIFY(QFile::exists(handler));
        const QString entry = readFile(handler);
        QVERIFY(entry.contains(QStringLiteral("\nMimeType=x-scheme-handler/cv;\n")));
        // %u is the desktop entry placeholder for a single URL, through which the program receives
        // the opened link.
        QVERIFY(entry.contains(
            QStringLiteral("\nExec=") + QCoreApplication::applicationFilePath() + QStringLiteral(" %u\n")));
        // The new line goes to the end of the existing default section, before the blank line; the
        // rest of the file stays as it was.
        QCOMPARE(readFile(mimeApps),
            QStringLiteral(
                "[Default Applications]\ntext/plain=editor.desktop\nx-scheme-handler/cv=vandra-editlocally.desktop\n\n"
                "[Added Associations]\nimage/png=viewer.desktop;\n"));

        // A second registration changes nothing.
        QVERIFY(Utility::registerUriHandlerForLocalEditing());
        QCOMPARE(readFile(mimeApps).count(QStringLiteral("x-scheme-handler/cv")), 1);

        QVERIFY(Utility::unregisterUriHandlerForLocalEditing());
        QVERIFY(!QFile::exists(handler));
        // Unregistering restores the exact earlier text, including the blank line between the
        // sections.
        QCOMPARE(readFile(mimeApps),
            QStringLiteral("[Default Applications]\ntext/plain=editor.desktop\n\n[Added "
                           "Associations]\nimage/png=viewer.desktop;\n"));
    }

    // One handler for the scheme: when a desktop entry already claims it, nothing is registered at run
    // time, and the run-time entry an earlier start left goes.
    void uriHandlerOnlyWhenNoneClaimsTheScheme_data()
    {
        // Maps a path below the test root to the file content; the second column tells whether
        // registration should write its own entry.
        QTest::addColumn<QVariantMap>("files");
        QTest::addColumn<bool>("registers");
        const QByteArray claiming
            = "[Desktop Entry]\nType=Application\nExec=/opt/v/bin/vandra %u\nMimeType=x-scheme-handler/cv;\n";
        const QByteArray plain = "[Desktop Entry]\nType=Application\nExec=picked %u\n";
        QTest::newRow("installed entry in a system data folder")
            << QVariantMap{{"system/applications/com.corvane.vandra.desktop", claiming}} << false;
        QTest::newRow("another program's entry in the user's folder")
            << QVariantMap{{"home/.local/share/applications/other.desktop", claiming}} << false;
        // This entry does not list the scheme itself. Being the user's chosen default, and
        // existing, is enough to count as a handler.
        QTest::newRow("the user's default names an existing entry")
            << QVariantMap{{"system/applications/picked.desktop", plain},
                   {"home/.config/mimeapps.list",
                       QByteArray("[Default Applications]\nx-scheme-handler/cv=picked.desktop\n")}}
            << false;
        // A default that points to a missing entry handles nothing, so registration goes ahead and
        // replaces it.
        QTest::newRow("the user's default names a missing entry") << QVariantMap{{"home/.config/mimeapps.list",
            QByteArray("[Default Applications]\nx-scheme-handler/cv=gone.desktop\n")}}
                                                                  << true;
        // "x-scheme-handler/cvs" begins with the wanted type, so types must be compared as a whole
        // and not searched for as a substring.
        QTest::newRow("entries for other types only") << QVariantMap{{"system/applications/viewer.desktop",
            QByteArray("[Desktop Entry]\nType=Application\nMimeType=image/png;x-scheme-handler/cvs;\n")}}
                                                      << true;
    }

    void uriHandlerOnlyWhenNoneClaimsTheScheme()
    {
        QFETCH(QVariantMap, files);
        QFETCH(bool, registers);
        Test::TestEnv env;
        const QByteArray savedDataDirs = qgetenv("XDG_DATA_DIRS");
        // Limits the system data folders to one inside the test root; otherwise an entry installed
        // on the machine could already claim the scheme.
        qputenv("XDG_DATA_DIRS", env.makeDir(QStringLiteral("system")).toLocal8Bit());
        const auto restore = qScopeGuard([&savedDataDirs] { qputenv("XDG_DATA_DIRS", savedDataDirs); });
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            env.writeFile(it.key(), it.value().toByteArray());
        const QString ownEntry = env.dataHome() + QStringLiteral("/applications/vandra-editlocally.desktop");
        // Stands for an earlier registration by a program at another path. It claims the scheme
        // too, but must not count as a foreign handler, or the rows that expect registration would
        // fail.
        env.writeFile(QStringLiteral("home/.local/share/applications/vandra-editlocally.desktop"),
            "[Desktop Entry]\nType=Application\nExec=/old/build/bin/vandra %u\nMimeType=x-scheme-handler/cv;\n");
        const QString mimeAppsBefore = readFile(env.configHome() + QStringLiteral("/mimeapps.list"));

        // Returns true in both cases: leaving the scheme to an existing handler is not an error.
        QVERIFY(Utility::registerUriHandlerForLocalEditing());
        const QString mimeApps = readFile(env.configHome() + QStringLiteral("/mimeapps.list"));
        if (registers) {
            // The old program path must be replaced by that of the running one, so finding its own
            // entry is no reason to skip writing.
            QVERIFY(readFile(ownEntry).contains(QCoreApplication::applicationFilePath()));
            QVERIFY(mimeApps.contains(QStringLiteral("x-scheme-handler/cv=vandra-editlocally.desktop\n")));
        } else {
            // The outdated entry is removed and the list of defaults is not touched, so the
            // existing handler stays the only one.
            QVERIFY(!QFile::exists(ownEntry));
            QCOMPARE(mimeApps, mimeAppsBefore);
        }
    }

    // Without a mimeapps.list the file is created, together with the section header that the
    // default line needs.
    void uriHandlerCreatesMimeAppsList()
    {
        Test::TestEnv env;
        QVERIFY(Utility::registerUriHandlerForLocalEditing());
        QCOMPARE(readFile(env.configHome() + QStringLiteral("/mimeapps.list")),
            QStringLiteral("[Default Applications]\nx-scheme-handler/cv=vandra-editlocally.desktop\n"));
    }

    // Only a default naming its own entry may be removed. With nothing of its own registered, the
    // call still succeeds and leaves the file as it was.
    void unregisterLeavesAnotherHandler()
    {
        Test::TestEnv env;
        const QByteArray other = "[Default Applications]\nx-scheme-handler/cv=other.desktop\n";
        const QString mimeApps = env.writeFile(QStringLiteral("home/.config/mimeapps.list"), other);
        QVERIFY(Utility::unregisterUriHandlerForLocalEditing());
        QCOMPARE(readFile(mimeApps), QString::fromUtf8(other));
    }

    // Only the return values are checked here, so the test says nothing about whether a link is
    // made.
    void favouriteLinksReportSuccess()
    {
        QVERIFY(Utility::setupFavLink(QStringLiteral("/tmp/x")));
        QVERIFY(Utility::removeFavLink(QStringLiteral("/tmp/x")));
        QVERIFY(Utility::migrateFavLink(QStringLiteral("/tmp/x")));
    }
};

// Runs with a QCoreApplication and no display; applicationFilePath(), used in the expected Exec
// lines, needs that application object.
QTEST_GUILESS_MAIN(TestUtility)
#include "tst_utility.moc"
