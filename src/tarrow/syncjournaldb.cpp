/*
 * Keeps the state of one sync folder in a SQLite file. Methods that use the database take the
 * mutex, call checkConnect, which opens, checks and upgrades the file when needed, and run their
 * SQL through Query, which borrows a cached prepared statement. In a batch the first write opens a
 * transaction that later writes share, and Transaction becomes a savepoint inside it. Failures do
 * not throw: they are logged, kept in lastError and shown by the return value where there is one.
 * Some methods call others while holding the mutex, so it has to be recursive.
 */
#include "syncjournaldb.h"

#include "utility.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QUrl>

#include <sqlite3.h>

#include <algorithm>

Q_LOGGING_CATEGORY(lcDb, "corvane.sync.database", QtInfoMsg)

namespace Kiv {

namespace {

// Schema versions. A fresh file is created at version 1 and upgraded step by step, so every
// upgrade runs on every new journal as well.
constexpr int currentSchemaVersion = 2;

// Marks a directory whose listing must be fetched again (a real ETag never has this form).
const QByteArray invalidEtag = QByteArrayLiteral("_invalid_");

// The order is a contract: readRecordInPlace reads these as columns 0 to 22, and setFileRecord
// binds them as parameters 1 to 23. A new column goes at the end and into both of them.
const char *const fileColumns
    = "path, inode, modtime, type, etag, fileid, filesize, remote_perm, server_has_ignored_files, checksum, "
      "e2e_mangled_name, e2e_status, lock_locked, lock_owner_display_name, lock_owner_id, lock_owner_type, "
      "lock_editor_app, lock_time, lock_timeout, lock_token, is_shared, shared_by_me, share_state_fetched";

// Gives the value of the "parent" column: "a/b/c" has the parent "a/b", and a top-level "a" has
// the empty path, which stands for the sync root.
QByteArray parentPath(const QByteArray &path)
{
    const int slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray() : path.left(slash);
}

// Brings a path into the form used as a key: "/a/b/" becomes "a/b" and "/" becomes empty. Doubled
// slashes inside the path stay.
QByteArray normalizedPath(QByteArray path)
{
    while (path.startsWith('/'))
        path.remove(0, 1);
    while (path.endsWith('/'))
        path.chop(1);
    return path;
}

/// A journal is open for every sync folder, most of them idle: page caches grow a page at a time as pages
/// are read instead of starting with a block of pages each, and each connection's store for small
/// allocations is a third of the default. Before SQLite's first use.
void configureSqlite()
{
    // A static initialiser runs once per process, even with several threads arriving together. The
    // lookaside setting gives each connection 32 slots of 512 bytes, 16 KiB in all.
    [[maybe_unused]] static const bool configured = [] {
        if (sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) == SQLITE_OK
            && sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 512, 32) == SQLITE_OK) {
            return true;
        }
        qCDebug(lcDb) << "SQLite was in use already, its memory settings keep their defaults";
        return false;
    }();
}

// Selects rows at path or below it; ?1 is the path. Case-sensitive, byte order: '0' follows '/'.
const char *const belowCondition = "(?1 = '' OR path = ?1 OR (path > (?1 || '/') AND path < (?1 || '0')))";

} // namespace

// The connection and what belongs to it, shared by the journal's methods and the helpers below. It
// does no locking of its own; the caller holds the journal's mutex.
struct SyncJournalDb::Private {
    struct CachedStatement {
        sqlite3_stmt *stmt = nullptr;
        // Set while a Query uses the statement. A busy statement must not be reset, bound or
        // finalised by anyone else.
        bool busy = false;
    };

    QString dbFilePath;
    sqlite3 *db = nullptr;
    QString lastError;
    // Keyed by the full SQL text, so two texts that differ in a table name have separate
    // statements. The statements belong to the connection and are finalised before it is closed.
    QHash<QByteArray, CachedStatement> cache;
    /// Writes go into one transaction that is committed every so often (see beginBatch).
    bool batching = false;
    // Started when the batch's transaction begins, not when beginBatch is called.
    QElapsedTimer batchStarted;
    // Number of open savepoints. While it is above 0 nobody may commit the batch, as that would
    // end the outer transaction under a Transaction that may still roll back.
    int savepointDepth = 0;
    /// The file passed its integrity check in this process: reopening after close() skips it.
    bool checked = false;
    /// Connections opened so far (see changeStamp).
    quint64 opens = 0;

    // Asks SQLite instead of keeping a flag, because some errors make SQLite roll back by itself.
    bool inTransaction() const { return db && !sqlite3_get_autocommit(db); }
    /// Ends the batch's transaction now; the next write opens another.
    void commitBatch();

    // Call it right after the failing call: the message comes from the connection, and a later
    // SQLite call may replace it.
    void setError(const QString &context)
    {
        lastError = context + QStringLiteral(": ")
            + (db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("no database"));
        qCWarning(lcDb) << "Journal error in" << dbFilePath << lastError;
    }

    // Ends the connection but leaves lastError alone, so checkConnect can close first and report
    // the cause afterwards.
    void closeDb()
    {
        // Writes waiting in a batch would be rolled back by closing, so they are committed first.
        // With a savepoint open, the unfinished change must not be stored.
        if (inTransaction() && savepointDepth == 0)
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        // Batching does not outlive the connection: after a reopen, writes commit one by one until
        // beginBatch is called again.
        batching = false;
        for (auto &entry : cache)
            sqlite3_finalize(entry.stmt);
        cache.clear();
        if (db) {
            // The v2 form accepts a statement that is still in use, such as a private one further
            // up the stack; SQLite frees the connection once that is finalised.
            sqlite3_close_v2(db);
            db = nullptr;
        }
    }
};

namespace {

/// One use of a prepared statement. Reuses the cached statement for the same SQL unless it is in use
/// further up the stack, in which case a private one is prepared.
class Query {
public:
    Query(SyncJournalDb::Private *d, const char *sql)
        : _d(d)
        , _sql(sql)
    {
        // Without a connection the object stays invalid: exec() answers false and next() answers
        // -1, so callers need no check of their own.
        if (!d->db)
            return;
        auto it = d->cache.find(_sql);
        // A statement has one position and one set of bindings. When a row callback reaches the
        // same SQL again, sharing the statement would restart the outer loop, so the inner use
        // prepares its own.
        if (it != d->cache.end() && !it->busy) {
            _stmt = it->stmt;
            it->busy = true;
            _cached = true;
            return;
        }
        if (sqlite3_prepare_v2(d->db, sql, -1, &_stmt, nullptr) != SQLITE_OK) {
            d->setError(QStringLiteral("prepare \"%1\"").arg(QString::fromUtf8(sql)));
            _stmt = nullptr;
            return;
        }
        // Stored if the text had no entry yet. When the entry exists but is busy, the new
        // statement stays private and is finalised at the end.
        if (it == d->cache.end()) {
            d->cache.insert(_sql, {_stmt, true});
            _cached = true;
        }
    }
    ~Query()
    {
        if (!_stmt)
            return;
        if (_cached) {
            // The reset ends the read that an unfinished loop left open; without it the statement
            // would hold on to its view of the database while lying in the cache. Clearing the
            // bindings frees the copied texts.
            sqlite3_reset(_stmt);
            sqlite3_clear_bindings(_stmt);
            // Looked up again by text, since statements added in the meantime may have moved the
            // hash's entries.
            _d->cache[_sql].busy = false;
        } else {
            sqlite3_finalize(_stmt);
        }
    }
    Query(const Query &) = delete;
    Query &operator=(const Query &) = delete;

    bool isValid() const { return _stmt; }

    // Positions count from 1, while result columns count from 0. A null array is bound as an empty
    // text, because a null pointer would bind NULL and a comparison such as ?1 = '' would then not
    // match. SQLite takes a copy, so the argument may be a temporary.
    void bindText(int pos, const QByteArray &utf8)
    {
        // Always text (never blob): comparisons in SQL rely on one storage class for paths.
        sqlite3_bind_text(_stmt, pos, utf8.isNull() ? "" : utf8.constData(), utf8.size(), SQLITE_TRANSIENT);
    }
    void bindText(int pos, const QString &text) { bindText(pos, text.toUtf8()); }
    void bindInt(int pos, qint64 value) { sqlite3_bind_int64(_stmt, pos, value); }
    void bindNull(int pos) { sqlite3_bind_null(_stmt, pos); }

    /// Runs a statement without result rows.
    bool exec()
    {
        if (!_stmt)
            return false;
        // Comes before the step so that a write falls into the batch's transaction. Outside a
        // batch the statement commits by itself.
        openBatchForWrite();
        const int rc = sqlite3_step(_stmt);
        // A statement that yields a row counts as done; the row is ignored.
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
            _d->setError(QStringLiteral("step \"%1\"").arg(QString::fromUtf8(_sql)));
            return false;
        }
        return true;
    }

    /// Steps to the next row: 1 row, 0 done, -1 error.
    int next()
    {
        if (!_stmt)
            return -1;
        // A loop over rows ends on 0 and on -1 alike, so the caller has to look at the last answer
        // to tell a complete result from a broken one.
        const int rc = sqlite3_step(_stmt);
        if (rc == SQLITE_ROW)
            return 1;
        if (rc == SQLITE_DONE)
            return 0;
        _d->setError(QStringLiteral("step \"%1\"").arg(QString::fromUtf8(_sql)));
        return -1;
    }

    void openBatchForWrite();

