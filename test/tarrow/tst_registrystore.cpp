/*
 * Exercises a registry-like key and value store that is kept in a JSON file, through the Utility
 * functions and through RegistryStore itself. The Utility calls work on the single
 * RegistryStore::instance(), so init points it at a file in a new TestEnv before every test and
 * row, and cleanup clears the failure injector before that environment goes away. What reached the
 * disk is checked by comparing the raw bytes of the file or by opening a second store on the same
 * path. The failure tests hold memory and file to the same rule: a change that cannot be saved
 * must be visible in neither.
 */
#include "registrystore.h"
#include "testfiles.h"
#include "utility.h"

#include "testenv.h"

#include <QFile>
#include <QTest>

#include <csignal>
#include <functional>
#include <sys/resource.h>

using namespace Kiv;
using Kiv::Test::readFile;

namespace {

} // namespace

class TestRegistryStore : public QObject {
    Q_OBJECT

private slots:
    // The store outlives each test, so the order matters: the environment supplies the root, the
    // path is built from it, and only then is the store moved there. Tests rely on starting with
    // no keys from the one before.
    void init()
    {
        _env = std::make_unique<Test::TestEnv>();
        _path = _env->root() + QStringLiteral("/registry/registry.json");
        QVERIFY(RegistryStore::instance().setFilePath(_path));
        RegistryStore::instance().setWriteFailureInjector(nullptr);
    }

    void cleanup()
    {
        RegistryStore::instance().setWriteFailureInjector(nullptr);
        _env.reset();
    }

    void defaultPathIsBelowConfigHome()
    {
        // The expected path is built from the config home of the current environment, so this also
        // shows that the default is not the path set in init.
        QCOMPARE(RegistryStore::defaultFilePath(), _env->configHome() + QStringLiteral("/vandra/registry.json"));
    }

