/*
 * Tests how SyncResult turns finished sync items into counters, a first item of each kind and two
 * flags, and which of its state outlives a reset. In the table-driven test, makeItem() builds an
 * item from each ItemSpec of a row, and one fresh SyncResult per row takes them in list order.
 * That order matters, because the earliest item of a kind is the one expected back. The remaining
 * tests call SyncResult directly.
 */
#include "engine/syncresult.h"

#include <QTest>

using namespace Kiv;

namespace {

// Kept an aggregate so that rows can be written as nested braces; rows about plain files leave out
// the type and get the default. The file pointer is not owned and must outlive the table, which
// string literals do.
struct ItemSpec {
    const char *file;
    SyncInstruction instruction;
    SyncFileItem::Status status;
    ItemType type = ItemTypeFile;
};

// Builds a shared item from a spec. The direction is fixed to Down because the table does not vary
// it.
SyncFileItemPtr makeItem(const ItemSpec &spec)
{
    auto item = SyncFileItemPtr::create();
    item->_file = QString::fromUtf8(spec.file);
    item->_instruction = spec.instruction;
    item->_status = spec.status;
    item->_type = spec.type;
    item->_direction = SyncFileItem::Down;
    return item;
}

} // namespace

// Column types must be known to Qt's meta-type system. The macro specialises a Qt template, so it
// stands outside the unnamed namespace and ahead of the first addColumn().
Q_DECLARE_METATYPE(QList<ItemSpec>)

class TestSyncResult : public QObject {
    Q_OBJECT

private slots:
    // The test reads counts and firsts by position, so a row needs seven numbers and six names in
    // the order given here. An empty name means that no such item is expected.
    void processCompletedItem_data()
    {
        QTest::addColumn<QList<ItemSpec>>("items");
        // new, removed, updated, renamed, new conflicts, errors, locked
        QTest::addColumn<QList<int>>("counts");
        QTest::addColumn<QStringList>("firsts"); // new, deleted, updated, renamed, conflict, error
        QTest::addColumn<bool>("notSynced");
        QTest::addColumn<bool>("structureChanged");

        QTest::newRow("nothing") << QList<ItemSpec>{} << QList<int>{0, 0, 0, 0, 0, 0, 0}
                                 << QStringList{"", "", "", "", "", ""} << false << false;
        // NoStatus counts like Success here: "a" and "b" make two new items, and "a" stays the
        // first.
        QTest::newRow("successful changes")
            << QList<ItemSpec>{{"a", InstructionNew, SyncFileItem::Success},
                   {"b", InstructionNew, SyncFileItem::NoStatus}, {"c", InstructionRemove, SyncFileItem::Success},
                   {"d", InstructionSync, SyncFileItem::Success}, {"e", InstructionRename, SyncFileItem::Success}}
            << QList<int>{2, 1, 1, 1, 0, 0, 0} << QStringList{"a", "c", "d", "e", "", ""} << false << false;
        QTest::newRow("conflict is not synced")
            << QList<ItemSpec>{{"x", InstructionConflict, SyncFileItem::Conflict},
                   {"y", InstructionConflict, SyncFileItem::Conflict}}
            << QList<int>{0, 0, 0, 0, 2, 0, 0} << QStringList{"", "", "", "", "x", ""} << true << false;
        // The status outweighs the instruction: "e1" is not counted as new nor "e2" as updated.
        // Both are errors, leaving one update.
        QTest::newRow("errors counted, not as changes")
            << QList<ItemSpec>{{"e1", InstructionNew, SyncFileItem::NormalError},
                   {"e2", InstructionSync, SyncFileItem::SoftError}, {"ok", InstructionSync, SyncFileItem::Success}}
            << QList<int>{0, 0, 1, 0, 0, 2, 0} << QStringList{"", "", "ok", "", "", "e1"} << true << false;
        // A locked file is counted twice, once among the errors and once among the locked items.
        QTest::newRow("locked file is an error")
            << QList<ItemSpec>{{"l", InstructionSync, SyncFileItem::FileLocked}} << QList<int>{0, 0, 0, 0, 0, 1, 1}
            << QStringList{"", "", "", "", "", "l"} << true << false;
        QTest::newRow("ignored file is not synced but no error")
            << QList<ItemSpec>{{"i", InstructionIgnore, SyncFileItem::FileIgnored}} << QList<int>{0, 0, 0, 0, 0, 0, 0}
            << QStringList{"", "", "", "", "", ""} << true << false;
        QTest::newRow("new directory changes the structure")
            << QList<ItemSpec>{{"dir", InstructionNew, SyncFileItem::Success, ItemTypeDirectory}}
            << QList<int>{1, 0, 0, 0, 0, 0, 0} << QStringList{"dir", "", "", "", "", ""} << false << true;
        // The virtual directory type has to count as a directory too, and removal matters as much
        // as creation.
        QTest::newRow("removed virtual directory changes the structure")
            << QList<ItemSpec>{{"vdir", InstructionRemove, SyncFileItem::Success, ItemTypeVirtualDirectory}}
            << QList<int>{0, 1, 0, 0, 0, 0, 0} << QStringList{"", "vdir", "", "", "", ""} << false << true;
        QTest::newRow("metadata only is not a change")
            << QList<ItemSpec>{{"m", InstructionUpdateMetadata, SyncFileItem::Success},
                   {"n", InstructionNone, SyncFileItem::NoStatus}}
            << QList<int>{0, 0, 0, 0, 0, 0, 0} << QStringList{"", "", "", "", "", ""} << false << false;
    }

