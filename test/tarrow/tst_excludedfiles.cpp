/*
 * Checks which verdict ExcludedFiles gives a path: kept, excluded, excluded and deletable, client
 * file, conflict copy or hidden. Patterns reach it from the default list, list files, lists inside
 * the synced folders and calls in code, and the tests then ask by path, by absolute path with a
 * base, or through a folder scope. A pattern added in code counts at once, while an added list
 * file counts only after reloadExcludeFiles(). The case rule is switched through an environment
 * variable shared by the whole process, so a test that sets it has to unset it again.
 */
#include "excludedfiles.h"

#include "testenv.h"
#include "utility.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTest>

#include <thread>
#include <tuple>

using namespace Kiv;

// QTest runs the private slots as tests, one after another in one process. A slot with a partner
// named like it plus "_data" runs once per row of that partner's table, and QFETCH finds a column
// by its name, so a column and its QFETCH must be renamed together.
class TestExcludedFiles : public QObject {
    Q_OBJECT

private slots:
    void systemListShipsInResources()
    {
        // The list has to be compiled into the binary; without this check a missing resource would
        // show up only as wrong verdicts further down.
        QVERIFY(QFile::exists(ExcludedFiles::systemExcludeFileResource()));
        ExcludedFiles excludes;
        QVERIFY(excludes.reloadExcludeFiles());
        QCOMPARE(excludes.excludeType(QStringLiteral("a/.DS_Store"), false), ExcludedFiles::ExcludedAndDeletable);
        QCOMPARE(excludes.excludeType(QStringLiteral("a/~$report.docx"), false), ExcludedFiles::ExcludedAndDeletable);
        // The same name is asked twice, as a folder and as a file: the default list's entry
        // applies to folders only, so a plain file of that name is still synced.
        QCOMPARE(excludes.excludeType(QStringLiteral("System Volume Information"), true), ExcludedFiles::Excluded);
        QCOMPARE(excludes.excludeType(QStringLiteral("System Volume Information"), false), ExcludedFiles::NotExcluded);
    }

