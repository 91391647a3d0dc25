/*
 * Reads and writes the client's settings in one INI file, in a config directory that can be
 * overridden for the whole process. Most getters go through getValue() to a shared cache that
 * notices when the file on disk has changed. Setters go through setValue(), or through
 * applyChanges() when several keys have to land in one write; the cache is invalidated after it,
 * and a failed write is undone in memory and recorded in _lastWriteOk. On this base rest the
 * defaults and lower bounds of single settings, and the version comparison and phase number that
 * steer a migration.
 */
#include "config/configfile.h"

#include "config/logcategories.h"
#include "config/theme.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <QVersionNumber>

#include <optional>
#include <sys/stat.h>

#if __has_include("excludedfiles.h")
#include "excludedfiles.h"
// Without the header this stays undefined and setupDefaultExcludeFilePaths() is left out, so the
// rest still builds in a target that lacks ExcludedFiles.
#define VANDRA_HAVE_EXCLUDEDFILES 1
#endif

namespace Kiv {

namespace {

// Process-wide, like the command line that sets them.
QString &confDirOverride()
{
    static QString dir;
    return dir;
}

// Returned by reference so that the setter can assign through it. Empty means that no legacy
// directory has been found in this run.
QString &discoveredLegacyPath()
{
    static QString path;
    return path;
}

constexpr int defaultTimeoutSec = 300;
constexpr int defaultRemotePollIntervalMs = 30 * 1000;
constexpr int minimumRemotePollIntervalMs = 5 * 1000;
constexpr qint64 defaultForceSyncIntervalMs = 2 * 60 * 60 * 1000;
constexpr qint64 defaultFullLocalDiscoveryIntervalMs = 60 * 60 * 1000;
constexpr int defaultNotificationRefreshIntervalMs = 5 * 60 * 1000;
constexpr int minimumNotificationRefreshIntervalMs = 60 * 1000;
constexpr int defaultLogExpireHours = 24;
constexpr int defaultProxyPort = 8080;
constexpr int defaultBandwidthLimitKb = 10;
constexpr qint64 defaultMinChunkSize = 1000 * 1000;
constexpr qint64 defaultMaxChunkSize = 1000LL * 1000 * 1000;
constexpr qint64 defaultChunkSize = 100 * 1000 * 1000;
constexpr qint64 defaultNewBigFolderSizeLimitMb = 500;

// QSettings separates group and key with a slash, so ("Main", "timeout") becomes "Main/timeout",
// the same entry that beginGroup("Main") and "timeout" would reach. An empty group leaves the key
// at top level.
QString keyInGroup(const QString &group, const QString &key)
{
    return group.isEmpty() ? key : group + QLatin1Char('/') + key;
}

// QSettings objects on the same file share their data within a process, so a new object also sees
// changes that another one has made but not yet saved.
std::unique_ptr<QSettings> openSettings(const QString &fileName)
{
    auto settings = std::make_unique<QSettings>(fileName, QSettings::IniFormat);
    // Never fall back to rewriting the file in place: a failed write must leave the old file whole.
    settings->setAtomicSyncRequired(true);
    return settings;
}

// Getters are called often (several per folder at start), and a QSettings object per call was a tenth of
// a start. The values of the file are kept for the process, shared by every ConfigFile, and read again
// after a setter, or when the file on disk is another: QSettings writes a new file and renames it over
// the old one, so every write, of this program or another, changes the inode. A value is read from the
// file's QSettings when first asked for: a start asks for a few dozen of the file's hundreds of keys.
class ValueCache {
public:
    static ValueCache &instance()
    {
        static ValueCache cache;
        return cache;
    }

    /// The value under `key`, or nothing when the file has none.
    std::optional<QVariant> value(const QString &fileName, const QString &key)
    {
        QMutexLocker lock(&_mutex);
        refresh(fileName);
        return lookUp(key);
    }

    /// Whether the file has a value under one of `keys` or in a group of that name.
    bool holdsAny(const QString &fileName, const QStringList &keys)
    {
        QMutexLocker lock(&_mutex);
        refresh(fileName);
        for (const QString &key : keys) {
            // An empty name counts as held without a lookup, because QSettings::remove() takes it
            // to mean everything in the current group.
            if (key.isEmpty() || lookUp(key))
                return true;
            // The group has to be closed again before any return: _settings is reused by later
            // lookups, which would otherwise resolve their keys inside this group.
            _settings->beginGroup(key);
            const bool holdsGroup = !_settings->childKeys().isEmpty() || !_settings->childGroups().isEmpty();
            _settings->endGroup();
            if (holdsGroup)
                return true;
        }
        return false;
    }

    /// After a write of this program: the file's settings, which hold what was just written, are kept
    /// until the next read has opened the file again.
    void invalidate()
    {
        QMutexLocker lock(&_mutex);
        _valid = false;
        _values.clear();
    }

private:
    // Call with _mutex held. It costs one stat() per read and opens the file again only if the
    // name or the stamp differs, or after invalidate().
    void refresh(const QString &fileName)
    {
        // Taken before the file is opened. If another writer replaces the file in between, the old
        // stamp is kept with the new contents and the next read merely loads once more; the other
        // order could pin old values under a new stamp.
        const QByteArray stamp = fileStamp(fileName);
        if (_valid && fileName == _fileName && stamp == _stamp)
            return;
        _values.clear();
        // A file changed by another writer is read anew; after a write of this program, the settings of
        // the write (shared by every settings object of the file) are still up to date.
        if (_valid)
            _settings.reset();
        // The new object is built before the assignment releases the old one. After a write of
        // this program both exist for a moment, so the data they share in memory is not dropped in
        // between.
        _settings = openSettings(fileName);
        _fileName = fileName;
        _stamp = stamp;
        _valid = true;
    }