    void namesIgnoreCaseButKeepIt()
    {
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, QStringLiteral("Software\\Classes\\CLSID\\{AbC}"),
            QStringLiteral("SortOrderIndex"), REG_DWORD, 65));
        QVERIFY(Utility::registryKeyExists(HKEY_CURRENT_USER, QStringLiteral("SOFTWARE\\classes\\clsid\\{abc}")));
        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, QStringLiteral("software\\CLASSES\\Clsid\\{ABC}"),
                     QStringLiteral("sortorderindex"))
                     .toUInt(),
            65u);
        // Writing through another spelling changes the value, not the stored names.
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, QStringLiteral("software\\classes\\clsid\\{abc}"),
            QStringLiteral("SORTORDERINDEX"), REG_DWORD, 66));
        // Collects names as the store reports them. The walk is asked for in lower case but must
        // return "{AbC}", the spelling of the first write.
        QStringList names;
        Utility::registryWalkSubKeys(HKEY_CURRENT_USER, QStringLiteral("software\\classes\\clsid"),
            [&names](HKEY root, const QString &name) {
                QCOMPARE(root, HKEY_CURRENT_USER);
                names.append(name);
            });
        QCOMPARE(names, QStringList{QStringLiteral("{AbC}")});
        QStringList valueNames;
        Utility::registryWalkValues(HKEY_CURRENT_USER, QStringLiteral("Software\\Classes\\CLSID\\{AbC}"),
            [&valueNames](const QString &name, const QVariant &value) {
                valueNames.append(name + QLatin1Char('=') + value.toString());
            });
        // One entry only: the second write, spelled SORTORDERINDEX, found the existing value and
        // replaced 65 by 66 under the old name.
        QCOMPARE(valueNames, QStringList{QStringLiteral("SortOrderIndex=66")});
    }

    void rootsAreSeparate()
    {
        QVERIFY(Utility::registrySetKeyValue(HKEY_LOCAL_MACHINE, QStringLiteral("A\\B"), QStringLiteral("x"), REG_SZ,
            QStringLiteral("machine")));
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, QStringLiteral("A")));
        // A value that does not exist is read as a null QVariant, which the later tests use to
        // tell "absent" from "empty".
        QVERIFY(Utility::registryGetKeyValue(HKEY_CURRENT_USER, QStringLiteral("A\\B"), QStringLiteral("x")).isNull());
    }

    void valueTypes_data()
    {
        QTest::addColumn<uint>("type");
        QTest::addColumn<QVariant>("input");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("string") << uint(REG_SZ) << QVariant(QStringLiteral("VANDRA"))
                                << QVariant(QStringLiteral("VANDRA")) << true;
        QTest::newRow("expandable string") << uint(REG_EXPAND_SZ) << QVariant(QStringLiteral("%systemroot%\\x.dll"))
                                           << QVariant(QStringLiteral("%systemroot%\\x.dll")) << true;
        // A null input is stored as an empty string and must be read back as non-null, so that the
        // value still counts as present.
        QTest::newRow("null string is empty") << uint(REG_SZ) << QVariant() << QVariant(QString()) << true;
        // Larger than the biggest int, 0x7FFFFFFF, so it would turn negative if it passed through
        // a signed 32-bit number on the way.
        QTest::newRow("dword above int range")
            << uint(REG_DWORD) << QVariant(0xF080004Du) << QVariant(0xF080004Du) << true;
        // -1 is taken as its 32-bit pattern and read back as 4294967295.
        QTest::newRow("dword from negative int") << uint(REG_DWORD) << QVariant(-1) << QVariant(0xFFFFFFFFu) << true;
        QTest::newRow("dword not a number") << uint(REG_DWORD) << QVariant(QStringLiteral("x")) << QVariant() << false;
        QTest::newRow("unknown type") << 3u << QVariant(QStringLiteral("x")) << QVariant() << false;
    }
    void valueTypes()
    {
        QFETCH(uint, type);
        QFETCH(QVariant, input);
        QFETCH(QVariant, stored);
        QFETCH(bool, accepted);
        QCOMPARE(Utility::registrySetKeyValue(HKEY_CURRENT_USER, QStringLiteral("K"), QStringLiteral("v"), type, input),
            accepted);
        const QVariant read = Utility::registryGetKeyValue(HKEY_CURRENT_USER, QStringLiteral("K"), QStringLiteral("v"));
        if (accepted) {
            // Compared as text, so the number may come back in a different integer type as long as
            // its value is the same.
            QCOMPARE(read.toString(), stored.toString());
            QVERIFY(!read.isNull());
        } else {
            // A refused write must leave no value behind, not even an empty one.
            QVERIFY(read.isNull());
        }
    }

    void defaultValueHasEmptyName()
    {
        // An empty value name addresses the key's default value, which is set, read and deleted
        // like a named one.
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, QStringLiteral("K"), QString(), REG_SZ,
            QStringLiteral("name")));
        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, QStringLiteral("K"), QString()).toString(),
            QStringLiteral("name"));
        QVERIFY(Utility::registryDeleteKeyValue(HKEY_CURRENT_USER, QStringLiteral("K"), QString()));
        QVERIFY(Utility::registryGetKeyValue(HKEY_CURRENT_USER, QStringLiteral("K"), QString()).isNull());
        // Deleting a value twice fails the second time, while the key stays even after its last
        // value is gone.
        QVERIFY(!Utility::registryDeleteKeyValue(HKEY_CURRENT_USER, QStringLiteral("K"), QString()));
        QVERIFY(Utility::registryKeyExists(HKEY_CURRENT_USER, QStringLiteral("K")));
    }

    void treeDeletionAndWalk()
    {
        const QString base = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager");
        // "P!S!bob!1" and "P!S!bobby!1" share their first letters, so a deletion that matched by
        // prefix would be caught.
        for (const QString &id :
            {QStringLiteral("P!S!bob!1"), QStringLiteral("P!S!bobby!1"), QStringLiteral("P!S!bob!2")}) {
            // The key path ends in a backslash, which must not create a nameless subkey: the
            // checks below find UserSyncRoots without it.
            QVERIFY(Utility::registrySetKeyValue(HKEY_LOCAL_MACHINE,
                base + QLatin1Char('\\') + id + QStringLiteral("\\UserSyncRoots\\"), QStringLiteral("S"), REG_SZ,
                QStringLiteral("/sync/") + id));
        }
        QStringList walked;
        QVERIFY(Utility::registryWalkSubKeys(HKEY_LOCAL_MACHINE, base,
            [&walked](HKEY, const QString &name) { walked.append(name); }));
        // The names come back sorted, not in the order written. '!' sorts before 'b', which puts
        // both bob entries ahead of bobby.
        QCOMPARE(walked,
            (QStringList{QStringLiteral("P!S!bob!1"), QStringLiteral("P!S!bob!2"), QStringLiteral("P!S!bobby!1")}));

        // Removes the key with everything below it and, like the other calls, ignores case.
        QVERIFY(Utility::registryDeleteKeyTree(HKEY_LOCAL_MACHINE, base + QStringLiteral("\\p!s!BOB!1")));
        QVERIFY(!Utility::registryKeyExists(HKEY_LOCAL_MACHINE, base + QStringLiteral("\\P!S!bob!1\\UserSyncRoots")));
        QVERIFY(Utility::registryKeyExists(HKEY_LOCAL_MACHINE, base + QStringLiteral("\\P!S!bobby!1\\UserSyncRoots")));
        // Deleting a tree that is already gone reports false, so a caller can tell it from a
        // deletion that happened.
        QVERIFY(!Utility::registryDeleteKeyTree(HKEY_LOCAL_MACHINE, base + QStringLiteral("\\P!S!bob!1")));
        QVERIFY(!Utility::registryDeleteKeyTree(HKEY_LOCAL_MACHINE, QStringLiteral("Missing\\Key")));
        // Walking a missing key returns false without calling back, unlike a key that exists but
        // has no subkeys.
        QVERIFY(!Utility::registryWalkSubKeys(HKEY_LOCAL_MACHINE, QStringLiteral("Missing"),
            [](HKEY, const QString &) { QFAIL("called"); }));

        // The walk may delete what it visits.
        QVERIFY(Utility::registryWalkSubKeys(HKEY_LOCAL_MACHINE, base, [&base](HKEY root, const QString &name) {
            // Deletes the key the walk is currently at. The walk has to go over names it collected
            // beforehand, or entries would be skipped or its position lost.
            Utility::registryDeleteKeyTree(root, base + QLatin1Char('\\') + name);
        }));
        // The base key itself remains, so subKeys still gives a list to dereference, only with
        // nothing in it.
        QCOMPARE(RegistryStore::instance().subKeys(HKEY_LOCAL_MACHINE, base)->size(), 0);
    }

    void reloadedFromDisk()
    {
        // The letters outside ASCII check that the text survives being written to the file and
        // read again.
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, QStringLiteral("Software\\Vandra"),
            QStringLiteral("Name"), REG_SZ, QStringLiteral("Ä ü")));
        QVERIFY(Utility::registrySetKeyValue(HKEY_LOCAL_MACHINE, QStringLiteral("Software\\Vandra"),
            QStringLiteral("Flags"), REG_DWORD, 34));
        QVERIFY(QFile::exists(_path));

        // A separate object has none of the shared instance's memory, so whatever it returns was
        // read from the file.
        RegistryStore other(_path);
        QCOMPARE(other.value(HKEY_CURRENT_USER, QStringLiteral("SOFTWARE\\VANDRA"), QStringLiteral("name"))
                     ->data.toString(),
            QStringLiteral("Ä ü"));
        const auto flags = other.value(HKEY_LOCAL_MACHINE, QStringLiteral("Software\\Vandra"), QStringLiteral("Flags"));
        QVERIFY(flags);
        // The type must be stored next to the data, because the number 34 alone would not tell a
        // reader that it was a REG_DWORD.
        QCOMPARE(flags->type, REG_DWORD);
        QCOMPARE(flags->data.toUInt(), 34u);
        QCOMPARE(*other.subKeys(HKEY_CURRENT_USER, QStringLiteral("software")), QStringList{QStringLiteral("Vandra")});
    }

    void corruptFileIsReportedAndKept()
    {
        // This is the same file as _path, written behind the store's back, so the store notices it
        // only on reload().
        _env->writeFile(QStringLiteral("registry/registry.json"), "{ not json");
        QVERIFY(!RegistryStore::instance().reload());
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, QStringLiteral("Software")));
        // The unreadable file must stay byte for byte as it was. Overwriting it with an empty
        // store would lose whatever could still be rescued by hand.
        QCOMPARE(readFile(_path), QByteArray("{ not json"));
    }

    void injectedFailureUndoesTheChange()
    {
        QVERIFY(Utility::registrySetKeyValue(HKEY_LOCAL_MACHINE, QStringLiteral("Root"), QStringLiteral("one"), REG_SZ,
            QStringLiteral("1")));
        // Returning true makes the write fail. Only the value named "two" is hit, so the injector
        // can stay set while other writes go through.
        RegistryStore::instance().setWriteFailureInjector(
            [](HKEY, const QString &, const QString &valueName) { return valueName == QLatin1String("two"); });
        QVERIFY(!Utility::registrySetKeyValue(HKEY_LOCAL_MACHINE, QStringLiteral("Root\\Sub"), QStringLiteral("two"),
            REG_SZ, QStringLiteral("2")));
        // Writing the value would also have created Root\Sub, so undoing it has to take away the
        // new key as well as the value.
        QVERIFY(!Utility::registryKeyExists(HKEY_LOCAL_MACHINE, QStringLiteral("Root\\Sub")));
        // The store must remain usable after a failure, and this write passes the same injector.
        QVERIFY(Utility::registrySetKeyValue(HKEY_LOCAL_MACHINE, QStringLiteral("Root"), QStringLiteral("three"),
            REG_SZ, QStringLiteral("3")));
    }

    void failedWriteLeavesOldFile()
    {
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, QStringLiteral("K"), QStringLiteral("small"), REG_SZ,
            QStringLiteral("v")));
        const QByteArray before = readFile(_path);
        QVERIFY(!before.isEmpty());

        // Has to be registered before the write that triggers the warning. Qt Test also fails the
        // test if the expected message does not appear.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Cannot save the registry store")));
        // The limit leaves 64 bytes above the present size, while the new value alone needs 4096,
        // so saving cannot succeed.
        const bool written = withFileSizeLimit(before.size() + 64, [] {
            return Utility::registrySetKeyValue(HKEY_CURRENT_USER, QStringLiteral("K"), QStringLiteral("big"), REG_SZ,
                QString(4096, QLatin1Char('x')));
        });

        QVERIFY(!written);
        QCOMPARE(readFile(_path), before);
        // The failed value must be gone from memory too, or the store would show something that a
        // restart would lose.
        QVERIFY(Utility::registryGetKeyValue(HKEY_CURRENT_USER, QStringLiteral("K"), QStringLiteral("big")).isNull());
        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, QStringLiteral("K"), QStringLiteral("small"))
                     .toString(),
            QStringLiteral("v"));
    }

    void batchSavesOnceAtItsEnd()
    {
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, QStringLiteral("K"), QStringLiteral("old"), REG_SZ,
            QStringLiteral("v")));
        const QByteArray before = readFile(_path);
        {
            RegistryStore::Batch outer(RegistryStore::instance());
            // Batches nest. The inner one may commit and report success, but saving waits for the
            // outer one.
            RegistryStore::Batch inner(RegistryStore::instance());
            for (int i = 0; i < 50; ++i)
                QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, QStringLiteral("K\\%1").arg(i),
                    QStringLiteral("n"), REG_DWORD, i));
            QVERIFY(Utility::registryDeleteKeyValue(HKEY_CURRENT_USER, QStringLiteral("K"), QStringLiteral("old")));
            QVERIFY(inner.commit());
            QCOMPARE(readFile(_path), before); // only the outermost batch saves
            // Reads inside a batch already see its changes, though the file still holds the old
            // content.
            QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, QStringLiteral("K\\7"), QStringLiteral("n"))
                         .toUInt(),
                7u);
        }
        // No commit() was called on the outer batch, so it was saved by its destructor at the end
        // of the block. That is why this store is opened only here.
        RegistryStore other(_path);
        QCOMPARE(other.subKeys(HKEY_CURRENT_USER, QStringLiteral("K"))->size(), 50);
        QVERIFY(!other.value(HKEY_CURRENT_USER, QStringLiteral("K"), QStringLiteral("old")));
    }

    void failedBatchUndoesAllItsChanges()
    {
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, QStringLiteral("K"), QStringLiteral("small"), REG_SZ,
            QStringLiteral("v")));
        const QByteArray before = readFile(_path);
        RegistryStore::Batch batch(RegistryStore::instance());
        // 20 values of 256 characters make 5120, far above the 64 bytes of room given below. Each
        // single write still succeeds, as nothing is saved until the commit.
        for (int i = 0; i < 20; ++i)
            QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, QStringLiteral("K\\%1").arg(i),
                QStringLiteral("big"), REG_SZ, QString(256, QLatin1Char('x'))));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Cannot save the registry store")));
        // Commits explicitly, because the result is needed and the save has to happen while the
        // limit is in force.
        QVERIFY(!withFileSizeLimit(before.size() + 64, [&batch] { return batch.commit(); }));

        QCOMPARE(readFile(_path), before);
        // The batch object is still alive here, so the undo must have been done by the failed
        // commit and not by the destructor.
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, QStringLiteral("K\\0")));
        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, QStringLiteral("K"), QStringLiteral("small"))
                     .toString(),
            QStringLiteral("v"));
    }

private:
    // A file-size limit makes the real write fail (also for root, unlike permissions).
    static bool withFileSizeLimit(qint64 limit, const std::function<bool()> &write)
    {
        struct rlimit saved;
        // Returns true without running the write if the limit cannot be read. The callers expect
        // false, so the test fails instead of passing unproven.
        if (getrlimit(RLIMIT_FSIZE, &saved) != 0)
            return true;
        // By default SIGXFSZ ends the process when a write goes over the limit. With the signal
        // ignored, the write fails with EFBIG and the store can handle it.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = saved;
        // Only the soft limit is lowered. The hard limit stays, so an ordinary process is allowed
        // to raise the soft one again afterwards.
        limited.rlim_cur = static_cast<rlim_t>(limit);
        setrlimit(RLIMIT_FSIZE, &limited);
        const bool written = write();
        // The limit applies to the whole process, including any file the test framework writes, so
        // it is lifted right after the write and before the signal handler is put back.
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);
        return written;
    }

    // Replaced for every test, and _path lies inside it, so a path kept from an earlier test is of
    // no use.
    std::unique_ptr<Test::TestEnv> _env;
    QString _path;
};

QTEST_GUILESS_MAIN(TestRegistryStore)
#include "tst_registrystore.moc"