    void patterns_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("isDirectory");
        QTest::addColumn<int>("expected");
        // The verdicts go into the table as int, a type QTest can store without further
        // registration; patterns() casts the result to int to match.
        const int no = ExcludedFiles::NotExcluded;
        const int yes = ExcludedFiles::Excluded;
        const int deletable = ExcludedFiles::ExcludedAndDeletable;
        // Without a slash the pattern is held against single names, so "*.bak" meets "c.bak" and
        // the folders "a/b" in front do not matter. The next row shows that the whole name has to
        // match: "c.bak2" has one character too many.
        QTest::newRow("name glob at any depth") << "*.bak"
                                                << "a/b/c.bak" << false << yes;
        QTest::newRow("name glob no match") << "*.bak"
                                            << "a/b/c.bak2" << false << no;
        QTest::newRow("question mark") << "file?.tmp"
                                       << "file1.tmp" << false << yes;
        QTest::newRow("set") << "log[0-9]"
                             << "x/log7" << false << yes;
        // The leading "]" is a mark and not part of the pattern: what is matched is "*.cache", and
        // the mark turns the verdict from Excluded into ExcludedAndDeletable.
        QTest::newRow("deletable mark") << "]*.cache"
                                        << "a/x.cache" << false << deletable;
        QTest::newRow("directory only matches directory") << "build/"
                                                          << "src/build" << true << yes;
        QTest::newRow("directory only skips file") << "build/"
                                                   << "src/build" << false << no;
        // The flag false describes only "x.o". "src/build" has something below it and so must be a
        // folder, which is why "build/" matches there and takes the whole subtree with it.
        QTest::newRow("item below excluded directory") << "build/"
                                                       << "src/build/out/x.o" << false << yes;
        QTest::newRow("path pattern from list folder") << "docs/*.pdf"
                                                       << "docs/a.pdf" << false << yes;
        QTest::newRow("path pattern elsewhere") << "docs/*.pdf"
                                                << "x/docs/a.pdf" << false << no;
        QTest::newRow("star does not cross slash") << "docs/*.pdf"
                                                   << "docs/sub/a.pdf" << false << no;
        // "top.txt" alone would match at any depth. The slash in front limits it to the root, so
        // "sub/top.txt" is kept and only the "top.txt" of the next row is excluded.
        QTest::newRow("leading slash anchors") << "/top.txt"
                                               << "sub/top.txt" << false << no;
        QTest::newRow("leading slash at root") << "/top.txt"
                                               << "top.txt" << false << yes;
        // In the C++ literal the backslash is doubled; the pattern is \#notes#. The backslash
        // keeps the first # from starting a comment and is not itself part of the name.
        QTest::newRow("escaped hash") << "\\#notes#"
                                      << "#notes#" << false << yes;
        // Read as a pattern, "#*" would match "#x". The expected NotExcluded shows that a comment
        // is dropped even when it comes through addManualExclude() and not from a list file.
        QTest::newRow("comment is no pattern") << "#*"
                                               << "#x" << false << no;
        QTest::newRow("case matters") << "*.BAK"
                                      << "c.bak" << false << no;
        // Pattern and name hold the same characters, so each has to stand for itself. That
        // includes the backslash before "~", unlike the one before "#" in the row "escaped hash".
        QTest::newRow("expression characters are literal") << "a(b)+c{1}$^.|\\~"
                                                           << "x/a(b)+c{1}$^.|\\~" << false << yes;
        // As a regular expression "a.b+" would match "axbb", with the dot taking "x" and the plus
        // taking "bb". As a wildcard pattern it matches only the literal name "a.b+".
        QTest::newRow("expression characters do not match others") << "a.b+"
                                                                   << "axbb" << false << no;
    }
    void patterns()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, path);
        QFETCH(bool, isDirectory);
        QFETCH(int, expected);
        // The environment is declared before the object that works in its folder, so it is
        // destroyed after it.
        Test::TestEnv env;
        ExcludedFiles excludes(env.makeDir(QStringLiteral("sync")));
        excludes.addManualExclude(pattern);
        QCOMPARE(int(excludes.excludeType(path, isDirectory)), expected);
    }

    // Patterns without sets or escapes (and without wildcards in a path) are matched without their expression:
    // the verdict must stay the expression's, with either case rule, also beyond ASCII.
    void namePatternsMatchAsTheirExpression_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("name");
        QTest::newRow("star in front") << "*.half"
                                       << "movie.half";
        QTest::newRow("star in front, longer") << "*.half"
                                               << "movie.halfs";
        QTest::newRow("star at the end") << "cache*"
                                         << "cache000123";
        QTest::newRow("star alone") << "*"
                                    << "anything";
        QTest::newRow("stars around") << "*.#*"
                                      << "a.#lock";
        // Taking nothing with the star fails: "a" fits, but "b" then meets the second "a". Only
        // when the star takes the first "a" does "ab" fit the rest, so a matcher must go back and
        // try again.
        QTest::newRow("star needs a second try") << "*ab"
                                                 << "aab";
        // With the shortest choices the stars take "x", "x" and "xb", and "c" lands on the seventh
        // character with "xc" left over. The last star has to grow to "xbcx" so that "c" ends the
        // name.
        QTest::newRow("last star backs off") << "*a*b*c"
                                             << "xaxbxbcxc";
        // All three letters occur, but in the wrong order: after the "a" at the end of "cba" no
        // "b" is left.
        QTest::newRow("stars that cannot match") << "*a*b*c"
                                                 << "cba";
        // The star may take nothing, but each question mark needs a character of its own, so a
        // name of one character is too short.
        QTest::newRow("star then question marks") << "*??"
                                                  << "a";
        QTest::newRow("question mark at the end") << ".*.bk?"
                                                  << ".notes.bkp";
        QTest::newRow("question mark needs one") << ".*.bk?"
                                                 << ".notes.bk";
        QTest::newRow("exact name") << "Notes.md"
                                    << "Notes.md";
        QTest::newRow("exact name, other case") << "Notes.md"
                                                << "NOTES.MD";
        QTest::newRow("prefix only") << "Notes.md"
                                     << "Notes.mdx";
        QTest::newRow("punctuation is literal") << "a$(b)+c{1}^.|#%&'!,;=@`"
                                                << "a$(b)+c{1}^.|#%&'!,;=@`";
        QTest::newRow("dot is no wildcard") << "a.b"
                                            << "axb";
        // "@" is 0x40 and "`" is 0x60, the same distance as "A" and "a". A comparison that ignores
        // case by simply dropping that bit would wrongly call the two equal.
        QTest::newRow("case beyond letters") << "a_@"
                                             << "A_`";
        QTest::newRow("name beyond ASCII") << "*.txt" << QString::fromUtf8("\xc3\xa9t\xc3\xa9.TXT");
        // The pattern starts with a small e acute and the name with the capital one. They are
        // equal only when case is ignored, and only by Unicode rules, as folding A to Z does not
        // cover them.
        QTest::newRow("pattern beyond ASCII")
            << QString::fromUtf8("\xc3\xa9*") << QString::fromUtf8("\xc3\x89t\xc3\xa9");
        // The name ends in U+212A, which Unicode folds to a plain "k". When case is ignored the
        // expression can match across the ASCII border, so an ASCII pattern does not allow an
        // ASCII-only comparison.
        QTest::newRow("Kelvin sign") << "*k" << QString::fromUtf8("a\xe2\x84\xaa");
        QTest::newRow("set") << "log[0-9]"
                             << "log7";
        // The star takes nothing here, so a name made up of just the pattern's literal part has to
        // match.
        QTest::newRow("empty name part") << "*-"
                                         << "-";
    }
    void namePatternsMatchAsTheirExpression()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, name);
        // The variable is set before any ExcludedFiles of this round exists, so the default
        // verdict and the patterns added below are both made under the same case rule.
        for (const bool ignoreCase : {false, true}) {
            if (ignoreCase)
                qputenv("VANDRA_TEST_FS_CASE_PRESERVING", "1");
            // Also when a comparison fails and returns: the tests after this one compare with case.
            const auto restore = qScopeGuard([] { qunsetenv("VANDRA_TEST_FS_CASE_PRESERVING"); });
            // Qt's own conversion of the wildcard is the yardstick. The expression it gives is
            // anchored at both ends, so "Notes.md" does not match "Notes.mdx".
            QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption;
            if (ignoreCase)
                options |= QRegularExpression::CaseInsensitiveOption;
            const bool matches = QRegularExpression(QRegularExpression::wildcardToRegularExpression(pattern), options)
                                     .match(name)
                                     .hasMatch();
            for (const bool isDirectory : {false, true}) {
                // The default list's own verdict, which the added pattern can only make stricter.
                const ExcludedFiles::Type byDefault = ExcludedFiles().excludeType(name, isDirectory);
                // As a name pattern, and as one of the path from the root, which is the name here.
                for (const auto &[deletable, asPath] :
                    {std::pair(false, false), std::pair(true, false), std::pair(false, true), std::pair(true, true)}) {
                    // A fresh object for each combination, so that neither patterns nor remembered
                    // verdicts carry over from the one before.
                    ExcludedFiles excludes;
                    excludes.addManualExclude((deletable ? QStringLiteral("]") : QString())
                        + (asPath ? QStringLiteral("/") : QString()) + pattern);
                    // Beside a pattern of the other kind, which decides nothing here.
                    excludes.addManualExclude(deletable ? QStringLiteral("zz-none") : QStringLiteral("]zz-none"));
                    // A plain match gives Excluded whatever the default list said. A deletable
                    // match only lifts NotExcluded to ExcludedAndDeletable and leaves a verdict
                    // the default list already gave as it is.
                    auto expected = byDefault;
                    if (matches && !deletable)
                        expected = ExcludedFiles::Excluded;
                    else if (matches && expected == ExcludedFiles::NotExcluded)
                        expected = ExcludedFiles::ExcludedAndDeletable;
                    QCOMPARE(excludes.excludeType(name, isDirectory), expected);
                    // And as the walk of a folder asks, on another thread.
                    const auto scope = excludes.folderScope(QString());
                    // The result may be empty, so it has to be checked before it is dereferenced.
                    // The empty path stands for the root folder.
                    QVERIFY(scope);
                    QCOMPARE(ExcludedFiles::excludeTypeIn(*scope, name, isDirectory), expected);
                }
            }
        }
    }

    void invalidPatternIsSkipped()
    {
        Test::TestEnv env;
        // "z" comes after "a", so the set [z-a] is an invalid range. The reload must still succeed
        // and read on to "*.bak", because one bad line may not cost the user the rest of the list.
        const QString list = env.writeFile(QStringLiteral("exclude.lst"), "log[z-a]\n*.bak\n");
        ExcludedFiles excludes(env.makeDir(QStringLiteral("sync")));
        excludes.addExcludeFilePath(list);
        QVERIFY(excludes.reloadExcludeFiles());
        QCOMPARE(excludes.excludeType(QStringLiteral("a/x.bak"), false), ExcludedFiles::Excluded);
        // "q" lies between "a" and "z", so this would be excluded if the reversed range were
        // quietly turned around.
        QCOMPARE(excludes.excludeType(QStringLiteral("logq"), false), ExcludedFiles::NotExcluded);
    }

    // The objects get no added patterns, so the verdicts come from the fixed rules and the default
    // list alone. Despite its name, ignoreHidden set to true means that hidden items are left out
    // of the sync with the verdict Hidden; false keeps them.
    void builtInRules_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("ignoreHidden");
        QTest::addColumn<int>("expected");
        QTest::newRow("journal") << ".sync_a1b2.db" << false << int(ExcludedFiles::ClientFile);
        QTest::newRow("journal in sub-folder") << "sub/.sync_a1b2.db-wal" << false << int(ExcludedFiles::ClientFile);
        QTest::newRow("folder list") << "sub/.sync-exclude.lst" << false << int(ExcludedFiles::ClientFile);
        QTest::newRow("conflict copy") << "a/b (conflicted copy 2024-03-01 120500).txt" << false
                                       << int(ExcludedFiles::ConflictFile);
        QTest::newRow("case clash copy") << "b (case clash from server 2024-03-01 120500).txt" << false
                                         << int(ExcludedFiles::ConflictFile);
        QTest::newRow("hidden kept") << "sub/.profile" << false << int(ExcludedFiles::NotExcluded);
        QTest::newRow("hidden ignored") << "sub/.profile" << true << int(ExcludedFiles::Hidden);
        // The file's own name is not hidden; the folder ".config" above it is, and that is enough.
        QTest::newRow("below hidden folder") << ".config/app.ini" << true << int(ExcludedFiles::Hidden);
        QTest::newRow("plain file") << "sub/readme.md" << true << int(ExcludedFiles::NotExcluded);
    }
    void builtInRules()
    {
        QFETCH(QString, path);
        QFETCH(bool, ignoreHidden);
        QFETCH(int, expected);
        ExcludedFiles excludes;
        QCOMPARE(int(excludes.excludeType(path, false, ignoreHidden)), expected);
    }

    void conflictFilesCanBeIncluded()
    {
        ExcludedFiles excludes;
        // The name has the form of the "conflict copy" row in builtInRules_data(), which gives
        // ConflictFile by default, so the switch alone makes the difference.
        excludes.setExcludeConflictFiles(false);
        QCOMPARE(excludes.excludeType(QStringLiteral("b (conflicted copy 2024-03-01 120500).txt"), false),
            ExcludedFiles::NotExcluded);
    }

    void listFilesAndReload()
    {
        Test::TestEnv env;
        // The text mixes a comment, a blank line and both line endings. If the "\r" stayed on
        // "*.log", the pattern would no longer match "a.log".
        const QString user = env.writeFile(QStringLiteral("config/sync-exclude.lst"),
            "# user list\n*.log\r\n]*.tmp\n\n\\#*#\n");
        ExcludedFiles excludes(env.makeDir(QStringLiteral("sync")));
        excludes.addExcludeFilePath(user);
        excludes.addExcludeFilePath(user);
        // The path was added twice but is held once, so a repeated call does no harm.
        QCOMPARE(excludes.excludeFilePaths(), QStringList{user});
        QCOMPARE(excludes.excludeType(QStringLiteral("a.log"), false), ExcludedFiles::NotExcluded); // not read yet
        QVERIFY(excludes.reloadExcludeFiles());
        QCOMPARE(excludes.excludeType(QStringLiteral("a.log"), false), ExcludedFiles::Excluded);
        QCOMPARE(excludes.excludeType(QStringLiteral("a.tmp"), false), ExcludedFiles::ExcludedAndDeletable);
        QCOMPARE(excludes.excludeType(QStringLiteral("#x#"), false), ExcludedFiles::NotExcluded);

        env.writeFile(QStringLiteral("config/sync-exclude.lst"), "*.txt\n");
        QVERIFY(excludes.reloadExcludeFiles());
        // A reload replaces what the list gave before and does not add to it: "*.log" is no longer
        // in the file, so "a.log" is kept again.
        QCOMPARE(excludes.excludeType(QStringLiteral("a.log"), false), ExcludedFiles::NotExcluded);
        QCOMPARE(excludes.excludeType(QStringLiteral("a.txt"), false), ExcludedFiles::Excluded);
        // Parsed lists are shared between folders: a rewrite of the same size at once is still seen.
        env.writeFile(QStringLiteral("config/sync-exclude.lst"), "*.doc\n");
        // "*.txt" and "*.doc" give files of equal length, so the size cannot reveal the change.
        // The second object reloads first, and the first one must still pick up the new text
        // afterwards, although it was not the one that saw the change.
        ExcludedFiles other(env.makeDir(QStringLiteral("sync2")));
        other.addExcludeFilePath(user);
        QVERIFY(other.reloadExcludeFiles());
        QVERIFY(excludes.reloadExcludeFiles());
        for (const ExcludedFiles *list : {&excludes, &other}) {
            QCOMPARE(list->excludeType(QStringLiteral("a.txt"), false), ExcludedFiles::NotExcluded);
            QCOMPARE(list->excludeType(QStringLiteral("a.doc"), false), ExcludedFiles::Excluded);
        }

        QVERIFY(QFile::remove(user));
        // The expected warning has to be announced before the call that prints it, and QTest fails
        // the test if it never comes.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Cannot read the exclude list")));
        QVERIFY(!excludes.reloadExcludeFiles());
        // A list that cannot be read makes the reload return false, but the default list stays in
        // force.
        QCOMPARE(excludes.excludeType(QStringLiteral("a/.DS_Store"), false), ExcludedFiles::ExcludedAndDeletable);
    }

    void folderListsApplyBelowTheirFolder()
    {
        Test::TestEnv env;
        const QString root = env.makeDir(QStringLiteral("sync"));
        env.writeFile(QStringLiteral("sync/.sync-exclude.lst"), "*.iso\n");
        env.writeFile(QStringLiteral("sync/photos/.sync-exclude.lst"), "raw/\n*.xmp\n");
        // The folders must exist on disk: the paths asked below have no slash at the end, and
        // "raw/" matches only a folder.
        env.makeDir(QStringLiteral("sync/photos/raw"));
        env.makeDir(QStringLiteral("sync/music/raw"));
        ExcludedFiles excludes(root);
        // No reload was asked for: lists inside the synced folders are found while a path is
        // judged, unlike the files given to addExcludeFilePath().
        QVERIFY(excludes.isExcluded(root + QStringLiteral("/disk.iso"), root, false));
        QVERIFY(excludes.isExcluded(root + QStringLiteral("/photos/a.xmp"), root, false));
        QVERIFY(!excludes.isExcluded(root + QStringLiteral("/music/a.xmp"), root, false));
        QVERIFY(excludes.isExcluded(root + QStringLiteral("/photos/raw"), root, false));
        QVERIFY(excludes.isExcluded(root + QStringLiteral("/photos/raw/img.cr2"), root, false));
        QVERIFY(!excludes.isExcluded(root + QStringLiteral("/music/raw"), root, false));

        // A changed folder list counts from the next reload on.
        env.writeFile(QStringLiteral("sync/photos/.sync-exclude.lst"), "*.jpg\n");
        // The list was already read for the questions above, so its old "*.xmp" still counts
        // although the file now says "*.jpg".
        QVERIFY(excludes.isExcluded(root + QStringLiteral("/photos/a.xmp"), root, false));
        QVERIFY(excludes.reloadExcludeFiles());
        QVERIFY(!excludes.isExcluded(root + QStringLiteral("/photos/a.xmp"), root, false));
        QVERIFY(excludes.isExcluded(root + QStringLiteral("/photos/a.jpg"), root, false));
    }

    // Lists found on the way down are carried along to the deepest item, and a list's path patterns
    // count from its own folder.
    void folderListsApplyDeepBelow()
    {
        Test::TestEnv env;
        const QString root = env.makeDir(QStringLiteral("sync"));
        QString dir = QStringLiteral("sync");
        QString relative;
        for (int i = 0; i < 40; ++i) {
            dir += QStringLiteral("/d");
            relative += relative.isEmpty() ? QStringLiteral("d") : QStringLiteral("/d");
            // The tenth of the 40 folders gets the list, so 9 folders lie above it, where it must
            // not count, and 30 below it, where it must.
            if (i == 9)
                env.writeFile(dir + QStringLiteral("/.sync-exclude.lst"), "*.tmp\n/d/keep/\n");
        }
        env.makeDir(dir);
        ExcludedFiles excludes(root);
        QCOMPARE(excludes.excludeType(relative + QStringLiteral("/a.tmp"), false), ExcludedFiles::Excluded);
        QCOMPARE(excludes.excludeType(relative + QStringLiteral("/a.txt"), false), ExcludedFiles::NotExcluded);
        const QString tenth = QStringList(10, QStringLiteral("d")).join(QLatin1Char('/'));
        // "/d/keep/" counts from the tenth folder, so it means the "keep" inside the eleventh "d".
        // Directly in the tenth folder, as in the next check, "keep" does not match.
        QCOMPARE(excludes.excludeType(tenth + QStringLiteral("/d/keep/x"), false), ExcludedFiles::Excluded);
        QCOMPARE(excludes.excludeType(tenth + QStringLiteral("/keep/x"), false), ExcludedFiles::NotExcluded);
        QCOMPARE(excludes.excludeType(QStringLiteral("d/a.tmp"), false), ExcludedFiles::NotExcluded);
    }

    // A walk asks for a folder before its contents: a folder found kept still hands the lists of the
    // folders on the way down to what lies inside it.
    void keptFolderStillCarriesItsLists()
    {
        Test::TestEnv env;
        const QString root = env.makeDir(QStringLiteral("sync"));
        env.writeFile(QStringLiteral("sync/.sync-exclude.lst"), "*.iso\n");
        env.writeFile(QStringLiteral("sync/a/b/.sync-exclude.lst"), "*.tmp\nd/\n");
        env.makeDir(QStringLiteral("sync/a/b/c/d"));
        ExcludedFiles excludes(root);
        // The folders are asked first, from the top down, so that the answers below can build on
        // what was remembered for them.
        for (const char *folder : {"a", "a/b", "a/b/c"})
            QCOMPARE(excludes.excludeType(QString::fromLatin1(folder), true), ExcludedFiles::NotExcluded);
        QCOMPARE(excludes.excludeType(QStringLiteral("a/b/x.tmp"), false), ExcludedFiles::Excluded);
        QCOMPARE(excludes.excludeType(QStringLiteral("a/b/c/x.tmp"), false), ExcludedFiles::Excluded);
        QCOMPARE(excludes.excludeType(QStringLiteral("a/b/c/x.iso"), false), ExcludedFiles::Excluded);
        QCOMPARE(excludes.excludeType(QStringLiteral("a/b/c/d"), true), ExcludedFiles::Excluded);
        // "e.txt" matches no pattern itself; it is excluded because "d/" excludes the folder it
        // lies in.
        QCOMPARE(excludes.excludeType(QStringLiteral("a/b/c/d/e.txt"), false), ExcludedFiles::Excluded);
        QCOMPARE(excludes.excludeType(QStringLiteral("a/b/c/x.txt"), false), ExcludedFiles::NotExcluded);
        // "a" lies above the folder "a/b" whose list names "*.tmp", so that list has no say here.
        QCOMPARE(excludes.excludeType(QStringLiteral("a/x.tmp"), false), ExcludedFiles::NotExcluded);
    }

    // A folder's scope gives its items the verdicts excludeType gives them, with the lists of the folders
    // on the way down and of the root, and keeps none of them.
    void folderScopeGivesTheVerdictsOfExcludeType_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("isDirectory");
        QTest::addColumn<bool>("excludeHidden");
        // The items are chosen around the two lists of the test: on, above and below the folder
        // with the second list, and "d" both as a folder and as a file. Each one gives two rows,
        // with hidden items kept and excluded.
        const QList<std::tuple<const char *, const char *, bool>> items = {{"", "disk.iso", false}, {"", "a", true},
            {"a", "x.tmp", false}, {"a/b", "x.tmp", false}, {"a/b/c", "x.tmp", false}, {"a/b/c", "x.iso", false},
            {"a/b/c", "d", true}, {"a/b/c", "d", false}, {"a/b/c", "x.txt", false}, {"a/b", "c", true},
            {"a/b", ".hidden", false}, {"a/b/c", "f.part", false}, {"a", "keep", true},
            {"a/b/c", "name_conflict-20240101-000000.txt", false}, {"a", ".sync-exclude.lst", false}};
        for (const auto &[folder, name, isDirectory] : items) {
            for (const bool excludeHidden : {false, true})
                QTest::addRow("%s/%s %s%s", folder, name, isDirectory ? "folder" : "file",
                    excludeHidden ? ", hidden excluded" : "")
                    << QString::fromLatin1(folder) << QString::fromLatin1(name) << isDirectory << excludeHidden;
        }
    }

    void folderScopeGivesTheVerdictsOfExcludeType()
    {
        QFETCH(QString, folder);
        QFETCH(QString, name);
        QFETCH(bool, isDirectory);
        QFETCH(bool, excludeHidden);
        Test::TestEnv env;
        const QString root = env.makeDir(QStringLiteral("sync"));
        env.writeFile(QStringLiteral("sync/.sync-exclude.lst"), "*.iso\n/a/keep/\n");
        // "c/d/" is a path pattern counted from "a/b", so it has to be matched against "a/b/c/d"
        // even when the scope is made for the folder "a/b/c".
        env.writeFile(QStringLiteral("sync/a/b/.sync-exclude.lst"), "*.tmp\nc/d/\n");
        env.makeDir(QStringLiteral("sync/a/b/c/d"));
        const QString path = folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
        // Two objects, because the question by path may fill a cache. The count of 0 below can
        // then only come from the scope's side.
        ExcludedFiles byPath(root);
        ExcludedFiles byScope(root);
        const auto scope = byScope.folderScope(folder);
        QVERIFY(scope);
        // The item is passed with its path from the root, not with its bare name, although the
        // scope already belongs to its folder.
        QCOMPARE(byScope.excludeTypeIn(*scope, path, isDirectory, excludeHidden),
            byPath.excludeType(path, isDirectory, excludeHidden));
        QCOMPARE(byScope.cachedVerdictCount(), 0);
        // No scope is given for a folder that is not on disk, so a caller has to check the result
        // before using it.
        QVERIFY(!byScope.folderScope(QStringLiteral("a/missing")));
    }

    // A walk's workers judge with a scope while the folder's lists change or go: the scope keeps the
    // patterns it was made with and needs nothing else.
    void folderScopeKeepsItsPatterns()
    {
        Test::TestEnv env;
        const QString root = env.makeDir(QStringLiteral("sync"));
        env.writeFile(QStringLiteral("sync/.sync-exclude.lst"), "*.iso\n");
        // Declared outside the block, so that it lives on after the object it came from is
        // destroyed at the block's end.
        std::optional<ExcludedFiles::FolderScope> scope;
        {
            ExcludedFiles excludes(root);
            excludes.addManualExclude(QStringLiteral("*.bak"));
            scope = excludes.folderScope(QString());
            QVERIFY(scope);
            excludes.clearManualExcludes();
            excludes.setExcludeConflictFiles(false);
            // The object itself has already dropped "*.bak", while the scope made before must go
            // on excluding "x.bak" in the worker below.
            QCOMPARE(excludes.excludeType(QStringLiteral("x.bak"), false), ExcludedFiles::NotExcluded);
        }
        QList<ExcludedFiles::Type> verdicts;
        std::thread worker([&] {
            for (const char *name : {"x.bak", "disk.iso", "a (conflicted copy 2024-01-01 000000).txt", "x.txt"})
                verdicts.append(ExcludedFiles::excludeTypeIn(*scope, QString::fromLatin1(name), false));
        });
        // The join has to come before the comparison: only the worker writes the list, and once it
        // has ended the list can be read without a lock.
        worker.join();
        // In the order of the names: the pattern since cleared, the root folder's list, the
        // conflict rule as it was when the scope was made, and a file that nothing excludes.
        QCOMPARE(verdicts,
            (QList<ExcludedFiles::Type>{ExcludedFiles::Excluded, ExcludedFiles::Excluded, ExcludedFiles::ConflictFile,
                ExcludedFiles::NotExcluded}));
    }

    // Status queries may name any path: made-up paths leave nothing in the cache, and real folders
    // fill it only up to its bound.
    void folderListCacheIsBounded()
    {
        Test::TestEnv env;
        const QString root = env.makeDir(QStringLiteral("sync"));
        ExcludedFiles excludes(root);
        // 30 queries of 500 made-up folders name 15,000 folders that do not exist. The root is the
        // only real one on these paths, hence the bound of 1 below.
        for (int query = 0; query < 30; ++query) {
            const QString deep = QStringList(500, QStringLiteral("q%1").arg(query)).join(QLatin1Char('/'));
            QCOMPARE(excludes.excludeType(deep + QStringLiteral("/file"), false), ExcludedFiles::NotExcluded);
        }
        QVERIFY(excludes.cachedFolderListCount() <= 1);

        // Ten real folders more than the cache may hold, so the bound is put under pressure and
        // not merely approached.
        for (int i = 0; i < ExcludedFiles::maxCachedFolderLists + 10; ++i)
            QVERIFY(QDir(root).mkdir(QString::number(i)));
        for (int i = 0; i < ExcludedFiles::maxCachedFolderLists + 10; ++i)
            excludes.excludeType(QString::number(i) + QStringLiteral("/file"), false);
        QVERIFY(excludes.cachedFolderListCount() <= ExcludedFiles::maxCachedFolderLists);
        // Without this check a cache that stores nothing would pass as well.
        QVERIFY(excludes.cachedFolderListCount() > 0);
    }

    // Verdicts are remembered, but never past a change of the patterns, and never when they depended
    // on a folder that did not exist yet.
    void verdictsFollowChanges()
    {
        Test::TestEnv env;
        const QString root = env.makeDir(QStringLiteral("sync"));
        ExcludedFiles excludes(root);
        const QString conflict = QStringLiteral("b (conflicted copy 2024-03-01 120500).txt");
        // Both questions are asked before any change, so that a remembered verdict would be there
        // to go stale.
        QCOMPARE(excludes.excludeType(QStringLiteral("a.bak"), false), ExcludedFiles::NotExcluded);
        QCOMPARE(excludes.excludeType(conflict, false), ExcludedFiles::ConflictFile);

        excludes.addManualExclude(QStringLiteral("]*.bak"));
        QCOMPARE(excludes.excludeType(QStringLiteral("a.bak"), false), ExcludedFiles::ExcludedAndDeletable);
        // A pattern that is not deletable wins over a deletable one, whatever their order.
        excludes.addManualExclude(QStringLiteral("a.*"));
        QCOMPARE(excludes.excludeType(QStringLiteral("a.bak"), false), ExcludedFiles::Excluded);
        excludes.clearManualExcludes();
        QCOMPARE(excludes.excludeType(QStringLiteral("a.bak"), false), ExcludedFiles::NotExcluded);
        excludes.setExcludeConflictFiles(false);
        QCOMPARE(excludes.excludeType(conflict, false), ExcludedFiles::NotExcluded);

        // "later" does not exist yet. Were this answer remembered, the list created next would go
        // unseen, as no reload comes between the two questions.
        QCOMPARE(excludes.excludeType(QStringLiteral("later/x.iso"), false), ExcludedFiles::NotExcluded);
        env.writeFile(QStringLiteral("sync/later/.sync-exclude.lst"), "*.iso\n");
        QCOMPARE(excludes.excludeType(QStringLiteral("later/x.iso"), false), ExcludedFiles::Excluded);

        // The names differ from one another, so each asks for a verdict of its own, ten more than
        // may be kept.
        for (int i = 0; i < ExcludedFiles::maxCachedVerdicts + 10; ++i)
            excludes.excludeType(QStringLiteral("f%1").arg(i), false);
        QVERIFY(excludes.cachedVerdictCount() <= ExcludedFiles::maxCachedVerdicts);
        QVERIFY(excludes.cachedVerdictCount() > 0);
    }

    // Folders read the same shared lists and compile their patterns through one cache: each still
    // answers with its own lists, also through a folder scope.
    void foldersKeepTheirOwnLists_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("inA");
        QTest::addColumn<int>("inB");
        QTest::newRow("a's list") << QStringLiteral("x.log") << int(ExcludedFiles::Excluded)
                                  << int(ExcludedFiles::NotExcluded);
        QTest::newRow("b's list") << QStringLiteral("x.tmp") << int(ExcludedFiles::NotExcluded)
                                  << int(ExcludedFiles::ExcludedAndDeletable);
        QTest::newRow("a's own pattern") << QStringLiteral("only-a") << int(ExcludedFiles::Excluded)
                                         << int(ExcludedFiles::NotExcluded);
        QTest::newRow("b's own pattern") << QStringLiteral("only-b") << int(ExcludedFiles::NotExcluded)
                                         << int(ExcludedFiles::Excluded);
        QTest::newRow("own pattern anchored")
            << QStringLiteral("sub/only-a") << int(ExcludedFiles::NotExcluded) << int(ExcludedFiles::NotExcluded);
        QTest::newRow("system list") << QStringLiteral("sub/.DS_Store") << int(ExcludedFiles::ExcludedAndDeletable)
                                     << int(ExcludedFiles::ExcludedAndDeletable);
    }

    void foldersKeepTheirOwnLists()
    {
        QFETCH(QString, path);
        QFETCH(int, inA);
        QFETCH(int, inB);
        Test::TestEnv env;
        const QString listA = env.writeFile(QStringLiteral("config/a.lst"), "*.log\n");
        const QString listB = env.writeFile(QStringLiteral("config/b.lst"), "]*.tmp\n");
        // The sub-folders are needed for the rows below "sub": folderScope() gives nothing for a
        // folder that does not exist.
        env.makeDir(QStringLiteral("a/sub"));
        env.makeDir(QStringLiteral("b/sub"));
        ExcludedFiles a(env.makeDir(QStringLiteral("a")));
        ExcludedFiles b(env.makeDir(QStringLiteral("b")));
        // A folder's start: the engine's own patterns, a reload, then the lists and another reload.
        for (auto [excludes, own, list] : {std::tuple(&a, "/only-a", listA), std::tuple(&b, "/only-b", listB)}) {
            excludes->addManualExclude(QString::fromLatin1(own));
            QVERIFY(excludes->reloadExcludeFiles());
            excludes->addExcludeFilePath(list);
            QVERIFY(excludes->reloadExcludeFiles());
        }
        // The item's folder as folderScope() wants it: "sub/only-a" gives "sub", and "x.log" gives
        // the empty path of the root.
        const QString dir = path.contains(QLatin1Char('/')) ? path.section(QLatin1Char('/'), 0, 0) : QString();
        for (auto [excludes, expected] : {std::pair(&a, inA), std::pair(&b, inB)}) {
            QCOMPARE(int(excludes->excludeType(path, false)), expected);
            const auto scope = excludes->folderScope(dir);
            QVERIFY(scope);
            QCOMPARE(int(ExcludedFiles::excludeTypeIn(*scope, path, false)), expected);
        }
    }

    // Patterns added in code are kept through reloads and follow a change of the case rule.
    void manualExcludesSurviveReloads()
    {
        ExcludedFiles excludes;
        excludes.addManualExclude(QStringLiteral("*.BAK"));
        QVERIFY(excludes.reloadExcludeFiles());
        QCOMPARE(excludes.excludeType(QStringLiteral("c.BAK"), false), ExcludedFiles::Excluded);
        QCOMPARE(excludes.excludeType(QStringLiteral("c.bak"), false), ExcludedFiles::NotExcluded);

        qputenv("VANDRA_TEST_FS_CASE_PRESERVING", "1");
        // The new case rule reaches the pattern already added only with this reload, which must
        // make it anew from its text.
        QVERIFY(excludes.reloadExcludeFiles());
        QCOMPARE(excludes.excludeType(QStringLiteral("c.bak"), false), ExcludedFiles::Excluded);
        // Added while case is ignored, but kept as written: once the case rule is back and the
        // lists are reloaded, it is "c.OLD" that matches.
        excludes.addManualExclude(QStringLiteral("*.OLD"));
        QCOMPARE(excludes.excludeType(QStringLiteral("c.old"), false), ExcludedFiles::Excluded);
        qunsetenv("VANDRA_TEST_FS_CASE_PRESERVING");
        QVERIFY(excludes.reloadExcludeFiles());
        QCOMPARE(excludes.excludeType(QStringLiteral("c.bak"), false), ExcludedFiles::NotExcluded);
        QCOMPARE(excludes.excludeType(QStringLiteral("c.OLD"), false), ExcludedFiles::Excluded);
        excludes.clearManualExcludes();
        QCOMPARE(excludes.excludeType(QStringLiteral("c.BAK"), false), ExcludedFiles::NotExcluded);
    }

    void isExcludedPathRules_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("base");
        QTest::addColumn<bool>("ignoreHidden");
        QTest::addColumn<bool>("excluded");
        // "*.log" would match the name, but a path that does not lie below the base is never
        // excluded.
        QTest::newRow("outside the base") << "/other/a.log"
                                          << "/remote/folder/" << false << false;
        QTest::newRow("the base itself") << "/remote/folder/"
                                         << "/remote/folder/" << false << false;
        QTest::newRow("remote file") << "/remote/folder/a.log"
                                     << "/remote/folder/" << false << true;
        // These paths stand for items on the server, so the disk cannot tell a folder from a file;
        // the slash at the end does. The base is accepted with or without one.
        QTest::newRow("remote directory by slash") << "/remote/folder/cache/"
                                                   << "/remote/folder" << false << true;
        // Without the slash at the end the path counts as a file, and "cache/" matches only
        // folders.
        QTest::newRow("remote file named like directory pattern") << "/remote/folder/cache"
                                                                  << "/remote/folder" << false << false;
        QTest::newRow("hidden remote folder") << "/remote/folder/.git/"
                                              << "/remote/folder/" << true << true;
        QTest::newRow("hidden allowed") << "/remote/folder/.git/"
                                        << "/remote/folder/" << false << false;
    }
    void isExcludedPathRules()
    {
        QFETCH(QString, path);
        QFETCH(QString, base);
        QFETCH(bool, ignoreHidden);
        QFETCH(bool, excluded);
        ExcludedFiles excludes(QStringLiteral("/"));
        excludes.addManualExclude(QStringLiteral("*.log"));
        excludes.addManualExclude(QStringLiteral("cache/"));
        QCOMPARE(excludes.isExcluded(path, base, ignoreHidden), excluded);
    }

    // The default list names files that Windows and macOS programs write in whatever case they like;
    // on a case-sensitive file system they are still not uploaded. A user's own list keeps the case.
    void defaultListIgnoresCaseOnACaseSensitiveFileSystem_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("expected");
        QTest::newRow("Desktop.ini") << "second/Desktop.ini" << int(ExcludedFiles::ExcludedAndDeletable);
        QTest::newRow("DESKTOP.INI") << "DESKTOP.INI" << int(ExcludedFiles::ExcludedAndDeletable);
        QTest::newRow("thumbs.db") << "pics/thumbs.db" << int(ExcludedFiles::ExcludedAndDeletable);
        QTest::newRow(".ds_store") << ".ds_store" << int(ExcludedFiles::ExcludedAndDeletable);
        // Ignoring case does not loosen the rest: the whole name still has to match, and ".txt" is
        // left over.
        QTest::newRow("a name merely like one") << "Desktop.ini.txt" << int(ExcludedFiles::NotExcluded);
        QTest::newRow("user list keeps case") << "Report.LOG" << int(ExcludedFiles::NotExcluded);
        QTest::newRow("user list match") << "report.log" << int(ExcludedFiles::Excluded);
    }
    void defaultListIgnoresCaseOnACaseSensitiveFileSystem()
    {
        QFETCH(QString, path);
        QFETCH(int, expected);
        // The rows expect the user's "*.log" to respect case, which holds only where the file
        // system's case rule does, so this is checked first.
        QVERIFY(!Utility::fsCasePreserving());
        Test::TestEnv env;
        const QString user = env.writeFile(QStringLiteral("config/sync-exclude.lst"), "*.log\n");
        ExcludedFiles excludes(env.makeDir(QStringLiteral("sync")));
        excludes.addExcludeFilePath(user);
        QVERIFY(excludes.reloadExcludeFiles());
        QCOMPARE(int(excludes.excludeType(path, false)), expected);
    }

    void caseFoldingFileSystem()
    {
        // Set before the pattern is added, so the pattern follows the rule at once; a change made
        // later needs a reload, as manualExcludesSurviveReloads() shows.
        qputenv("VANDRA_TEST_FS_CASE_PRESERVING", "1");
        ExcludedFiles excludes;
        excludes.addManualExclude(QStringLiteral("*.BAK"));
        QCOMPARE(excludes.excludeType(QStringLiteral("c.bak"), false), ExcludedFiles::Excluded);
        qunsetenv("VANDRA_TEST_FS_CASE_PRESERVING");
    }
};

// The tests run with a QCoreApplication and need no display. The moc file is included below
// because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestExcludedFiles)
#include "tst_excludedfiles.moc"