    // Call with _mutex held, after refresh(). A missing key is remembered as an empty optional, so
    // it is not searched for again, and the caller's default stays out of the cache: two getters
    // may ask for one key with different defaults. The result is a copy and outlives a later clear
    // of _values.
    std::optional<QVariant> lookUp(const QString &key)
    {
        auto it = _values.constFind(key);
        if (it == _values.constEnd()) {
            std::optional<QVariant> read;
            if (_settings->contains(key))
                read = _settings->value(key);
            it = _values.insert(key, read);
        }
        return *it;
    }

    // Device and inode tell a renamed-in file from the old one; size and times catch an edit in
    // place. The seven 8-byte fields are compared as 56 raw bytes, so they can never equal the
    // 7-byte "missing", and a file that appears or vanishes always changes the stamp.
    static QByteArray fileStamp(const QString &fileName)
    {
        struct stat st;
        if (::stat(QFile::encodeName(fileName).constData(), &st) != 0)
            return QByteArrayLiteral("missing");
        const qint64 fields[] = {static_cast<qint64>(st.st_dev), static_cast<qint64>(st.st_ino),
            static_cast<qint64>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
            st.st_ctim.tv_nsec};
        return QByteArray(reinterpret_cast<const char *>(fields), sizeof fields);
    }

    // Guards every field below, the QSettings object included, since one QSettings object must not
    // be used from two threads at once.
    QMutex _mutex;
    // False before the first read and after each write of this program; refresh() then reloads
    // even if the stamp is unchanged.
    bool _valid = false;
    QString _fileName;
    QByteArray _stamp;
    std::unique_ptr<QSettings> _settings; // of _fileName, when _valid
    QHash<QString, std::optional<QVariant>> _values; // what was read so far; nothing for a missing key
};

// Whether a value read from the file stands for `value`: read back, a number or switch is its text.
bool holdsSameValue(const QVariant &stored, const QVariant &value)
{
    // Covers types that the INI format restores as they were, such as a byte array.
    if (stored == value)
        return true;
    switch (value.metaType().id()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::QString:
        // An int 300 comes back from the file as the string "300" and a bool as "true" or "false".
        // Comparing the text recognises them as unchanged and saves a write.
        return stored.metaType().id() == QMetaType::QString && stored.toString() == value.toString();
    // Other types, such as a double, have no text form that is relied on here. Calling them
    // different costs at most a needless write, while a wrong match would lose a change.
    default:
        return false;
    }
}

// "4.0.3 (build 20251223)" -> (4.0.3, 20251223); a missing build number counts as 0.
QPair<QVersionNumber, qint64> parseVersion(const QString &text)
{
    qsizetype suffixIndex = 0;
    // Reads the leading number and ignores what follows it. Text that does not start with a number
    // gives a null version, which sorts before every real one.
    const auto number = QVersionNumber::fromString(text.trimmed(), &suffixIndex);
    static const QRegularExpression buildRe(QStringLiteral("build\\s+(\\d+)"));
    const auto match = buildRe.match(text);
    return {number, match.hasMatch() ? match.captured(1).toLongLong() : 0};
}

} // namespace

ConfigFile::ConfigFile() = default;

// ---- Location --------------------------------------------------------------------------------------

bool ConfigFile::setConfDir(const QString &value)
{
    if (value.isEmpty())
        return false;
    QFileInfo info(value);
    // The result of mkpath() is not looked at, because the isDir() test below also catches a
    // directory that could not be made.
    if (!info.exists())
        QDir().mkpath(info.absoluteFilePath());
    // QFileInfo caches what it found, so without this a directory created just above would still
    // be reported as missing. A path that exists but is a plain file is refused below, and the
    // former override stays in force.
    info.refresh();
    if (!info.isDir())
        return false;
    // Stored as an absolute path, so that a later change of the working directory does not move
    // the configuration.
    const QString dir = info.absoluteFilePath();
    qCInfo(lcConfigFile) << "Using custom config dir" << dir;
    confDirOverride() = dir;
    return true;
}

QString ConfigFile::configPath() const
{
    QString dir = confDirOverride();
    if (dir.isEmpty()) {
        // Named after the application id, not after whatever QCoreApplication::applicationName is.
        dir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/')
            + Theme::instance()->appName();
    }
    // Callers append a file name directly, so the slash has to be there exactly once: an override
    // of "/tmp/conf" gives "/tmp/conf/".
    if (!dir.endsWith(QLatin1Char('/')))
        dir.append(QLatin1Char('/'));
    return dir;
}

QString ConfigFile::configFile() const
{
    return configPath() + Theme::instance()->configFileName();
}

// A directory with the file's name does not count as an existing configuration.
bool ConfigFile::exists() const
{
    return QFileInfo(configFile()).isFile();
}

// The caller owns the returned object, which bypasses ValueCache. What is written through it
// reaches the cached getters once QSettings has synced, at the latest when the object is
// destroyed, because the file's stamp then changes.
std::unique_ptr<QSettings> ConfigFile::settingsWithGroup(const QString &group)
{
    const ConfigFile cfg;
    QDir().mkpath(cfg.configPath());
    auto settings = openSettings(cfg.configFile());
    if (!group.isEmpty())
        settings->beginGroup(group);
    return settings;
}

QString ConfigFile::excludeFile(Scope scope) const
{
    if (scope == SystemScope)
        return excludeFileFromSystem();
    return configPath() + QStringLiteral("sync-exclude.lst");
}

// Needs a live QCoreApplication, from which Qt works out the directory of the executable.
QString ConfigFile::excludeFileFromSystem()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/sync-exclude.lst");
}