    void processCompletedItem()
    {
        QFETCH(QList<ItemSpec>, items);
        QFETCH(QList<int>, counts);
        QFETCH(QStringList, firsts);
        QFETCH(bool, notSynced);
        QFETCH(bool, structureChanged);

        SyncResult result;
        for (const auto &spec : items)
            result.processCompletedItem(makeItem(spec));

        QCOMPARE(result.numNewItems(), counts[0]);
        QCOMPARE(result.numRemovedItems(), counts[1]);
        QCOMPARE(result.numUpdatedItems(), counts[2]);
        QCOMPARE(result.numRenamedItems(), counts[3]);
        QCOMPARE(result.numNewConflictItems(), counts[4]);
        QCOMPARE(result.numErrorItems(), counts[5]);
        QCOMPARE(result.numLockedItems(), counts[6]);

        // A null pointer becomes a null QString, which compares equal to the empty names in the
        // table.
        const auto name = [](const SyncFileItemPtr &item) { return item ? item->_file : QString(); };
        QCOMPARE(name(result.firstItemNew()), firsts[0]);
        QCOMPARE(name(result.firstItemDeleted()), firsts[1]);
        QCOMPARE(name(result.firstItemUpdated()), firsts[2]);
        QCOMPARE(name(result.firstItemRenamed()), firsts[3]);
        QCOMPARE(name(result.firstNewConflictItem()), firsts[4]);
        QCOMPARE(name(result.firstItemError()), firsts[5]);
        QCOMPARE(result.foundFilesNotSynced(), notSynced);
        QCOMPARE(result.folderStructureWasChanged(), structureChanged);
    }

    // Pins the numbers so that an enumerator inserted in the middle fails here: one added before
    // Success would move it from 5 to 6. The cast gives QCOMPARE the same type on both sides.
    void statusNumbersAreFixed()
    {
        QCOMPARE(int(SyncResult::Undefined), 0);
        QCOMPARE(int(SyncResult::NotYetStarted), 1);
        QCOMPARE(int(SyncResult::SyncPrepare), 2);
        QCOMPARE(int(SyncResult::SyncRunning), 3);
        QCOMPARE(int(SyncResult::SyncAbortRequested), 4);
        QCOMPARE(int(SyncResult::Success), 5);
        QCOMPARE(int(SyncResult::Problem), 6);
        QCOMPARE(int(SyncResult::Error), 7);
        QCOMPARE(int(SyncResult::SetupError), 8);
        QCOMPARE(int(SyncResult::Paused), 9);
        // Logged by enumerator name.
        QCOMPARE(QMetaEnum::fromType<SyncResult::Status>().valueToKey(SyncResult::Problem), "Problem");
    }

    void conflictsAndErrors()
    {
        SyncResult result;
        result.setFolder(QStringLiteral("alias"));
        QVERIFY(!result.hasUnresolvedConflicts());
        // Conflicts left from before count as unresolved even though no new one was processed.
        result.setNumOldConflictItems(2);
        QVERIFY(result.hasUnresolvedConflicts());

        result.appendErrorString(QStringLiteral("first"));
        result.appendErrorString(QStringLiteral("second"));
        QCOMPARE(result.errorString(), QStringLiteral("first"));
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(result.errorStrings(), (QStringList{"first", "second"}));

        result.setStatus(SyncResult::Error);
        QVERIFY(result.syncTime().isValid());
        result.processCompletedItem(makeItem({"a", InstructionNew, SyncFileItem::Success}));
        // One new item and two old conflicts are present at this point, so the zeros below show
        // real clearing. Status, folder and error strings survive a reset; the strings go only
        // with clearErrors().
        result.reset();
        QCOMPARE(result.numNewItems(), 0);
        QCOMPARE(result.numOldConflictItems(), 0);
        QCOMPARE(result.status(), SyncResult::Error);
        QCOMPARE(result.folder(), QStringLiteral("alias"));
        QCOMPARE(result.errorStrings().size(), 2);
        result.clearErrors();
        QVERIFY(result.errorStrings().isEmpty());
    }

    // The pointer holds no item, so it has to be rejected before any field is read, and it must
    // not count as an error.
    void nullItemIsIgnored()
    {
        SyncResult result;
        result.processCompletedItem(SyncFileItemPtr());
        QCOMPARE(result.numErrorItems(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSyncResult)
#include "tst_syncresult.moc"