    QByteArray textValue(int col) const
    {
        // The text is fetched before its length, because fetching may convert the value and change
        // the number of bytes. NULL gives a null array, an empty text an empty one.
        const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(_stmt, col));
        return data ? QByteArray(data, sqlite3_column_bytes(_stmt, col)) : QByteArray();
    }
    /// Valid until the next step.
    QByteArrayView textView(int col) const
    {
        const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(_stmt, col));
        return data ? QByteArrayView(data, sqlite3_column_bytes(_stmt, col)) : QByteArrayView();
    }
    QString stringValue(int col) const { return QString::fromUtf8(textValue(col)); }
    qint64 intValue(int col) const { return sqlite3_column_int64(_stmt, col); }
    // intValue reads NULL as 0, so this is the way to tell the two apart, as conflictFromQuery
    // does.
    bool isNullValue(int col) const { return sqlite3_column_type(_stmt, col) == SQLITE_NULL; }

private:
    SyncJournalDb::Private *_d;
    QByteArray _sql;
    sqlite3_stmt *_stmt = nullptr;
    bool _cached = false;
};

// For fixed SQL without parameters or wanted rows. It needs an open connection and does not open a
// batch, which lets openBatch and Transaction use it for BEGIN and COMMIT themselves.
bool execSql(SyncJournalDb::Private *d, const char *sql)
{
    char *msg = nullptr;
    if (sqlite3_exec(d->db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        d->lastError = QStringLiteral("\"%1\": %2").arg(QString::fromUtf8(sql), QString::fromUtf8(msg ? msg : "error"));
        qCWarning(lcDb) << "Journal error in" << d->dbFilePath << d->lastError;
        // The message was allocated by SQLite and has to go back to it; null is accepted.
        sqlite3_free(msg);
        return false;
    }
    return true;
}

} // namespace

void SyncJournalDb::Private::commitBatch()
{
    // Does nothing when no write has opened the transaction yet or a savepoint is still open. The
    // batching flag stays, so the next write begins a new transaction.
    if (batching && inTransaction() && savepointDepth == 0)
        execSql(this, "COMMIT");
}

namespace {

bool openBatch(SyncJournalDb::Private *d)
{
    if (!d->batching || d->inTransaction())
        return true;
    // IMMEDIATE takes the write lock at the start, so waiting for another connection happens here
    // and not in the middle of the changes.
    if (!execSql(d, "BEGIN IMMEDIATE"))
        return false;
    d->batchStarted.start();
    return true;
}

void Query::openBatchForWrite()
{
    // Reads are left out, since they would otherwise take the write lock for nothing.
    if (_d->batching && !sqlite3_stmt_readonly(_stmt))
        openBatch(_d);
}

/// Reads that go together see one state of the journal and open one read transaction, not one per
/// statement (in WAL mode each takes and drops a lock). Inside a write batch they are part of it already.
class ReadTransaction {
public:
    // SQLite does not nest BEGIN, so an inner object does nothing and the outer one ends the
    // transaction. This plain BEGIN takes no lock yet; the view is fixed by the first read.
    explicit ReadTransaction(SyncJournalDb::Private *d)
        : _d(d)
        , _active(!d->inTransaction() && execSql(d, "BEGIN"))
    {
    }
    ~ReadTransaction()
    {
        if (_active)
            execSql(_d, "COMMIT");
    }
    ReadTransaction(const ReadTransaction &) = delete;
    ReadTransaction &operator=(const ReadTransaction &) = delete;

private:
    SyncJournalDb::Private *_d;
    bool _active;
};

/// A transaction that rolls back unless committed. Inside a batch it is a savepoint of the batch's
/// transaction, so its changes still go together or not at all.
class Transaction {
public:
    // Callers check isActive(), since the transaction may fail to begin. Leaving the scope without
    // commit(), such as by an early return on an error, undoes the changes.
    explicit Transaction(SyncJournalDb::Private *d)
        : _d(d)
    {
        if (d->batching) {
            // The batch's transaction has to be open first: a savepoint outside a transaction
            // would start one of its own. Nested savepoints may share the name, because SQLite
            // takes the latest one that matches.
            _savepoint = openBatch(d) && execSql(d, "SAVEPOINT journal_change");
            _active = _savepoint;
            if (_savepoint)
                ++d->savepointDepth;
        } else {
            _active = execSql(d, "BEGIN IMMEDIATE");
        }
    }
    ~Transaction()
    {
        if (_active)
            rollback();
    }
    bool isActive() const { return _active; }
    bool commit()
    {
        if (!_active)
            return false;
        // Cleared before the attempt, so the destructor does not roll back a second time.
        _active = false;
        if (_savepoint) {
            --_d->savepointDepth;
            // Releasing hands the changes over to the batch; they reach the file when the batch
            // commits.
            return execSql(_d, "RELEASE journal_change");
        }
        // A COMMIT that fails, for instance because the file is busy, can leave the transaction
        // open. The explicit rollback keeps the next BEGIN from failing.
        if (!execSql(_d, "COMMIT")) {
            execSql(_d, "ROLLBACK");
            return false;
        }
        return true;
    }

private:
    void rollback()
    {
        _active = false;
        if (_savepoint) {
            --_d->savepointDepth;
            // ROLLBACK TO undoes the changes but leaves the savepoint in place; the RELEASE after
            // it removes it.
            execSql(_d, "ROLLBACK TO journal_change");
            execSql(_d, "RELEASE journal_change");
        } else {
            execSql(_d, "ROLLBACK");
        }
    }