#ifdef VANDRA_HAVE_EXCLUDEDFILES
void ConfigFile::setupDefaultExcludeFilePaths(ExcludedFiles &excludedFiles) const
{
    // The system list is added before the user's. A list that does not exist is skipped, so with
    // neither present excludedFiles is left as it came.
    const QString systemList = excludeFile(SystemScope);
    const QString userList = excludeFile(UserScope);
    if (QFileInfo::exists(systemList)) {
        qCInfo(lcConfigFile) << "Reading the system exclude list:" << systemList;
        excludedFiles.addExcludeFilePath(systemList);
    }
    if (QFileInfo::exists(userList)) {
        qCInfo(lcConfigFile) << "Reading the user's exclude list:" << userList;
        excludedFiles.addExcludeFilePath(userList);
    }
}
#endif

// Copies a file of the config directory next to itself and returns the bare name of the copy,
// without the directory. An empty string means that nothing was backed up, so a caller must check
// it before changing the original.
QString ConfigFile::backup(const QString &fileName) const
{
    const QString source = configPath() + fileName;
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        qCWarning(lcConfigFile) << "Cannot read" << source << "for a backup:" << in.errorString();
        return QString();
    }
    const QByteArray contents = in.readAll();

    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"));
    // Not "*.cfg": a backup must not itself be taken for a settings file by the next migration.
    QString backupName = fileName + QStringLiteral(".backup_") + stamp;
    // The stamp has a resolution of one second. A second backup within that second finds the name
    // taken and gets "_1", a third "_2", so no earlier backup is overwritten.
    for (int n = 1; QFileInfo::exists(configPath() + backupName); ++n)
        backupName = fileName + QStringLiteral(".backup_") + stamp + QLatin1Char('_') + QString::number(n);

    QSaveFile out(configPath() + backupName);
    // The tests run in this order and stop at the first failure. QSaveFile writes to a temporary
    // file and renames it in commit(), so a short write or a full disk leaves no partial backup
    // under the final name.
    if (!out.open(QIODevice::WriteOnly) || out.write(contents) != contents.size() || !out.commit()) {
        qCWarning(lcConfigFile) << "Cannot write the backup" << backupName << ":" << out.errorString();
        return QString();
    }
    qCInfo(lcConfigFile) << "Backed up" << source << "as" << backupName;
    return backupName;
}

// ---- Reading and writing ---------------------------------------------------------------------------

QVariant ConfigFile::getValue(const QString &key, const QString &group, const QVariant &defaultValue) const
{
    const QString fileName = configFile();
    // A group's own value wins, then the same key at top level, then the default. A poll interval
    // asked for connection "A" is looked up as "A/<key>", then as "<key>", so a top-level entry
    // serves all connections that have none of their own.
    if (!group.isEmpty()) {
        if (auto value = ValueCache::instance().value(fileName, keyInGroup(group, key)))
            return *value;
    }
    // The default stands in for a missing key only. A stored text that is no number still comes
    // back as it is, and the getter's toInt() turns it into 0.
    return ValueCache::instance().value(fileName, key).value_or(defaultValue);
}

// Compares with the exact key and not with getValue()'s fallback. A group value equal to the
// top-level one is therefore still written, and keeps the group's setting fixed if the top-level
// one changes later. Setting a missing key to its default writes it too.
void ConfigFile::setValue(const QString &key, const QVariant &value, const QString &group)
{
    // Every start sets values the file mostly holds already (migration phase, versions); a write
    // replaces and syncs the whole file, so it is left out then.
    if (const auto stored = ValueCache::instance().value(configFile(), keyInGroup(group, key))) {
        if (holdsSameValue(*stored, value)) {
            // Leaving the write out counts as success; otherwise an earlier failure of this object
            // would still show in the flag.
            _lastWriteOk = true;
            return;
        }
    }
    applyChanges({{keyInGroup(group, key), value}}, {});
    if (!_lastWriteOk)
        qCWarning(lcConfigFile) << "Could not write" << key << "to" << configFile();
}

