#pragma once

#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"
#include "tarrowlib.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>

#include <functional>
#include <utility>
#include <vector>

namespace Kiv {

/// The file records of one journal as a single read found them, for a sync run that would otherwise read
/// the journal per folder and again at its end. Its reads answer as the journal's reads of the same name.
/// Once the journal's records may have changed after the read (SyncJournalDb::fileRecordsVersion moved
/// on), or when the read failed, they ask the journal itself: nothing is answered staler than the journal
/// would answer it. Rows are kept packed, grouped by the folder that holds them. Used on one thread.
class VANDRA_TARROW_EXPORT SyncJournalSnapshot {
public:
    explicit SyncJournalSnapshot(SyncJournalDb *journal);
    SyncJournalSnapshot(const SyncJournalSnapshot &) = delete;
    SyncJournalSnapshot &operator=(const SyncJournalSnapshot &) = delete;

    /// Reads every file record, replacing what an earlier read kept; false on a database error.
    bool read();
    /// Whether the reads below are answered from the snapshot rather than by the journal.
    bool isCurrent() const;
    /// How many records the last read kept.
    qsizetype size() const { return _rowCount; }

    bool getFileRecord(const QString &path, SyncJournalFileRecord *rec) const;
    bool getTopE2eFolderRecords(const std::function<void(const SyncJournalFileRecord &)> &rowCallback) const;
    bool getFilesBelowPath(const QByteArray &path,
        const std::function<void(const SyncJournalFileRecord &)> &rowCallback) const;
    bool readFilesBelowPath(const QByteArray &path, const std::function<bool(QByteArrayView path)> &wanted,
        const std::function<void(SyncJournalFileRecord &)> &rowCallback) const;
    bool readFileStatesInPath(const QByteArray &path,
        const std::function<void(const SyncJournalDb::FileState &)> &rowCallback) const;

private:
    friend class SyncJournalDb;
    static constexpr int columnCount = 23;
    /// One row as the journal read it, by column; only the text or the number of a column is set.
    struct Columns {
        QByteArrayView text[columnCount];
        qint64 number[columnCount] = {};
    };
    /// The rows directly inside one folder, packed one after the other, and where each starts (in path
    /// order once the read is done).
    struct Folder {
        QByteArray rows;
        std::vector<quint32> starts;
    };

    void append(QByteArrayView parent, const Columns &row);
    void sortFolders();
    /// The packed row at path (normalised), or null.
    const char *find(const QByteArray &path) const;
    /// The packed rows at path (normalised) and below it, in no order.
    std::vector<const char *> rowsBelow(const QByteArray &path) const;

    SyncJournalDb *_journal;
    bool _read = false;
    quint64 _version = 0;
    qsizetype _rowCount = 0;
    QHash<QByteArray, Folder> _folders;
    /// The keys of _folders, sorted: the folders below a path are one range.
    std::vector<QByteArray> _folderNames;
    /// Where the encrypted folders that sit inside no other encrypted one are: their folder and start.
    std::vector<std::pair<QByteArray, quint32>> _topE2eFolders;
    /// The folder the last row went into while reading.
    QByteArray _lastParent;
    Folder *_lastFolder = nullptr;
};

} // namespace Kiv