    SyncJournalDb::Private *_d;
    bool _active = false;
    bool _savepoint = false;
};

/// The value into target's own bytes: no allocation while they suffice and nobody else holds them.
void assignText(QByteArray *target, QByteArrayView value)
{
    // NULL stays distinct from an empty text: clear() makes the target null.
    if (value.isNull()) {
        target->clear();
        return;
    }
    // Keeps the present buffer when it is large enough. If a copy of the array is held elsewhere,
    // the target gets its own bytes and that copy stays as it is.
    target->resize(value.size());
    if (!value.isEmpty())
        memcpy(target->data(), value.data(), size_t(value.size()));
}

/// A row of fileColumns into rec, reusing the buffers of a record read before.
void readRecordInPlace(const Query &q, SyncJournalFileRecord *rec)
{
    // The columns are assigned even when NULL, so a reused record carries nothing over from the
    // row before in these fields.
    assignText(&rec->_path, q.textView(0));
    rec->_inode = static_cast<quint64>(q.intValue(1));
    rec->_modtime = q.intValue(2);
    rec->_type = static_cast<ItemType>(q.intValue(3));
    assignText(&rec->_etag, q.textView(4));
    assignText(&rec->_fileId, q.textView(5));
    rec->_fileSize = q.intValue(6);
    // NULL arrives as an empty array, which fromDbValue turns into a null value: nothing known
    // about the permissions.
    rec->_remotePerm = RemotePermissions::fromDbValue(q.textValue(7));
    rec->_serverHasIgnoredFiles = q.intValue(8) != 0;
    assignText(&rec->_checksumHeader, q.textView(9));
    assignText(&rec->_e2eMangledName, q.textView(10));
    rec->_e2eEncryptionStatus = static_cast<SyncJournalFileRecord::EncryptionStatus>(q.intValue(11));
    rec->_lockstate._locked = q.intValue(12) != 0;
    rec->_lockstate._lockOwnerDisplayName = q.stringValue(13);
    rec->_lockstate._lockOwnerId = q.stringValue(14);
    rec->_lockstate._lockOwnerType = q.intValue(15);
    rec->_lockstate._lockEditorApp = q.stringValue(16);
    rec->_lockstate._lockTime = q.intValue(17);
    rec->_lockstate._lockTimeout = q.intValue(18);
    rec->_lockstate._lockToken = q.stringValue(19);
    rec->_isShared = q.intValue(20) != 0;
    rec->_sharedByMe = q.intValue(21) != 0;
    rec->_lastShareStateFetchedTimestamp = q.intValue(22);
}

// For callers that keep the record: it starts fresh and shares no buffer with the next row.
SyncJournalFileRecord recordFromQuery(const Query &q)
{
    SyncJournalFileRecord rec;
    readRecordInPlace(q, &rec);
    return rec;
}

// The condition becomes part of the SQL, so it has to be a literal of this file, with outside
// values bound as parameters. Callers keep the result in a static, which builds the text once.
QByteArray selectFiles(const char *where)
{
    return QByteArray("SELECT ") + fileColumns + " FROM files WHERE " + where;
}

/// Reads the record at a normalised path into rec: 1 when there is one, 0 when not, negative on an error.
int readRecordAtPath(SyncJournalDb::Private *d, const QByteArray &path, SyncJournalFileRecord *rec)
{
    static const QByteArray sql = selectFiles("path = ?1");
    Query q(d, sql.constData());
    q.bindText(1, path);
    // The path is the primary key, so there is at most one row. When there is none rec is left as
    // it was, so the caller resets it beforehand or looks at the answer.
    const int rc = q.next();
    if (rc == 1)
        readRecordInPlace(q, rec);
    return rc;
}

// Runs inside checkConnect's transaction, so a failure leaves no half-made schema. Existing files
// do not pass through here again: a later change to the tables belongs into a new upgrade step,
// not into these statements.
bool createVersion1(SyncJournalDb::Private *d)
{
    static const char *const statements[] = {
        "CREATE TABLE IF NOT EXISTS metadata (key TEXT PRIMARY KEY, value INTEGER)",
        "CREATE TABLE IF NOT EXISTS files (path TEXT PRIMARY KEY, parent TEXT NOT NULL, inode INTEGER, "
        "modtime INTEGER, type INTEGER, etag TEXT, fileid TEXT, filesize INTEGER, remote_perm TEXT, "
        "server_has_ignored_files INTEGER, checksum TEXT)",
        "CREATE INDEX IF NOT EXISTS files_parent ON files(parent)",
        "CREATE INDEX IF NOT EXISTS files_inode ON files(inode)",
        "CREATE INDEX IF NOT EXISTS files_fileid ON files(fileid)",
        "CREATE TABLE IF NOT EXISTS selective_sync (path TEXT NOT NULL, type INTEGER NOT NULL, PRIMARY KEY(path, "
        "type))",
        "CREATE TABLE IF NOT EXISTS error_blacklist (path TEXT PRIMARY KEY, last_try_etag TEXT, last_try_modtime "
        "INTEGER, "
        "retry_count INTEGER, error_string TEXT, last_try_time INTEGER, ignore_duration INTEGER, rename_target TEXT, "
        "error_category INTEGER, request_id TEXT)",
        "CREATE TABLE IF NOT EXISTS download_info (path TEXT PRIMARY KEY, tmpfile TEXT, etag TEXT, error_count "
        "INTEGER)",
        "CREATE TABLE IF NOT EXISTS upload_info (path TEXT PRIMARY KEY, chunk INTEGER, transferid INTEGER, "
        "error_count INTEGER, size INTEGER, modtime INTEGER, content_checksum TEXT)",
        "CREATE TABLE IF NOT EXISTS conflicts (path TEXT PRIMARY KEY, base_file_id TEXT, base_modtime INTEGER, "
        "base_etag TEXT, base_path TEXT)",
        "CREATE TABLE IF NOT EXISTS key_value_store (key TEXT PRIMARY KEY, value INTEGER)",
        "INSERT OR REPLACE INTO metadata (key, value) VALUES ('schema_version', 1)",
    };
    for (const char *sql : statements) {
        if (!execSql(d, sql))
            return false;
    }
    return true;
}

// Version 2: end-to-end encryption, lock and share state of files; case-clash conflicts; pin states.
bool upgradeTo2(SyncJournalDb::Private *d)
{
    // ADD COLUMN has no "if not exists" form, so this step would fail on a second run. The version
    // number is written in the same transaction, which ties the two together. Rows already present
    // get the default numbers and NULL in the new text columns.
    static const char *const statements[] = {
        "ALTER TABLE files ADD COLUMN e2e_mangled_name TEXT",
        "ALTER TABLE files ADD COLUMN e2e_status INTEGER DEFAULT 0",
        "ALTER TABLE files ADD COLUMN lock_locked INTEGER DEFAULT 0",
        "ALTER TABLE files ADD COLUMN lock_owner_display_name TEXT",
        "ALTER TABLE files ADD COLUMN lock_owner_id TEXT",
        "ALTER TABLE files ADD COLUMN lock_owner_type INTEGER DEFAULT 0",
        "ALTER TABLE files ADD COLUMN lock_editor_app TEXT",
        "ALTER TABLE files ADD COLUMN lock_time INTEGER DEFAULT 0",
        "ALTER TABLE files ADD COLUMN lock_timeout INTEGER DEFAULT 0",
        "ALTER TABLE files ADD COLUMN lock_token TEXT",
        "ALTER TABLE files ADD COLUMN is_shared INTEGER DEFAULT 0",
        "ALTER TABLE files ADD COLUMN shared_by_me INTEGER DEFAULT 0",
        "ALTER TABLE files ADD COLUMN share_state_fetched INTEGER DEFAULT 0",
        "CREATE INDEX IF NOT EXISTS files_e2e_mangled_name ON files(e2e_mangled_name)",
        "CREATE TABLE IF NOT EXISTS case_clash_conflicts (path TEXT PRIMARY KEY, base_file_id TEXT, "
        "base_modtime INTEGER, base_etag TEXT, base_path TEXT)",
        "CREATE INDEX IF NOT EXISTS case_clash_conflicts_base_path ON case_clash_conflicts(base_path)",
        "CREATE TABLE IF NOT EXISTS pin_states (path TEXT PRIMARY KEY, pin_state INTEGER NOT NULL)",
        "INSERT OR REPLACE INTO metadata (key, value) VALUES ('schema_version', 2)",
    };
    for (const char *sql : statements) {
        if (!execSql(d, sql))
            return false;
    }
    return true;
}

/// The stored schema version; 0 for an empty database, -1 on error.
int readSchemaVersion(SyncJournalDb::Private *d)
{
    Query tables(d, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'metadata'");
    if (tables.next() != 1)
        return -1;
    if (tables.intValue(0) == 0) {
        // No metadata table may mean a new file or a foreign database. Any object in it makes it
        // foreign, and it is refused before something is written to it.
        Query any(d, "SELECT count(*) FROM sqlite_master");
        if (any.next() != 1)
            return -1;
        if (any.intValue(0) != 0) {
            d->lastError = QStringLiteral("the file holds a database that is not a sync journal");
            return -1;
        }
        // Version 0 makes checkConnect run both steps, creation and upgrade.
        return 0;
    }
    Query q(d, "SELECT value FROM metadata WHERE key = 'schema_version'");
    const int rc = q.next();
    if (rc != 1) {
        if (rc == 0)
            d->lastError = QStringLiteral("the journal has no schema version");
        return -1;
    }
    return static_cast<int>(q.intValue(0));
}

// The positions follow conflictColumns; conflictFromQuery reads the same order, counted from 0.
void bindConflict(Query &q, const ConflictRecord &record)
{
    q.bindText(1, record.path);
    q.bindText(2, record.baseFileId);
    q.bindInt(3, record.baseModtime);
    q.bindText(4, record.baseEtag);
    q.bindText(5, record.initialBasePath);
}

ConflictRecord conflictFromQuery(const Query &q)
{
    ConflictRecord record;
    record.path = q.textValue(0);
    record.baseFileId = q.textValue(1);
    // A missing time becomes -1, so it is not taken for a modification time of 0.
    record.baseModtime = q.isNullValue(2) ? -1 : q.intValue(2);
    record.baseEtag = q.textValue(3);
    record.initialBasePath = q.textValue(4);
    return record;
}

// The conflicts and case_clash_conflicts tables have the same columns; these serve both.
// `table` and `column` are always literals of this file, never outside input.
const char conflictColumns[] = "path, base_file_id, base_modtime, base_etag, base_path";

// A table name cannot be a bound parameter, so it is joined into the text while the values are
// bound. A record with the same path is replaced.
void writeConflict(SyncJournalDb::Private *d, const char *table, const ConflictRecord &record)
{
    const QByteArray sql = QByteArray("INSERT OR REPLACE INTO ") + table + " (" + conflictColumns
        + ") VALUES (?1, ?2, ?3, ?4, ?5)";
    Query q(d, sql.constData());
    bindConflict(q, record);
    q.exec();
}

// Several rows may match when the column is "base_path"; the order makes the one with the lowest
// path win each time. A default record means no match or a failed read.
ConflictRecord readConflict(SyncJournalDb::Private *d, const char *table, const char *column, const QByteArray &value)
{
    const QByteArray sql = QByteArray("SELECT ") + conflictColumns + " FROM " + table + " WHERE " + column
        + " = ?1 ORDER BY path";
    Query q(d, sql.constData());
    q.bindText(1, value);
    return q.next() == 1 ? conflictFromQuery(q) : ConflictRecord();
}

void deleteConflict(SyncJournalDb::Private *d, const char *table, const QByteArray &path)
{
    const QByteArray sql = QByteArray("DELETE FROM ") + table + " WHERE path = ?1";
    Query q(d, sql.constData());
    q.bindText(1, path);
    q.exec();
}

QByteArrayList conflictPaths(SyncJournalDb::Private *d, const char *table)
{
    const QByteArray sql = QByteArray("SELECT path FROM ") + table + " ORDER BY path";
    Query q(d, sql.constData());
    QByteArrayList paths;
    while (q.next() == 1)
        paths.append(q.textValue(0));
    return paths;
}

// The hash decides the journal's file name, so a change to how the key is built would leave
// existing journals unfound.
QString journalHash(const QString &localPath, const QUrl &remoteUrl, const QString &remotePath, const QString &user)
{
    // Cleaning makes different spellings of one folder equal: a trailing or doubled slash does not
    // lead to a second journal.
    QString local = QDir::cleanPath(QDir::fromNativeSeparators(localPath));
    // The added slash puts relative and empty paths into one form: "docs" and "docs/" both become
    // "/docs", and an empty path becomes "/".
    QString remote = QDir::cleanPath(QStringLiteral("/") + remotePath);
    const QString key = user + QLatin1Char('@') + remoteUrl.toString(QUrl::StripTrailingSlash) + QLatin1Char(':')
        + remote + QLatin1Char('|') + local;
    // 6 of the 20 hash bytes are kept, which gives 12 hex digits.
    return QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).left(6).toHex());
}

} // namespace