// Each name stands for a key and for a whole group: "a" removes "a" as well as "a/b" and "a/c/d".
void ConfigFile::removeKeys(const QStringList &keys)
{
    // Each start clears keys that are mostly gone already; a write replaces and syncs the whole file.
    if (!ValueCache::instance().holdsAny(configFile(), keys)) {
        _lastWriteOk = true;
        return;
    }
    applyChanges({}, keys);
    if (!_lastWriteOk)
        qCWarning(lcConfigFile) << "Could not remove" << keys << "from" << configFile();
}

// Collects all changes in memory and writes them with a single sync(), so the file ends up with
// all of them or none. Removals are applied before sets, so a key that is in both lists keeps its
// new value. The outcome is left in _lastWriteOk, which callers read right after the call.
void ConfigFile::applyChanges(const QList<QPair<QString, QVariant>> &sets, const QStringList &removes)
{
    // Also after a failed write, which puts the old values back in QSettings' own cache.
    const auto invalidate = qScopeGuard([] { ValueCache::instance().invalidate(); });
    QDir().mkpath(configPath());
    // A new object for each call matters for the check below: status() keeps an earlier error, so
    // a reused object could report a good write as failed.
    const auto settings = openSettings(configFile());

    // What the file holds now under every key about to change.
    QHash<QString, QVariant> previous;
    QStringList absent;
    // The full key list is needed only to expand removed names into the entries below them, so
    // plain sets do without it.
    const QStringList allKeys = removes.isEmpty() ? QStringList() : settings->allKeys();
    for (const auto &change : sets) {
        if (settings->contains(change.first))
            previous.insert(change.first, settings->value(change.first));
        else
            absent.append(change.first);
    }
    for (const auto &key : removes) {
        for (const auto &existing : allKeys) {
            // Mirrors what remove() deletes. For "Update" it saves "Update" and "Update/channel";
            // the slash in the test keeps "UpdateInfo" out. The values have to be read here,
            // before the first remove() drops them.
            if (existing == key || existing.startsWith(key + QLatin1Char('/')))
                previous.insert(existing, settings->value(existing));
        }
    }

    for (const auto &key : removes)
        settings->remove(key);
    for (const auto &change : sets)
        settings->setValue(change.first, change.second);
    // QSettings would otherwise write at some later time, and status() could not yet tell whether
    // that worked.
    settings->sync();
    _lastWriteOk = settings->status() == QSettings::NoError;
    if (_lastWriteOk)
        return;

    // QSettings keeps unsaved changes in a per-process cache that later objects on the same file read.
    // Put the old values back, so that this process goes on seeing what the file really holds.
    qCWarning(lcConfigFile) << "Writing" << configFile() << "failed with status" << settings->status()
                            << "; the file is unchanged";
    // These keys were not in the file before, so undoing them means removing them; writing back an
    // empty value would hide the getters' defaults.
    for (const auto &key : std::as_const(absent))
        settings->remove(key);
    // Holds overwritten and removed entries alike, so one loop restores both. Nothing is synced
    // here: the entries stay pending in memory with the values the file already has, and a later
    // successful write saves them unchanged.
    for (auto it = previous.cbegin(); it != previous.cend(); ++it)
        settings->setValue(it.key(), it.value());
}

// ---- Version migration -----------------------------------------------------------------------------

QString ConfigFile::clientVersionString() const
{
    return getValue(QLatin1String(clientVersionC)).toString();
}

void ConfigFile::setClientVersionString(const QString &version)
{
    setValue(QLatin1String(clientVersionC), version);
}

QString ConfigFile::clientPreviousVersionString() const
{
    return getValue(QLatin1String(clientPreviousVersionC)).toString();
}

void ConfigFile::setClientPreviousVersionString(const QString &version)
{
    setValue(QLatin1String(clientPreviousVersionC), version);
}

int ConfigFile::compareVersionStrings(const QString &a, const QString &b)
{
    const auto va = parseVersion(a);
    const auto vb = parseVersion(b);
    const int byNumber = QVersionNumber::compare(va.first, vb.first);
    if (byNumber != 0)
        return byNumber < 0 ? -1 : 1;
    return va.second == vb.second ? 0 : (va.second < vb.second ? -1 : 1);
}

// -1 the file comes from an older client, 1 from a newer one, 0 from this one or from none at all.
int ConfigFile::currentVersionComparison() const
{
    // A first start has no file and nothing to migrate.
    if (!exists())
        return 0;
    const QString stored = clientVersionString();
    if (stored.isEmpty()) {
        // Written before versions were stamped: older, unless the file is still empty.
        return openSettings(configFile())->allKeys().isEmpty() ? 0 : -1;
    }
    // With "3.9.0" in the file and a running "4.0.0" the result is -1, an upgrade. It becomes 0
    // once finishVersionMigration() has stored the running version.
    return compareVersionStrings(stored, Theme::instance()->version());
}

// True for a downgrade as well, since a file from a newer client also differs from what this one
// writes.
bool ConfigFile::shouldTryToMigrate() const
{
    return currentVersionComparison() != 0;
}

bool ConfigFile::isUpgrade() const
{
    return currentVersionComparison() < 0;
}

bool ConfigFile::isDowngrade() const
{
    return currentVersionComparison() > 0;
}

int ConfigFile::migrationPhase() const
{
    // A file without the key reads as NotStarted, so a client that never migrated needs no entry.
    return getValue(QLatin1String(migrationPhaseC), QString(), NotStarted).toInt();
}

