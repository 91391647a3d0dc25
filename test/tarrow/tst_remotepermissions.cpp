/*
 * Checks how a permission string from the server is turned into a set of numbered bits, and how
 * that set is written to text and to the database. Most cases go through fromServerString and are
 * compared as lists of bit numbers. A value that was never set and a set without any permission
 * must stay distinct, also after being stored.
 */
#include "remotepermissions.h"

#include <QTest>

using Kiv::RemotePermissions;

class TestRemotePermissions : public QObject {
    Q_OBJECT

private:
    // Asks for every number from CanWrite up to and including PermissionsCount, so the list is in
    // ascending order whatever the order of the letters.
    static QList<int> grantedBits(RemotePermissions p)
    {
        QList<int> bits;
        for (int i = RemotePermissions::CanWrite; i <= RemotePermissions::PermissionsCount; ++i) {
            if (p.hasPermission(static_cast<RemotePermissions::Permissions>(i)))
                bits.append(i);
        }
        return bits;
    }

private slots:
    void fromServerString_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("algorithm");
        QTest::addColumn<QString>("mountRoot");
        QTest::addColumn<QList<int>>("bits");

        QTest::newRow("empty") << "" << 1 << "" << QList<int>{};
        QTest::newRow("file") << "WDNVR" << 1 << "" << QList<int>{1, 3, 4, 5, 8};
        QTest::newRow("folder") << "RDNVCK" << 1 << "" << QList<int>{3, 4, 5, 6, 7, 8};
        QTest::newRow("read only") << "G" << 1 << "" << QList<int>{2};
        QTest::newRow("shared") << "SRGDNVW" << 1 << "" << QList<int>{1, 2, 3, 4, 5, 8, 9};
        QTest::newRow("unknown letters ignored") << "XYZ W?" << 1 << "" << QList<int>{1};
        // The lower-case letter is ignored like an unknown one, so the server cannot set the mount
        // bits with it.
        QTest::newRow("server cannot claim m") << "m" << 1 << "" << QList<int>{};
        // Without the property, M gives bit 10. With algorithm 0 the property decides: "true"
        // gives 10 and "false" gives 11.
        QTest::newRow("mounted, guessing") << "MW" << 1 << "" << QList<int>{1, 10};
        QTest::newRow("mount root by property") << "MW" << 0 << "true" << QList<int>{1, 10};
        QTest::newRow("below mount root by property") << "MW" << 0 << "false" << QList<int>{1, 11};
    }

    void fromServerString()
    {
        QFETCH(QString, text);
        QFETCH(int, algorithm);
        QFETCH(QString, mountRoot);
        QFETCH(QList<int>, bits);

        QVariantMap props;
        // An empty column leaves the property out altogether, instead of passing it with an empty
        // value.
        if (!mountRoot.isEmpty())
            props.insert(QStringLiteral("is-mount-root"), mountRoot);
        const auto perm = RemotePermissions::fromServerString(text,
            static_cast<RemotePermissions::MountedPermissionAlgorithm>(algorithm), props);
        QVERIFY(!perm.isNull());
        QCOMPARE(grantedBits(perm), bits);

        // The stored form gives the same value back.
        QCOMPARE(RemotePermissions::fromDbValue(perm.toDbValue()), perm);
    }

    void renameNeedsBits0x10And0x20()
    {
        const auto perm = RemotePermissions::fromServerString(QStringLiteral("NV"));
        QVERIFY(perm.hasPermission(static_cast<RemotePermissions::Permissions>(4))); // 0x10
        QVERIFY(perm.hasPermission(static_cast<RemotePermissions::Permissions>(5))); // 0x20
        QVERIFY(perm.hasPermission(RemotePermissions::CanRename));
        QVERIFY(perm.hasPermission(RemotePermissions::CanMove));
        QCOMPARE(int(RemotePermissions::IsShared), 9); // bit value 0x200
    }

    void nullDiffersFromEmpty()
    {
        const RemotePermissions none;
        QVERIFY(none.isNull());
        QVERIFY(none.toDbValue().isEmpty());
        QVERIFY(RemotePermissions::fromDbValue(QByteArray()).isNull());

        const auto empty = RemotePermissions::fromServerString(QString());
        QVERIFY(!empty.isNull());
        QVERIFY(empty != none);
        // The stored form of an empty set cannot be an empty byte array, since that is read back
        // as null.
        const auto stored = RemotePermissions::fromDbValue(empty.toDbValue());
        QVERIFY(!stored.isNull());
        QCOMPARE(stored, empty);
    }

    void toStringKeepsLetters()
    {
        const auto perm = RemotePermissions::fromServerString(QStringLiteral("CKRDNV"));
        // The letters come out in a fixed order, not in that of the input: "CKRDNV" becomes
        // "DNVCKR".
        QCOMPARE(perm.toString(), QStringLiteral("DNVCKR"));
    }
};

QTEST_GUILESS_MAIN(TestRemotePermissions)
#include "tst_remotepermissions.moc"