SyncJournalDb::SyncJournalDb(const QString &dbFilePath, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{
    d->dbFilePath = dbFilePath;
}

SyncJournalDb::~SyncJournalDb()
{
    // Also commits what a batch still holds.
    close();
}

QString SyncJournalDb::makeDbName(const QString &localPath, const QUrl &remoteUrl, const QString &remotePath,
    const QString &user)
{
    return QStringLiteral(".sync_") + journalHash(localPath, remoteUrl, remotePath, user) + QStringLiteral(".db");
}

// Renames a journal from the former naming scheme. True also covers the cases with nothing to do;
// false means that a move failed and the pieces moved before were put back.
bool SyncJournalDb::maybeMigrateDb(const QString &localPath, const QString &absoluteJournalPath)
{
    const QString newName = QFileInfo(absoluteJournalPath).fileName();
    if (!newName.startsWith(QLatin1String(".sync_")))
        return true;
    // Dropping the 6 characters of ".sync_" leaves the rest of the name: ".sync_0123456789ab.db"
    // is looked for as "._sync_0123456789ab.db".
    const QString oldPath = QDir(localPath).filePath(QStringLiteral("._sync_") + newName.mid(6));
    if (!QFileInfo::exists(oldPath))
        return true;
    // Opening a journal creates its file, so this has to run before the first open; afterwards the
    // old journal is no longer taken over.
    if (QFileInfo::exists(absoluteJournalPath)) {
        qCInfo(lcDb) << "Old journal" << oldPath << "left in place: a journal already exists at" << absoluteJournalPath;
        return true;
    }

    // The WAL holds committed data: the three files move together or not at all.
    const QStringList suffixes = {QStringLiteral("-wal"), QStringLiteral("-shm"), QString()};
    QStringList moved;
    // The main file comes last, so its log is already in place when it appears under the new name.
    // A missing side file is normal after a clean close.
    for (const QString &suffix : suffixes) {
        const QString from = oldPath + suffix;
        if (!QFileInfo::exists(from))
            continue;
        if (!QFile::rename(from, absoluteJournalPath + suffix)) {
            qCWarning(lcDb) << "Could not move old journal file" << from << "to" << absoluteJournalPath + suffix;
            // The list holds the suffixes moved so far, so exactly those go back.
            for (const QString &undo : moved)
                QFile::rename(absoluteJournalPath + undo, oldPath + undo);
            return false;
        }
        moved.append(suffix);
    }
    qCInfo(lcDb) << "Moved old journal" << oldPath << "to" << absoluteJournalPath;
    return true;
}

bool SyncJournalDb::findPathInSelectiveSyncList(const QStringList &list, const QString &path)
{
    Q_ASSERT(path.endsWith(QLatin1Char('/')));
    for (const QString &entry : list) {
        // A plain prefix test, so entries need their trailing slash too: "docs/" covers
        // "docs/old/" but not "docs2/". The entry "/" covers everything, although the paths do not
        // begin with a slash.
        if (entry == QLatin1String("/") || path.startsWith(entry))
            return true;
    }
    return false;
}

// Opening early is optional, as the other methods connect by themselves; this one reports the
// reason for a failure.
Kiv::Result<void> SyncJournalDb::open()
{
    QMutexLocker lock(&_mutex);
    if (checkConnect())
        return {};
    return d->lastError;
}

bool SyncJournalDb::isOpen() const
{
    QMutexLocker lock(&_mutex);
    return d->db != nullptr;
}

void SyncJournalDb::close()
{
    QMutexLocker lock(&_mutex);
    if (d->db)
        qCInfo(lcDb) << "Closing journal" << d->dbFilePath;
    // The object stays usable: the next method that needs the database opens it again.
    d->closeDb();
}

void SyncJournalDb::releaseMemory()
{
    QMutexLocker lock(&_mutex);
    if (!d->db)
        return;
    for (auto it = d->cache.begin(); it != d->cache.end();) {
        // A busy statement belongs to a Query further up the stack, for example when a row
        // callback calls this, and has to survive.
        if (it->busy) {
            ++it;
            continue;
        }
        sqlite3_finalize(it->stmt);
        it = d->cache.erase(it);
    }
    sqlite3_db_release_memory(d->db);
}

void SyncJournalDb::beginBatch()
{
    QMutexLocker lock(&_mutex);
    // Opens no transaction yet, so a batch without writes takes no write lock.
    d->batching = true;
}

void SyncJournalDb::commitBatchIfDue()
{
    QMutexLocker lock(&_mutex);
    // The clock runs from the start of the last transaction. If that has been committed since and
    // nothing was written, commitBatch finds nothing to do.
    if (d->batchStarted.hasExpired(batchCommitInterval))
        d->commitBatch();
}

void SyncJournalDb::endBatch()
{
    QMutexLocker lock(&_mutex);
    // The commit comes first, because commitBatch does nothing once batching is off.
    d->commitBatch();
    d->batching = false;
}

QString SyncJournalDb::databaseFilePath() const
{
    // Needs no lock, as the path is set in the constructor and stays the same.
    return d->dbFilePath;
}

QString SyncJournalDb::lastError() const
{
    QMutexLocker lock(&_mutex);
    return d->lastError;
}

// Expects the mutex to be held. On failure the connection is closed again and lastError tells why,
// so the next call starts over from the beginning.
bool SyncJournalDb::checkConnect()
{
    if (d->db)
        return true;
    d->lastError.clear();
    if (d->dbFilePath.isEmpty()) {
        d->lastError = QStringLiteral("no journal path");
        return false;
    }

    const QFileInfo info(d->dbFilePath);
    // A missing file is fine, as it will be created. A directory or an unreadable file is refused
    // with a clear message.
    if (info.exists() && (!info.isFile() || !info.isReadable())) {
        d->lastError = QStringLiteral("the journal file cannot be read");
        qCWarning(lcDb) << "Journal" << d->dbFilePath << "cannot be read";
        return false;
    }

    configureSqlite();
    const QByteArray nativePath = QFile::encodeName(d->dbFilePath);
    if (sqlite3_open_v2(nativePath.constData(), &d->db,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr)
        != SQLITE_OK) {
        // A failed open usually still gives a handle, which holds the message and has to be
        // closed: read the error first, then close.
        d->setError(QStringLiteral("open"));
        d->closeDb();
        return false;
    }
    ++d->opens;
    // Waits up to 5 seconds for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(d->db, 5000);
    sqlite3_extended_result_codes(d->db, 1);

    // Reading the header and checking the pages reports a corrupt file here instead of in the middle of
    // a sync; nothing below writes before these checks passed. Once per process: a journal closed
    // between sync runs reopens without reading all its pages again.
    if (!d->checked) {
        bool intact = false;
        {
            // The block ends the statement before closeDb runs, because the Query's destructor
            // still uses the cache and the statement.
            Query check(d.get(), "PRAGMA quick_check");
            // An intact file gives one row with "ok"; otherwise the rows describe problems.
            intact = check.next() == 1 && check.textValue(0) == "ok";
            // The error from a failed prepare is kept as it is more exact; a failed step or a bad
            // answer gets the general text.
            if (!intact && (d->lastError.isEmpty() || check.isValid()))
                d->lastError = QStringLiteral("the journal file is corrupt");
        }
        if (!intact) {
            qCWarning(lcDb) << "Journal" << d->dbFilePath << "failed its integrity check:" << d->lastError;
            d->closeDb();
            return false;
        }
    }

    const int version = readSchemaVersion(d.get());
    if (version < 0) {
        qCWarning(lcDb) << "Journal" << d->dbFilePath << "is not usable:" << d->lastError;
        d->closeDb();
        return false;
    }
    // A higher number means tables this code does not know, so the file is left untouched.
    if (version > currentSchemaVersion) {
        d->lastError = QStringLiteral("the journal was written by a newer version (schema %1)").arg(version);
        qCWarning(lcDb) << "Journal" << d->dbFilePath << d->lastError;
        d->closeDb();
        return false;
    }

    {
        Query mode(d.get(), "PRAGMA journal_mode=WAL");
        if (mode.next() != 1 || mode.textValue(0).toLower() != "wal")
            qCWarning(lcDb) << "Journal" << d->dbFilePath << "could not switch to WAL mode, keeps" << mode.textValue(0);
    }
    // With a write-ahead log, NORMAL skips the disk sync at each commit: a power cut may lose the
    // latest commits but does not damage the file.
    execSql(d.get(), "PRAGMA synchronous=NORMAL");

    if (version < currentSchemaVersion) {
        qCInfo(lcDb) << "Upgrading journal" << d->dbFilePath << "from schema" << version << "to"
                     << currentSchemaVersion;
        bool ok = false;
        {
            // Creation and upgrade succeed together or not at all. The block makes the rollback
            // happen before closeDb.
            Transaction transaction(d.get());
            ok = transaction.isActive();
            // The steps build on each other: a file at version 0 runs both, one at version 1 just
            // the second.
            if (ok && version < 1)
                ok = createVersion1(d.get());
            if (ok && version < 2)
                ok = upgradeTo2(d.get());
            ok = ok && transaction.commit();
        }
        if (!ok) {
            qCWarning(lcDb) << "Could not upgrade journal" << d->dbFilePath << d->lastError;
            d->closeDb();
            return false;
        }
    }

    // The encrypted folders are found without reading every record. No new schema version: a version
    // that does not know the index keeps it up to date all the same, and opens the file. Without it
    // (a failure is logged) the same reads only take longer.
    execSql(d.get(), "CREATE INDEX IF NOT EXISTS files_e2e_folders ON files(path) WHERE type = 2 AND e2e_status != 0");
    // A folder's records as discovery compares them with the disk, read from the index alone instead of one
    // look-up in the table per record; added the same way.
    execSql(d.get(),
        "CREATE INDEX IF NOT EXISTS files_parent_state ON files(parent, path, inode, modtime, filesize, etag, fileid)");

    // Set at the very end, so a file that failed on the way is checked again next time.
    d->checked = true;
    // A failure to add one of the optional indexes has left its text here, though the journal is
    // open and usable.
    d->lastError.clear();
    qCInfo(lcDb) << "Opened journal" << d->dbFilePath;
    return true;
}

// Equal stamps mean that nothing was written in between. The data version moves when another
// connection commits, the change counter when this one writes. Both are tied to one connection, so
// the number of opens tells apart values from before and after a reopen.
SyncJournalDb::ChangeStamp SyncJournalDb::changeStamp()
{
    QMutexLocker lock(&_mutex);
    ChangeStamp stamp;
    if (!checkConnect())
        return stamp;
    Query version(d.get(), "PRAGMA data_version");
    // A failure gives the stamp as it was default-made, without values from the database.
    if (version.next() != 1)
        return stamp;
    stamp.opens = d->opens;
    stamp.dataVersion = version.intValue(0);
    stamp.ownChanges = sqlite3_total_changes64(d->db);
    return stamp;
}

// File records -------------------------------------------------------------------------------------

bool SyncJournalDb::getFileRecord(const QString &path, SyncJournalFileRecord *rec)
{
    return getFileRecord(path.toUtf8(), rec);
}

// The answer tells whether the read worked, not whether a record was found; a missing record gives
// true and a default record.
bool SyncJournalDb::getFileRecord(const QByteArray &path, SyncJournalFileRecord *rec)
{
    QMutexLocker lock(&_mutex);
    *rec = SyncJournalFileRecord();
    if (!checkConnect())
        return false;
    const QByteArray key = normalizedPath(path);
    // The sync root has no record of its own, as setFileRecord refuses an empty path.
    if (key.isEmpty())
        return true;
    return readRecordAtPath(d.get(), key, rec) >= 0;
}

bool SyncJournalDb::getFileRecords(const QStringList &paths, QList<SyncJournalFileRecord> *records)
{
    QMutexLocker lock(&_mutex);
    records->clear();
    // Results keep the positions of their paths: the record at index 2 belongs to the path at
    // index 2, and one that was not found stays a default record.
    records->resize(paths.size());
    if (!checkConnect())
        return false;
    ReadTransaction reading(d.get());
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const QByteArray key = normalizedPath(paths.at(i).toUtf8());
        if (!key.isEmpty() && readRecordAtPath(d.get(), key, &(*records)[i]) < 0)
            return false;
    }
    return true;
}