void ConfigFile::setMigrationPhase(int phase)
{
    setValue(QLatin1String(migrationPhaseC), phase);
}

bool ConfigFile::isMigrationInProgress() const
{
    const int phase = migrationPhase();
    // Relies on the numeric order of the phases: SetupConfigFile already counts as in progress,
    // Done no longer does. A new phase has to be placed between the two to be covered.
    return phase >= SetupConfigFile && phase < Done;
}

// Puts the phase, the previous version, the delete prompt and the removal of the updater group
// into one write, so an interruption cannot leave half of them. The client version itself stays
// old until finishVersionMigration(), so a start after an aborted migration still sees the
// difference. The old version is read before applyChanges() begins.
void ConfigFile::beginVersionMigration()
{
    applyChanges({{QLatin1String(migrationPhaseC), static_cast<int>(SetupConfigFile)},
                     {QLatin1String(clientPreviousVersionC), clientVersionString()},
                     {QLatin1String(promptDeleteC), false}},
        {QLatin1String(updaterGroupC)});
    if (!_lastWriteOk)
        qCWarning(lcConfigFile) << "Could not mark the start of the migration in" << configFile();
}

// Stores the new version in the same write that drops the obsolete keys, so the file cannot claim
// the new version while still holding them. The version survives even if its own key is listed,
// since sets come after removals. The migration phase is not touched; the caller moves it on with
// setMigrationPhase().
void ConfigFile::finishVersionMigration(const QStringList &deleteKeys, const QString &version)
{
    applyChanges({{QLatin1String(clientVersionC), version}}, deleteKeys);
    if (!_lastWriteOk)
        qCWarning(lcConfigFile) << "Could not write the end of the migration to" << configFile();
}

bool ConfigFile::showConfigBackupWarning() const
{
    return getValue(QLatin1String(showConfigBackupWarningC), QString(), false).toBool();
}

void ConfigFile::setShowConfigBackupWarning(bool show)
{
    setValue(QLatin1String(showConfigBackupWarningC), show);
}

bool ConfigFile::shouldTryUnbrandedToBrandedMigration() const
{
    if (!Theme::instance()->isBranded())
        return false;
    const int phase = migrationPhase();
    // Only the user and folder phases can take over data from the legacy directory. The cheap
    // tests come first, so the disk is consulted only when all of them hold.
    if (phase != SetupUsers && phase != SetupFolders)
        return false;
    // Has to be set through setDiscoveredLegacyConfigPath() earlier in the same run; as long as it
    // is empty, the answer is false.
    const QString legacyDir = discoveredLegacyConfigPath();
    return !legacyDir.isEmpty() && QFileInfo::exists(legacyDir + QStringLiteral("/fenwold.cfg"));
}

bool ConfigFile::isUnbrandedToBrandedMigrationInProgress() const
{
    return isMigrationInProgress() && shouldTryUnbrandedToBrandedMigration();
}

QString ConfigFile::unbrandedAppName()
{
    return QStringLiteral("fenWold");
}

QString ConfigFile::legacyAppName()
{
    return QStringLiteral("Corvane");
}

QString ConfigFile::discoveredLegacyConfigPath()
{
    return discoveredLegacyPath();
}

// Kept in memory for the process and not written to the settings, so the directory has to be found
// again after a restart.
void ConfigFile::setDiscoveredLegacyConfigPath(const QString &path)
{
    discoveredLegacyPath() = path;
}

// ---- Overrides -------------------------------------------------------------------------------------

QString ConfigFile::overrideServerUrl() const
{
    return getValue(QLatin1String(overrideServerUrlC)).toString();
}

void ConfigFile::setOverrideServerUrl(const QString &url)
{
    setValue(QLatin1String(overrideServerUrlC), url);
}

QString ConfigFile::overrideLocalDir() const
{
    return getValue(QLatin1String(overrideLocalDirC)).toString();
}

void ConfigFile::setOverrideLocalDir(const QString &dir)
{
    setValue(QLatin1String(overrideLocalDirC), dir);
}

QString ConfigFile::language() const
{
    return getValue(QLatin1String(languageC)).toString();
}

void ConfigFile::setLanguage(const QString &language)
{
    setValue(QLatin1String(languageC), language);
}

bool ConfigFile::isVfsEnabled() const
{
    return getValue(QLatin1String(isVfsEnabledC), QString(), false).toBool();
}

void ConfigFile::setVfsEnabled(bool enabled)
{
    setValue(QLatin1String(isVfsEnabledC), enabled);
}

// ---- Logging ---------------------------------------------------------------------------------------

QString ConfigFile::logDir() const
{
    return getValue(QLatin1String(logDirC)).toString();
}

void ConfigFile::setLogDir(const QString &dir)
{
    setValue(QLatin1String(logDirC), dir);
}

int ConfigFile::logExpire() const
{
    return getValue(QLatin1String(logExpireC), QString(), defaultLogExpireHours).toInt();
}

void ConfigFile::setLogExpire(int hours)
{
    setValue(QLatin1String(logExpireC), hours);
}

bool ConfigFile::logFlush() const
{
    return getValue(QLatin1String(logFlushC), QString(), false).toBool();
}

void ConfigFile::setLogFlush(bool flush)
{
    setValue(QLatin1String(logFlushC), flush);
}

bool ConfigFile::logDebug() const
{
    return getValue(QLatin1String(logDebugC), QString(), false).toBool();
}

void ConfigFile::setLogDebug(bool debug)
{
    setValue(QLatin1String(logDebugC), debug);
}

bool ConfigFile::automaticLogDir() const
{
    return getValue(QLatin1String(automaticLogDirC), QString(), false).toBool();
}

void ConfigFile::setAutomaticLogDir(bool enabled)
{
    setValue(QLatin1String(automaticLogDirC), enabled);
}

// ---- Network ---------------------------------------------------------------------------------------

int ConfigFile::timeout() const
{
    const int value = getValue(QLatin1String(timeoutC), QString(), defaultTimeoutSec).toInt();
    // Zero, a negative number and text that is no number, which toInt() reads as 0, all give 300
    // seconds.
    return value > 0 ? value : defaultTimeoutSec;
}

// Stores the number unchecked; timeout() sorts out unusable ones when it reads.
void ConfigFile::setTimeout(int seconds)
{
    setValue(QLatin1String(timeoutC), seconds);
}

int ConfigFile::remotePollInterval(const QString &connection) const
{
    int value = getValue(QLatin1String(remotePollIntervalC), connection, defaultRemotePollIntervalMs).toInt();
    // Too small a value is replaced by the default and not raised to the minimum: 4000 gives
    // 30000, while 5000 is kept. This also catches an unreadable entry, which arrives as 0.
    if (value < minimumRemotePollIntervalMs) {
        qCWarning(lcConfigFile) << "Remote poll interval of" << value << "ms is below the minimum, using"
                                << defaultRemotePollIntervalMs;
        value = defaultRemotePollIntervalMs;
    }
    return value;
}

void ConfigFile::setRemotePollInterval(int msec, const QString &connection)
{
    // A refused value leaves the stored one in place, and _lastWriteOk keeps the result of the
    // previous write.
    if (msec < minimumRemotePollIntervalMs) {
        qCWarning(lcConfigFile) << "Remote poll interval of" << msec << "ms is below the minimum, not stored";
        return;
    }
    setValue(QLatin1String(remotePollIntervalC), msec, connection);
}

// Never shorter than the poll interval of the same connection: with a poll of 30000 ms, a stored
// 20000 gives 30000. The poll interval has already passed its own check, so the result is at least
// 5000 even if both entries are unusable.
qint64 ConfigFile::forceSyncInterval(const QString &connection) const
{
    const qint64 poll = remotePollInterval(connection);
    qint64 value = getValue(QLatin1String(forceSyncIntervalC), connection, defaultForceSyncIntervalMs).toLongLong();
    if (value < poll) {
        qCWarning(lcConfigFile) << "Force sync interval is less than the remote poll interval, using" << poll;
        value = poll;
    }
    return value;
}

qint64 ConfigFile::fullLocalDiscoveryInterval() const
{
    // Returned without a lower bound, so zero and negative numbers reach the caller as they were
    // stored.
    return getValue(QLatin1String(fullLocalDiscoveryIntervalC), QString(), defaultFullLocalDiscoveryIntervalMs)
        .toLongLong();
}

void ConfigFile::setFullLocalDiscoveryInterval(qint64 msec)
{
    setValue(QLatin1String(fullLocalDiscoveryIntervalC), msec);
}

int ConfigFile::notificationRefreshInterval(const QString &connection) const
{
    const int value = getValue(QLatin1String(notificationRefreshIntervalC), connection,
        defaultNotificationRefreshIntervalMs)
                          .toInt();
    // Raised to the minimum, unlike the poll interval, which falls back to its default: 30000
    // gives 60000 here and not 300000. The setter does not check, so this is where the bound is
    // kept.
    if (value < minimumNotificationRefreshIntervalMs) {
        qCWarning(lcConfigFile) << "Notification refresh interval of" << value << "ms is below the minimum, using"
                                << minimumNotificationRefreshIntervalMs;
        return minimumNotificationRefreshIntervalMs;
    }
    return value;
}

void ConfigFile::setNotificationRefreshInterval(int msec, const QString &connection)
{
    setValue(QLatin1String(notificationRefreshIntervalC), msec, connection);
}

int ConfigFile::proxyType() const
{
    return getValue(QLatin1String(proxyTypeC), QString(), 0).toInt();
}

QString ConfigFile::proxyHostName() const
{
    return getValue(QLatin1String(proxyHostC)).toString();
}

int ConfigFile::proxyPort() const
{
    return getValue(QLatin1String(proxyPortC), QString(), defaultProxyPort).toInt();
}

bool ConfigFile::proxyNeedsAuth() const
{
    return getValue(QLatin1String(proxyNeedsAuthC), QString(), false).toBool();
}

QString ConfigFile::proxyUser() const
{
    return getValue(QLatin1String(proxyUserC)).toString();
}