bool SyncJournalDb::getFileRecordByInode(quint64 inode, SyncJournalFileRecord *rec)
{
    QMutexLocker lock(&_mutex);
    *rec = SyncJournalFileRecord();
    // An inode of 0 is not looked up, since records stored with 0 would match although they have
    // nothing in common.
    if (!inode)
        return true;
    if (!checkConnect())
        return false;
    static const QByteArray sql = selectFiles("inode = ?1");
    Query q(d.get(), sql.constData());
    // SQLite's integers are signed, so values from 2^63 up are stored as negative numbers.
    // setFileRecord casts the same way and reading casts back, so the bits survive.
    q.bindInt(1, static_cast<qint64>(inode));
    const int rc = q.next();
    if (rc == 1)
        *rec = recordFromQuery(q);
    return rc >= 0;
}

bool SyncJournalDb::getFileRecordByE2eMangledName(const QString &mangledName, SyncJournalFileRecord *rec)
{
    QMutexLocker lock(&_mutex);
    *rec = SyncJournalFileRecord();
    if (!checkConnect())
        return false;
    const QByteArray key = normalizedPath(mangledName.toUtf8());
    // An empty name must not reach the query: records without a mangled name store an empty text
    // and would match.
    if (key.isEmpty())
        return true;
    static const QByteArray sql = selectFiles("e2e_mangled_name = ?1");
    Query q(d.get(), sql.constData());
    q.bindText(1, key);
    const int rc = q.next();
    if (rc == 1)
        *rec = recordFromQuery(q);
    return rc >= 0;
}

bool SyncJournalDb::forEachFileRecord(const QByteArray &sql, const QList<QByteArray> &parameters,
    const std::function<void(const SyncJournalFileRecord &)> &rowCallback)
{
    // The rows are collected first and handed out after the lock taken here is gone and the
    // statement is finished. The callback may thus read and write the journal, and a failed read
    // calls it for no row at all. The price is memory for the whole result.
    QVector<SyncJournalFileRecord> records;
    {
        QMutexLocker lock(&_mutex);
        if (!checkConnect())
            return false;
        Query q(d.get(), sql.constData());
        for (int i = 0; i < parameters.size(); ++i)
            q.bindText(i + 1, parameters.at(i));
        int rc;
        while ((rc = q.next()) == 1)
            records.append(recordFromQuery(q));
        if (rc < 0)
            return false;
    }
    for (const auto &rec : std::as_const(records))
        rowCallback(rec);
    return true;
}

bool SyncJournalDb::getFileRecordsByFileId(const QByteArray &fileId,
    const std::function<void(const SyncJournalFileRecord &)> &rowCallback)
{
    // Records without a file id would otherwise all match.
    if (fileId.isEmpty())
        return true;
    static const QByteArray sql = selectFiles("fileid = ?1 ORDER BY path");
    return forEachFileRecord(sql, {fileId}, rowCallback);
}

bool SyncJournalDb::getTopE2eFolderRecords(const std::function<void(const SyncJournalFileRecord &)> &rowCallback)
{
    // The first two conditions repeat those of the index files_e2e_folders, which lets SQLite use
    // it. ifnull covers rows older than the column, which hold NULL instead of an empty text.
    static const QByteArray sql = selectFiles("type = 2 AND e2e_status != 0 AND ifnull(e2e_mangled_name, '') = ''");
    return forEachFileRecord(sql, {}, rowCallback);
}

bool SyncJournalDb::getRootE2eFolderRecord(const QString &path, SyncJournalFileRecord *rec)
{
    QMutexLocker lock(&_mutex);
    *rec = SyncJournalFileRecord();
    if (!checkConnect())
        return false;
    // Walk from the top: the first encrypted directory on the way down is the root of the encryption.
    const QByteArray key = normalizedPath(path.toUtf8());
    const QList<QByteArray> parts = key.split('/');
    QByteArray current;
    for (const QByteArray &part : parts) {
        // For "a/b/c" this tries "a", "a/b" and then "a/b/c", so the path itself may be the
        // answer.
        current = current.isEmpty() ? part : current + '/' + part;
        SyncJournalFileRecord candidate;
        // Takes the mutex a second time on the same thread.
        if (!getFileRecord(current, &candidate))
            return false;
        if (candidate.isValid() && candidate.isDirectory() && candidate.isE2eEncrypted()) {
            *rec = candidate;
            return true;
        }
    }
    // No encrypted directory on the way: the read worked and rec stays a default record.
    return true;
}

bool SyncJournalDb::getFilesBelowPath(const QByteArray &path,
    const std::function<void(const SyncJournalFileRecord &)> &rowCallback)
{
    // The record at path itself is included. Byte order puts "a/b-c" between "a/b" and "a/b/c",
    // because '-' sorts before '/': a directory's content need not follow it directly.
    static const QByteArray sql = selectFiles(belowCondition) + " ORDER BY path";
    return forEachFileRecord(sql, {normalizedPath(path)}, rowCallback);
}

// Hands rows out while they are read, with the mutex held and the statement active. One record
// serves all rows, so a callback that keeps it has to copy or take its content.
bool SyncJournalDb::readFiles(const QByteArray &sql, const QByteArray &path,
    const std::function<bool(QByteArrayView path)> &wanted,
    const std::function<void(SyncJournalFileRecord &)> &rowCallback)
{
    QMutexLocker lock(&_mutex);
    if (!checkConnect())
        return false;
    Query q(d.get(), sql.constData());
    q.bindText(1, normalizedPath(path));
    SyncJournalFileRecord rec;
    int rc;
    while ((rc = q.next()) == 1) {
        // The path is tested before the other columns are copied, which makes refused rows cheap.
        // Without a filter every row is taken.
        if (wanted && !wanted(q.textView(0)))
            continue;
        readRecordInPlace(q, &rec);
        rowCallback(rec);
    }
    // On an error the callback may already have seen some of the rows.
    return rc == 0;
}

bool SyncJournalDb::readFilesBelowPath(const QByteArray &path, const std::function<bool(QByteArrayView path)> &wanted,
    const std::function<void(SyncJournalFileRecord &)> &rowCallback)
{
    static const QByteArray sql = selectFiles(belowCondition) + " ORDER BY path";
    if (!wanted)
        return readFiles(sql, path, wanted, rowCallback);

    QMutexLocker lock(&_mutex);
    if (!checkConnect())
        return false;
    // The paths alone come from the index, without visiting the rows. When most are refused (a run with
    // little to do) only the wanted rows are read, each by its path; else every row in one pass.
    static const QByteArray pathsSql = QByteArray("SELECT path FROM files WHERE ") + belowCondition + " ORDER BY path";
    const QByteArray key = normalizedPath(path);
    // Both passes see the same state of the journal. It also spares the second pass a transaction
    // per record.
    ReadTransaction reading(d.get());
    QByteArrayList kept;
    qint64 rows = 0;
    {
        Query paths(d.get(), pathsSql.constData());
        paths.bindText(1, key);
        int rc;
        while ((rc = paths.next()) == 1) {
            ++rows;
            const QByteArrayView rowPath = paths.textView(0);
            // The view dies with the next step, so the path is copied.
            if (wanted(rowPath))
                kept.append(rowPath.toByteArray());
        }
        if (rc != 0)
            return false;
    }
    constexpr qint64 readAllAbove = 8; // a row read by its path costs about that many rows of a whole pass
    // Of 800 rows, 99 wanted ones count as 792 and are read one by one; 100 count as 800 and lead
    // to the full pass. That pass calls wanted a second time, so it has to give the same answer
    // for the same path. Without any rows the full pass runs and finds nothing.
    if (kept.size() * readAllAbove >= rows)
        return readFiles(sql, path, wanted, rowCallback);
    SyncJournalFileRecord rec;
    for (const QByteArray &rowPath : std::as_const(kept)) {
        const int rc = readRecordAtPath(d.get(), rowPath, &rec);
        if (rc < 0)
            return false;
        // A record that is gone by now, for instance deleted by an earlier callback, is skipped.
        if (rc == 1)
            rowCallback(rec);
    }
    return true;
}

bool SyncJournalDb::readFileStatesInPath(const QByteArray &path,
    const std::function<void(const FileState &)> &rowCallback)
{
    QMutexLocker lock(&_mutex);
    if (!checkConnect())
        return false;
    // The columns are those of the index files_parent_state; asking for another one would bring
    // back a table look-up per row. An empty path lists the top level.
    Query q(d.get(), "SELECT path, inode, modtime, filesize, etag, fileid FROM files WHERE parent = ?1");
    q.bindText(1, normalizedPath(path));
    FileState state;
    int rc;
    while ((rc = q.next()) == 1) {
        // The texts are views into the current row, so they are gone after the callback; it has to
        // copy what it keeps.
        state.path = q.textView(0);
        state.inode = static_cast<quint64>(q.intValue(1));
        state.modtime = q.intValue(2);
        state.fileSize = q.intValue(3);
        state.etag = q.textView(4);
        state.fileId = q.textView(5);
        rowCallback(state);
    }
    return rc == 0;
}