void ConfigFile::setProxyType(int proxyType, const QString &host, int port, bool needsAuth, const QString &user)
{
    // Type and details go into one write, so the file never pairs a new type with the host of an
    // old one. For other types only the type is written, and the stored host, port and user stay
    // for a later switch back. Unlike setValue(), this writes even if nothing has changed.
    QList<QPair<QString, QVariant>> changes{{QLatin1String(proxyTypeC), proxyType}};
    // Host and credentials only mean something for a proxy of our own choosing (HTTP or SOCKS 5).
    if (proxyType == 3 || proxyType == 1) {
        changes.append({QLatin1String(proxyHostC), host});
        changes.append({QLatin1String(proxyPortC), port});
        changes.append({QLatin1String(proxyNeedsAuthC), needsAuth});
        changes.append({QLatin1String(proxyUserC), user});
    }
    applyChanges(changes, {});
}

int ConfigFile::useUploadLimit() const
{
    return getValue(QLatin1String(useUploadLimitC), QString(), 0).toInt();
}

int ConfigFile::useDownloadLimit() const
{
    return getValue(QLatin1String(useDownloadLimitC), QString(), 0).toInt();
}

void ConfigFile::setUseUploadLimit(int kind)
{
    setValue(QLatin1String(useUploadLimitC), kind);
}

void ConfigFile::setUseDownloadLimit(int kind)
{
    setValue(QLatin1String(useDownloadLimitC), kind);
}

// The number and the kind of limit are separate keys, so changing the kind leaves the number as it
// was.
int ConfigFile::uploadLimit() const
{
    return getValue(QLatin1String(uploadLimitC), QString(), defaultBandwidthLimitKb).toInt();
}

int ConfigFile::downloadLimit() const
{
    return getValue(QLatin1String(downloadLimitC), QString(), defaultBandwidthLimitKb).toInt();
}

void ConfigFile::setUploadLimit(int kbytes)
{
    setValue(QLatin1String(uploadLimitC), kbytes);
}

void ConfigFile::setDownloadLimit(int kbytes)
{
    setValue(QLatin1String(downloadLimitC), kbytes);
}

// Affects the top-level entries only, since names are matched from the start of the key: "A/<key>"
// of a connection stays. Afterwards the getters above return their defaults, 0 for the kinds and
// 10 for the limits.
void ConfigFile::cleanupGlobalNetworkConfiguration()
{
    removeKeys({QLatin1String(useUploadLimitC), QLatin1String(useDownloadLimitC), QLatin1String(uploadLimitC),
        QLatin1String(downloadLimitC)});
}

// ---- Sync ------------------------------------------------------------------------------------------

qint64 ConfigFile::minChunkSize() const
{
    return getValue(QLatin1String(minChunkSizeC), QString(), defaultMinChunkSize).toLongLong();
}

qint64 ConfigFile::maxChunkSize() const
{
    return getValue(QLatin1String(maxChunkSizeC), QString(), defaultMaxChunkSize).toLongLong();
}

qint64 ConfigFile::chunkSize() const
{
    // The three sizes are byte counts in decimal units, so this default is 100,000,000. Each is
    // read on its own key and returned as stored, without a comparison with the other two.
    return getValue(QLatin1String(chunkSizeC), QString(), defaultChunkSize).toLongLong();
}

QPair<bool, qint64> ConfigFile::newBigFolderSizeLimit() const
{
    const qint64 limit
        = getValue(QLatin1String(newBigFolderSizeLimitC), QString(), defaultNewBigFolderSizeLimitMb).toLongLong();
    // A negative limit switches the check off whatever the second key says: -1 gives {false, 0}.
    // An empty file gives {true, 500}. The number is reported even if the switch is off, so it can
    // still be shown.
    const bool use = limit >= 0 && getValue(QLatin1String(useNewBigFolderSizeLimitC), QString(), true).toBool();
    return {use, qMax<qint64>(0, limit)};
}

// Both keys change in one write, so a reader never meets a new limit with the old switch. A
// negative number is stored as given and reads back as switched off.
void ConfigFile::setNewBigFolderSizeLimit(bool isChecked, qint64 mbytes)
{
    applyChanges({{QLatin1String(newBigFolderSizeLimitC), mbytes},
                     {QLatin1String(useNewBigFolderSizeLimitC), isChecked}},
        {});
}

bool ConfigFile::notifyExistingFoldersOverLimit() const
{
    return getValue(QLatin1String(notifyExistingFoldersOverLimitC), QString(), false).toBool();
}

void ConfigFile::setNotifyExistingFoldersOverLimit(bool notify)
{
    setValue(QLatin1String(notifyExistingFoldersOverLimitC), notify);
}

bool ConfigFile::stopSyncingExistingFoldersOverLimit() const
{
    return getValue(QLatin1String(stopSyncingExistingFoldersOverLimitC), QString(), false).toBool();
}

void ConfigFile::setStopSyncingExistingFoldersOverLimit(bool stop)
{
    setValue(QLatin1String(stopSyncingExistingFoldersOverLimitC), stop);
}

bool ConfigFile::confirmExternalStorage() const
{
    return getValue(QLatin1String(confirmExternalStorageC), QString(), true).toBool();
}

void ConfigFile::setConfirmExternalStorage(bool confirm)
{
    setValue(QLatin1String(confirmExternalStorageC), confirm);
}

bool ConfigFile::moveToTrash() const
{
    return getValue(QLatin1String(moveToTrashC), QString(), false).toBool();
}

void ConfigFile::setMoveToTrash(bool enabled)
{
    setValue(QLatin1String(moveToTrashC), enabled);
}

bool ConfigFile::promptDeleteFiles() const
{
    // Asks by default, but only while the key is missing: beginVersionMigration() stores false,
    // which holds until a setter changes it.
    return getValue(QLatin1String(promptDeleteC), QString(), true).toBool();
}

void ConfigFile::setPromptDeleteFiles(bool prompt)
{
    setValue(QLatin1String(promptDeleteC), prompt);
}

// ---- User interface --------------------------------------------------------------------------------

bool ConfigFile::launchOnSystemStartup() const
{
    // The default lives in this call and is not written to the file, so changing it here also
    // changes the behaviour of installations that never set the option.
    return getValue(QLatin1String(launchOnSystemStartupC), QString(), true).toBool();
}

void ConfigFile::setLaunchOnSystemStartup(bool enabled)
{
    setValue(QLatin1String(launchOnSystemStartupC), enabled);
}

bool ConfigFile::monoIcons() const
{
    return getValue(QLatin1String(monoIconsC), QString(), false).toBool();
}

void ConfigFile::setMonoIcons(bool useMonoIcons)
{
    setValue(QLatin1String(monoIconsC), useMonoIcons);
}

bool ConfigFile::optionalServerNotifications() const
{
    return getValue(QLatin1String(optionalServerNotificationsC), QString(), true).toBool();
}

void ConfigFile::setOptionalServerNotifications(bool show)
{
    setValue(QLatin1String(optionalServerNotificationsC), show);
}

bool ConfigFile::showCallNotifications() const
{
    return getValue(QLatin1String(showCallNotificationsC), QString(), true).toBool();
}

void ConfigFile::setShowCallNotifications(bool show)
{
    setValue(QLatin1String(showCallNotificationsC), show);
}

bool ConfigFile::showChatNotifications() const
{
    return getValue(QLatin1String(showChatNotificationsC), QString(), true).toBool();
}

void ConfigFile::setShowChatNotifications(bool show)
{
    setValue(QLatin1String(showChatNotificationsC), show);
}

bool ConfigFile::showQuotaWarningNotifications() const
{
    return getValue(QLatin1String(showQuotaWarningNotificationsC), QString(), true).toBool();
}

void ConfigFile::setShowQuotaWarningNotifications(bool show)
{
    setValue(QLatin1String(showQuotaWarningNotificationsC), show);
}

bool ConfigFile::showInExplorerNavigationPane() const
{
    return getValue(QLatin1String(showInExplorerNavigationPaneC), QString(), true).toBool();
}

void ConfigFile::setShowInExplorerNavigationPane(bool show)
{
    setValue(QLatin1String(showInExplorerNavigationPaneC), show);
}

bool ConfigFile::showMainDialogAsNormalWindow() const
{
    return getValue(QLatin1String(showMainDialogAsNormalWindowC), QString(), false).toBool();
}

bool ConfigFile::showExperimentalOptions() const
{
    return getValue(QLatin1String(showExperimentalOptionsC), QString(), false).toBool();
}

bool ConfigFile::forceLoginV2() const
{
    return getValue(QLatin1String(forceLoginV2C), QString(), false).toBool();
}

bool ConfigFile::serverHasValidSubscription() const
{
    return getValue(QLatin1String(serverHasValidSubscriptionC), QString(), false).toBool();
}

void ConfigFile::setServerHasValidSubscription(bool valid)
{
    setValue(QLatin1String(serverHasValidSubscriptionC), valid);
}

QString ConfigFile::currentUpdateChannel() const
{
    // "stable" applies only to a missing key; a stored channel is returned unchecked, even an
    // empty one.
    return getValue(QLatin1String(updateChannelC), QString(), QStringLiteral("stable")).toString();
}

void ConfigFile::setUpdateChannel(const QString &channel)
{
    setValue(QLatin1String(updateChannelC), channel);
}

// Looks at the connection's own entry, then at the top-level one, then assumes true. A value set
// without a connection therefore applies to those that have none of their own.
bool ConfigFile::autoUpdateCheck(const QString &connection) const
{
    return getValue(QLatin1String(autoUpdateCheckC), connection, true).toBool();
}

void ConfigFile::setAutoUpdateCheck(bool autoCheck, const QString &connection)
{
    setValue(QLatin1String(autoUpdateCheckC), autoCheck, connection);
}

void ConfigFile::setGeometry(const QString &windowName, const QByteArray &geometry)
{
    // Without a name the geometry would land at top level, as an entry that belongs to no window.
    if (windowName.isEmpty())
        return;
    setValue(QLatin1String(geometryC), geometry, windowName);
}

QByteArray ConfigFile::geometry(const QString &windowName) const
{
    if (windowName.isEmpty())
        return {};
    // Reads the window's group directly, past ValueCache and without getValue()'s fallback to the
    // top level. A window with nothing stored gives an empty array.
    const auto settings = openSettings(configFile());
    return settings->value(keyInGroup(windowName, QLatin1String(geometryC))).toByteArray();
}

} // namespace Kiv