// Direct children like readFileStatesInPath, but as complete, sorted records, handed out after
// reading is finished.
bool SyncJournalDb::listFilesInPath(const QByteArray &path,
    const std::function<void(const SyncJournalFileRecord &)> &rowCallback)
{
    static const QByteArray sql = selectFiles("parent = ?1 ORDER BY path");
    return forEachFileRecord(sql, {normalizedPath(path)}, rowCallback);
}

Kiv::Result<void> SyncJournalDb::setFileRecord(const SyncJournalFileRecord &record)
{
    QMutexLocker lock(&_mutex);
    const QByteArray path = normalizedPath(record._path);
    if (path.isEmpty())
        return QStringLiteral("cannot store a file record without a path");
    if (!checkConnect())
        return d->lastError;

    // The parent is bound as parameter 24, so that 1 to 23 stay in step with fileColumns. An
    // existing row with the path is replaced as a whole, so the record must be complete.
    static const QByteArray sql = QByteArray("INSERT OR REPLACE INTO files (parent, ") + fileColumns
        + ") VALUES (?24, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, "
          "?20, ?21, ?22, ?23)";
    Query q(d.get(), sql.constData());
    if (!q.isValid())
        return d->lastError;
    const auto &lockInfo = record._lockstate;
    q.bindText(1, path);
    q.bindInt(2, static_cast<qint64>(record._inode));
    q.bindInt(3, record._modtime);
    q.bindInt(4, record._type);
    q.bindText(5, record._etag);
    q.bindText(6, record._fileId);
    q.bindInt(7, record._fileSize);
    // Null permissions are stored as NULL and known but empty ones as a single space, so the two
    // stay apart.
    if (record._remotePerm.isNull())
        q.bindNull(8);
    else
        q.bindText(8, record._remotePerm.toDbValue());
    q.bindInt(9, record._serverHasIgnoredFiles ? 1 : 0);
    q.bindText(10, record._checksumHeader);
    q.bindText(11, record._e2eMangledName);
    q.bindInt(12, record._e2eEncryptionStatus);
    q.bindInt(13, lockInfo._locked ? 1 : 0);
    q.bindText(14, lockInfo._lockOwnerDisplayName);
    q.bindText(15, lockInfo._lockOwnerId);
    q.bindInt(16, lockInfo._lockOwnerType);
    q.bindText(17, lockInfo._lockEditorApp);
    q.bindInt(18, lockInfo._lockTime);
    q.bindInt(19, lockInfo._lockTimeout);
    q.bindText(20, lockInfo._lockToken);
    q.bindInt(21, record._isShared ? 1 : 0);
    q.bindInt(22, record._sharedByMe ? 1 : 0);
    q.bindInt(23, record._lastShareStateFetchedTimestamp);
    // Derived from the path and not taken from the caller, so the two cannot disagree; the
    // listings by directory find children through this column.
    q.bindText(24, parentPath(path));
    if (!q.exec())
        return d->lastError;
    return {};
}

bool SyncJournalDb::deleteFileRecord(const QString &path, bool recursively)
{
    QMutexLocker lock(&_mutex);
    if (!checkConnect())
        return false;
    const QByteArray key = normalizedPath(path.toUtf8());
    if (recursively) {
        // The same condition as belowCondition, so keep the two in step. An empty path removes
        // every record.
        Query q(d.get(),
            "DELETE FROM files WHERE (?1 = '' OR path = ?1 OR (path > (?1 || '/') AND path < (?1 || '0')))");
        q.bindText(1, key);
        return q.exec();
    }
    // The records below a directory stay. Deleting a path without a record also answers true.
    Query q(d.get(), "DELETE FROM files WHERE path = ?1");
    q.bindText(1, key);
    return q.exec();
}

void SyncJournalDb::clearFileTable()
{
    QMutexLocker lock(&_mutex);
    if (!checkConnect())
        return;
    // Empties the files table alone; pin states, conflicts and the other tables stay.
    Query q(d.get(), "DELETE FROM files");
    q.exec();
}

int SyncJournalDb::fileRecordCount()
{
    QMutexLocker lock(&_mutex);
    if (!checkConnect())
        return -1;
    Query q(d.get(), "SELECT count(*) FROM files");
    return q.next() == 1 ? static_cast<int>(q.intValue(0)) : -1;
}

// Selective sync -----------------------------------------------------------------------------------

QStringList SyncJournalDb::getSelectiveSyncList(SelectiveSyncListType type, bool *ok)
{
    QMutexLocker lock(&_mutex);
    // The flag separates an empty list from a failed read, as both return no paths. It turns true
    // after the last row.
    Q_ASSERT(ok);
    *ok = false;
    QStringList result;
    if (!checkConnect())
        return result;
    Query q(d.get(), "SELECT path FROM selective_sync WHERE type = ?1 ORDER BY path");
    q.bindInt(1, type);
    int rc;
    while ((rc = q.next()) == 1)
        result.append(q.stringValue(0));
    if (rc < 0)
        return {};
    *ok = true;
    return result;
}

void SyncJournalDb::setSelectiveSyncList(SelectiveSyncListType type, const QStringList &list)
{
    QMutexLocker lock(&_mutex);
    if (!checkConnect())
        return;
    // The old list is deleted and the new one written as one change: any failure on the way
    // returns early and brings the old list back.
    Transaction transaction(d.get());
    if (!transaction.isActive())
        return;
    {
        Query del(d.get(), "DELETE FROM selective_sync WHERE type = ?1");
        del.bindInt(1, type);
        if (!del.exec())
            return;
    }
    for (const QString &path : list) {
        // Path and type form the key, so a path given twice is stored once. The order of the list
        // is not kept; reading sorts by path.
        Query ins(d.get(), "INSERT OR IGNORE INTO selective_sync (path, type) VALUES (?1, ?2)");
        ins.bindText(1, path);
        ins.bindInt(2, type);
        if (!ins.exec())
            return;
    }
    transaction.commit();
}

// Remote discovery ---------------------------------------------------------------------------------

void SyncJournalDb::schedulePathForRemoteDiscovery(const QString &fileName)
{
    schedulePathForRemoteDiscovery(fileName.toUtf8());
}

void SyncJournalDb::schedulePathForRemoteDiscovery(const QByteArray &fileName)
{
    QMutexLocker lock(&_mutex);
    if (!checkConnect())
        return;
    // The item itself (when a directory) and every directory above it must be listed again.
    QByteArray path = normalizedPath(fileName);
    // The whole chain is marked or none of it.
    Transaction transaction(d.get());
    if (!transaction.isActive())
        return;
    while (!path.isEmpty()) {
        // 2 and 7 are the two directory types. For "a/b/c.txt" the file's own row is passed over,
        // then "a/b" and "a" are marked; the empty parent ends the loop.
        Query q(d.get(), "UPDATE files SET etag = ?2 WHERE path = ?1 AND type IN (2, 7)");
        q.bindText(1, path);
        q.bindText(2, invalidEtag);
        if (!q.exec())
            return;
        path = parentPath(path);
    }
    transaction.commit();
}

void SyncJournalDb::forceRemoteDiscoveryNextSync()
{
    QMutexLocker lock(&_mutex);
    if (!checkConnect())
        return;
    qCInfo(lcDb) << "Forcing remote re-discovery by invalidating all directory ETags in" << d->dbFilePath;
    // A single statement takes effect as a whole, so no Transaction is needed.
    Query q(d.get(), "UPDATE files SET etag = ?1 WHERE type IN (2, 7)");
    q.bindText(1, invalidEtag);
    q.exec();
}

// Error blacklist ----------------------------------------------------------------------------------

SyncJournalErrorBlacklistRecord SyncJournalDb::errorBlacklistEntry(const QString &file)
{
    QMutexLocker lock(&_mutex);
    SyncJournalErrorBlacklistRecord entry;
    // Paths in this table are used as given, without normalising: reading and writing need the
    // same spelling.
    if (file.isEmpty() || !checkConnect())
        return entry;
    Query q(d.get(),
        "SELECT last_try_etag, last_try_modtime, retry_count, error_string, last_try_time, "
        "ignore_duration, rename_target, error_category, request_id FROM error_blacklist WHERE path = ?1");
    q.bindText(1, file);
    if (q.next() == 1) {
        entry._lastTryEtag = q.textValue(0);
        entry._lastTryModtime = q.intValue(1);
        entry._retryCount = static_cast<int>(q.intValue(2));
        entry._errorString = q.stringValue(3);
        entry._lastTryTime = q.intValue(4);
        entry._ignoreDuration = q.intValue(5);
        entry._renameTarget = q.stringValue(6);
        entry._errorCategory = static_cast<SyncJournalErrorBlacklistRecord::Category>(q.intValue(7));
        entry._requestId = q.textValue(8);
        // Set when a row was found, so an empty name in the result means that there is no entry.
        entry._file = file;
    }
    return entry;
}

void SyncJournalDb::setErrorBlacklistEntry(const SyncJournalErrorBlacklistRecord &item)
{
    QMutexLocker lock(&_mutex);
    // An item without a file name is ignored without an error.
    if (item._file.isEmpty() || !checkConnect())
        return;
    Query q(d.get(),
        "INSERT OR REPLACE INTO error_blacklist (path, last_try_etag, last_try_modtime, retry_count, "
        "error_string, last_try_time, ignore_duration, rename_target, error_category, request_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    q.bindText(1, item._file);
    q.bindText(2, item._lastTryEtag);
    q.bindInt(3, item._lastTryModtime);
    q.bindInt(4, item._retryCount);
    q.bindText(5, item._errorString);
    q.bindInt(6, item._lastTryTime);
    q.bindInt(7, item._ignoreDuration);
    q.bindText(8, item._renameTarget);
    q.bindInt(9, item._errorCategory);
    q.bindText(10, item._requestId);
    q.exec();
}

void SyncJournalDb::wipeErrorBlacklistEntry(const QString &file)
{
    QMutexLocker lock(&_mutex);
    if (file.isEmpty() || !checkConnect())
        return;
    Query q(d.get(), "DELETE FROM error_blacklist WHERE path = ?1");
    q.bindText(1, file);
    q.exec();
}

void SyncJournalDb::wipeErrorBlacklistCategory(SyncJournalErrorBlacklistRecord::Category category)
{
    QMutexLocker lock(&_mutex);
    if (!checkConnect())
        return;
    Query q(d.get(), "DELETE FROM error_blacklist WHERE error_category = ?1");
    q.bindInt(1, category);
    q.exec();
}

int SyncJournalDb::wipeErrorBlacklist()
{
    QMutexLocker lock(&_mutex);
    if (!checkConnect())
        return -1;
    Query q(d.get(), "DELETE FROM error_blacklist");
    if (!q.exec())
        return -1;
    // The counter belongs to the latest change on the connection, so it is read right after the
    // delete.
    return sqlite3_changes(d->db);
}

int SyncJournalDb::errorBlackListEntryCount()
{
    QMutexLocker lock(&_mutex);
    if (!checkConnect())
        return -1;
    Query q(d.get(), "SELECT count(*) FROM error_blacklist");
    return q.next() == 1 ? static_cast<int>(q.intValue(0)) : -1;
}

namespace {
/// All paths of a table (sql selects them), in UTF-8.
bool allPaths(SyncJournalDb::Private *d, const char *sql, QSet<QByteArray> *paths)
{
    // Cleared first, so after an error the set holds just the rows read up to then.
    paths->clear();
    Query q(d, sql);
    int rc;
    while ((rc = q.next()) == 1)
        paths->insert(q.textValue(0));
    return rc == 0;
}

/// Paths of a table that are not in keep.
QStringList stalePaths(SyncJournalDb::Private *d, const char *sql, const QSet<QString> &keep, bool *ok)
{
    // Collects the paths and deletes nothing, which lets the caller delete after the read has
    // ended.
    QStringList result;
    Query q(d, sql);
    int rc;
    while ((rc = q.next()) == 1) {
        const QString path = q.stringValue(0);
        if (!keep.contains(path))
            result.append(path);
    }
    *ok = rc == 0;
    return result;
}
} // namespace

bool SyncJournalDb::errorBlacklistPaths(QSet<QByteArray> *paths)
{
    QMutexLocker lock(&_mutex);
    if (!checkConnect())
        return false;
    return allPaths(d.get(), "SELECT path FROM error_blacklist", paths);
}

bool SyncJournalDb::deleteStaleErrorBlacklistEntries(const QSet<QString> &keep)
{
    QMutexLocker lock(&_mutex);
    if (!checkConnect())
        return false;
    bool ok = false;
    // The comparison is exact: "/a" in keep does not protect a stored "a".
    const QStringList stale = stalePaths(d.get(), "SELECT path FROM error_blacklist", keep, &ok);
    if (!ok)
        return false;
    Transaction transaction(d.get());
    for (const QString &path : stale) {
        Query q(d.get(), "DELETE FROM error_blacklist WHERE path = ?1");
        q.bindText(1, path);
        if (!q.exec())
            return false;
    }
    // True means that the deletions took effect together; there being nothing stale counts as
    // success too.
    return transaction.commit();
}

// Downloads and uploads ----------------------------------------------------------------------------

SyncJournalDb::DownloadInfo SyncJournalDb::getDownloadInfo(const QString &file)
{
    QMutexLocker lock(&_mutex);
    DownloadInfo info;
    if (!checkConnect())
        return info;
    Query q(d.get(), "SELECT tmpfile, etag, error_count FROM download_info WHERE path = ?1");
    q.bindText(1, file);
    if (q.next() == 1) {
        info._tmpfile = q.stringValue(0);
        info._etag = q.textValue(1);
        info._errorCount = static_cast<int>(q.intValue(2));
        // Marks an entry that was found; a missing row or a failed read leaves the default.
        info._valid = true;
    }
    return info;
}

void SyncJournalDb::setDownloadInfo(const QString &file, const DownloadInfo &i)
{
    QMutexLocker lock(&_mutex);
    if (!checkConnect())
        return;
    // Storing an invalid info means removing the entry, so there is no separate delete method.
    if (!i._valid) {
        Query q(d.get(), "DELETE FROM download_info WHERE path = ?1");
        q.bindText(1, file);
        q.exec();
        return;
    }
    Query q(d.get(), "INSERT OR REPLACE INTO download_info (path, tmpfile, etag, error_count) VALUES (?1, ?2, ?3, ?4)");
    q.bindText(1, file);
    q.bindText(2, i._tmpfile);
    q.bindText(3, i._etag);
    q.bindInt(4, i._errorCount);
    q.exec();
    // As for uploads, a resumed transfer needs this after a kill. It also commits whatever else
    // the batch has gathered so far.
    d->commitBatch();
}

QVector<SyncJournalDb::DownloadInfo> SyncJournalDb::getAndDeleteStaleDownloadInfos(const QSet<QString> &keep)
{
    QMutexLocker lock(&_mutex);
    QVector<DownloadInfo> result;
    if (!checkConnect())
        return result;
    Transaction transaction(d.get());
    if (!transaction.isActive())
        return result;
    // The rows are read to the end before the first delete, so the table does not change under the
    // running statement.
    QStringList stale;
    {
        Query q(d.get(), "SELECT path, tmpfile, etag, error_count FROM download_info");
        int rc;
        while ((rc = q.next()) == 1) {
            const QString path = q.stringValue(0);
            if (keep.contains(path))
                continue;
            DownloadInfo info;
            info._tmpfile = q.stringValue(1);
            info._etag = q.textValue(2);
            info._errorCount = static_cast<int>(q.intValue(3));
            info._valid = true;
            // Runs in step with result: the path is used for the delete, the info goes to the
            // caller.
            stale.append(path);
            result.append(info);
        }
        if (rc < 0)
            return {};
    }
    for (const QString &path : std::as_const(stale)) {
        Query del(d.get(), "DELETE FROM download_info WHERE path = ?1");
        del.bindText(1, path);
        if (!del.exec())
            return {};
    }
    // Only entries that are gone from the journal are handed out for their temporary files to be removed.
    if (!transaction.commit())
        return {};
    return result;
}

int SyncJournalDb::downloadInfoCount()
{
    QMutexLocker lock(&_mutex);
    if (!checkConnect())
        return -1;
    Query q(d.get(), "SELECT count(*) FROM download_info");
    return q.next() == 1 ? static_cast<int>(q.intValue(0)) : -1;
}

bool SyncJournalDb::downloadInfoPaths(QSet<QByteArray> *paths)
{
    QMutexLocker lock(&_mutex);
    if (!checkConnect())
        return false;
    return allPaths(d.get(), "SELECT path FROM download_info", paths);
}

SyncJournalDb::UploadInfo SyncJournalDb::getUploadInfo(const QString &file)
{
    QMutexLocker lock(&_mutex);
    UploadInfo info;
    if (!checkConnect())
        return info;
    Query q(d.get(),
        "SELECT chunk, transferid, error_count, size, modtime, content_checksum FROM upload_info WHERE path = ?1");
    q.bindText(1, file);
    if (q.next() == 1) {
        info._chunkUploadV1 = static_cast<int>(q.intValue(0));
        info._transferid = static_cast<uint>(q.intValue(1));
        info._errorCount = static_cast<int>(q.intValue(2));
        info._size = q.intValue(3);
        info._modtime = q.intValue(4);
        info._contentChecksum = q.textValue(5);
        // Tells an entry with zeros from a missing one.
        info._valid = true;
    }
    return info;
}

void SyncJournalDb::setUploadInfo(const QString &file, const UploadInfo &i)
{
    QMutexLocker lock(&_mutex);
    if (!checkConnect())
        return;
    // An invalid info removes the entry; that delete may wait in the batch.
    if (!i._valid) {
        Query q(d.get(), "DELETE FROM upload_info WHERE path = ?1");
        q.bindText(1, file);
        q.exec();
        return;
    }
    Query q(d.get(),
        "INSERT OR REPLACE INTO upload_info (path, chunk, transferid, error_count, size, modtime, "
        "content_checksum) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    q.bindText(1, file);
    q.bindInt(2, i._chunkUploadV1);
    q.bindInt(3, i._transferid);
    q.bindInt(4, i._errorCount);
    q.bindInt(5, i._size);
    q.bindInt(6, i._modtime);
    q.bindText(7, i._contentChecksum);
    q.exec();
    // What a resumed transfer starts from must survive a kill: never left waiting in a batch.
    d->commitBatch();
}

// Gives the transfer ids of the removed entries. An empty answer may also mean that something
// failed, in which case the entries stay.
QVector<uint> SyncJournalDb::deleteStaleUploadInfos(const QSet<QString> &keep)
{
    QMutexLocker lock(&_mutex);
    QVector<uint> ids;
    if (!checkConnect())
        return ids;
    Transaction transaction(d.get());
    if (!transaction.isActive())
        return ids;
    QStringList stale;
    {
        Query q(d.get(), "SELECT path, transferid FROM upload_info");
        int rc;
        while ((rc = q.next()) == 1) {
            const QString path = q.stringValue(0);
            if (keep.contains(path))
                continue;
            stale.append(path);
            ids.append(static_cast<uint>(q.intValue(1)));
        }
        if (rc < 0)
            return {};
    }
    for (const QString &path : std::as_const(stale)) {
        Query del(d.get(), "DELETE FROM upload_info WHERE path = ?1");
        del.bindText(1, path);
        if (!del.exec())
            return {};
    }
    if (!transaction.commit())
        return {};
    return ids;
}

// Conflicts ----------------------------------------------------------------------------------------

void SyncJournalDb::setConflictRecord(const ConflictRecord &record)
{
    QMutexLocker lock(&_mutex);
    // A record that is not valid is ignored without an error.
    if (record.isValid() && checkConnect())
        writeConflict(d.get(), "conflicts", record);
}

ConflictRecord SyncJournalDb::conflictRecord(const QByteArray &path)
{
    QMutexLocker lock(&_mutex);
    if (path.isEmpty() || !checkConnect())
        return {};
    return readConflict(d.get(), "conflicts", "path", path);
}

void SyncJournalDb::deleteConflictRecord(const QByteArray &path)
{
    QMutexLocker lock(&_mutex);
    if (checkConnect())
        deleteConflict(d.get(), "conflicts", path);
}

QByteArrayList SyncJournalDb::conflictRecordPaths()
{
    QMutexLocker lock(&_mutex);
    return checkConnect() ? conflictPaths(d.get(), "conflicts") : QByteArrayList();
}

// Tries three sources in turn: the present path of the file with the recorded id, the path
// recorded when the conflict arose, and the conflict file's own name. The last one also serves
// files without a record.
QByteArray SyncJournalDb::conflictFileBaseName(const QByteArray &conflictName)
{
    const ConflictRecord conflict = conflictRecord(conflictName);
    QByteArray result;
    if (conflict.isValid() && !conflict.baseFileId.isEmpty()) {
        // The base may have been renamed since the conflict arose; its file id still finds it.
        getFileRecordsByFileId(conflict.baseFileId, [&result](const SyncJournalFileRecord &rec) {
            // Several records may share a file id; they arrive sorted by path and the first one is
            // kept.
            if (result.isEmpty() && !rec._path.isEmpty())
                result = rec._path;
        });
    }
    if (result.isEmpty() && conflict.isValid())
        result = conflict.initialBasePath;
    if (result.isEmpty())
        result = Utility::conflictFileBaseNameFromPattern(conflictName);
    return result;
}

// Case-clash conflicts -----------------------------------------------------------------------------

void SyncJournalDb::setCaseConflictRecord(const ConflictRecord &record)
{
    QMutexLocker lock(&_mutex);
    // A table of its own, so a path can have a plain conflict and a case clash without one
    // replacing the other.
    if (record.isValid() && checkConnect())
        writeConflict(d.get(), "case_clash_conflicts", record);
}

ConflictRecord SyncJournalDb::caseConflictRecordByBasePath(const QString &baseNamePath)
{
    QMutexLocker lock(&_mutex);
    if (baseNamePath.isEmpty() || !checkConnect())
        return {};
    // One base may have several clashes; the record with the lowest path is returned.
    return readConflict(d.get(), "case_clash_conflicts", "base_path", baseNamePath.toUtf8());
}

ConflictRecord SyncJournalDb::caseConflictRecordByPath(const QString &path)
{
    QMutexLocker lock(&_mutex);
    if (path.isEmpty() || !checkConnect())
        return {};
    return readConflict(d.get(), "case_clash_conflicts", "path", path.toUtf8());
}

void SyncJournalDb::deleteCaseClashConflictByPathRecord(const QString &path)
{
    QMutexLocker lock(&_mutex);
    if (checkConnect())
        deleteConflict(d.get(), "case_clash_conflicts", path.toUtf8());
}

QByteArrayList SyncJournalDb::caseClashConflictRecordPaths()
{
    QMutexLocker lock(&_mutex);
    return checkConnect() ? conflictPaths(d.get(), "case_clash_conflicts") : QByteArrayList();
}

// Key-value store ----------------------------------------------------------------------------------

void SyncJournalDb::setKeyValueStoreEntry(const QString &key, qint64 value)
{
    QMutexLocker lock(&_mutex);
    if (!checkConnect())
        return;
    Query q(d.get(), "INSERT OR REPLACE INTO key_value_store (key, value) VALUES (?1, ?2)");
    q.bindText(1, key);
    q.bindInt(2, value);
    q.exec();
}

qint64 SyncJournalDb::keyValueStoreGetInt(const QString &key, qint64 defaultValue)
{
    QMutexLocker lock(&_mutex);
    if (!checkConnect())
        return defaultValue;
    Query q(d.get(), "SELECT value FROM key_value_store WHERE key = ?1");
    q.bindText(1, key);
    // A missing key and a failed read both give the default; a caller that must tell them apart
    // needs a default it does not store.
    return q.next() == 1 ? q.intValue(0) : defaultValue;
}

void SyncJournalDb::keyValueStoreDelete(const QString &key)
{
    QMutexLocker lock(&_mutex);
    if (!checkConnect())
        return;
    Query q(d.get(), "DELETE FROM key_value_store WHERE key = ?1");
    q.bindText(1, key);
    q.exec();
}

// Pin states ---------------------------------------------------------------------------------------

Kiv::Optional<Kiv::PinState> SyncJournalDb::rawPinStateForPath(const QByteArray &path)
{
    QMutexLocker lock(&_mutex);
    if (!checkConnect())
        return {};
    Query q(d.get(), "SELECT pin_state FROM pin_states WHERE path = ?1");
    q.bindText(1, normalizedPath(path));
    // No row and a failed read both give an empty answer, while a stored Inherited comes back as a
    // value.
    if (q.next() != 1)
        return {};
    return static_cast<PinState>(q.intValue(0));
}

// A row counts when its path plus a slash begins the wanted path: for "a/b/c" the row "a/b"
// compares "a/b/" with the first 4 characters and matches, while "a/bc" does not. The matches are
// all prefixes of one path, so the longest is the deepest. The empty path matches as the root.
Kiv::Optional<Kiv::PinState> SyncJournalDb::effectivePinStateForPath(const QByteArray &path)
{
    QMutexLocker lock(&_mutex);
    if (!checkConnect())
        return {};
    // The deepest of path and its ancestors with a state other than Inherited decides.
    Query q(d.get(),
        "SELECT pin_state FROM pin_states WHERE pin_state != 0 AND "
        "(path = '' OR path = ?1 OR substr(?1, 1, length(path) + 1) = (path || '/')) "
        "ORDER BY length(path) DESC LIMIT 1");
    q.bindText(1, normalizedPath(path));
    const int rc = q.next();
    if (rc < 0)
        return {};
    // Without any explicit state up to the root, content is kept locally by default. An empty
    // answer is reserved for errors.
    if (rc == 0)
        return PinState::AlwaysLocal;
    return static_cast<PinState>(q.intValue(0));
}

Kiv::Optional<Kiv::PinState> SyncJournalDb::effectivePinStateForSubtree(const QByteArray &path)
{
    QMutexLocker lock(&_mutex);
    // Takes the mutex again on the same thread.
    const auto basePin = effectivePinStateForPath(path);
    if (!basePin)
        return {};
    // Any explicit state below that differs from the path's own makes the subtree mixed.
    Query q(d.get(),
        "SELECT DISTINCT pin_state FROM pin_states WHERE pin_state != 0 AND "
        "(?1 = '' OR (path > (?1 || '/') AND path < (?1 || '0')))");
    const QByteArray key = normalizedPath(path);
    q.bindText(1, key);
    int rc;
    while ((rc = q.next()) == 1) {
        // Inherited serves as the mark for "mixed" here: a folder that is OnlineOnly with one
        // AlwaysLocal file below it gives Inherited. DISTINCT keeps this to a few rows however
        // many paths are pinned.
        if (static_cast<PinState>(q.intValue(0)) != *basePin)
            return PinState::Inherited;
    }
    if (rc < 0)
        return {};
    return *basePin;
}

void SyncJournalDb::setPinStateForPath(const QByteArray &path, Kiv::PinState state)
{
    QMutexLocker lock(&_mutex);
    if (!checkConnect())
        return;
    // Sets this one path and leaves the states below it alone. Storing Inherited keeps a row with
    // 0, which the effective look-ups pass over.
    Query q(d.get(), "INSERT OR REPLACE INTO pin_states (path, pin_state) VALUES (?1, ?2)");
    q.bindText(1, normalizedPath(path));
    q.bindInt(2, static_cast<int>(state));
    q.exec();
}

void SyncJournalDb::wipePinStateForPathAndBelow(const QByteArray &path)
{
    QMutexLocker lock(&_mutex);
    if (!checkConnect())
        return;
    Query q(d.get(),
        "DELETE FROM pin_states WHERE (?1 = '' OR path = ?1 OR (path > (?1 || '/') AND path < (?1 || '0')))");
    // The path's own state goes too, so the whole subtree then follows what is set above it. An
    // empty path removes every pin state.
    q.bindText(1, normalizedPath(path));
    q.exec();
}

Kiv::Optional<QVector<QPair<QByteArray, Kiv::PinState>>> SyncJournalDb::rawPinStates()
{
    QMutexLocker lock(&_mutex);
    if (!checkConnect())
        return {};
    // Rows that hold Inherited are included. No rows gives an empty list, which differs from the
    // empty answer after an error.
    QVector<QPair<QByteArray, PinState>> result;
    Query q(d.get(), "SELECT path, pin_state FROM pin_states ORDER BY path");
    int rc;
    while ((rc = q.next()) == 1)
        result.append({q.textValue(0), static_cast<PinState>(q.intValue(1))});
    if (rc < 0)
        return {};
    return result;
}

} // namespace Kiv
