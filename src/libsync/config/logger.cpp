/*
 * Routes Qt's log messages into a log file that is rotated and expired, or to the previously
 * installed message handler while no file is open. Constructing the singleton installs a message
 * handler, which leads to doLog, and a category filter, which decides what gets that far. Messages
 * can come from several threads, so _mutex guards the two file objects, the flush switch and the
 * size limit, and the quiet flag is atomic. Logging into a directory needs setLogDir before
 * enterNextLogFile, and an expiry set by then if old files are to go.
 */
#include "config/logger.h"

#include "config/logcategories.h"
#include "config/theme.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMutexLocker>

#include <atomic>
#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace Kiv {

namespace {

QtMessageHandler previousHandler = nullptr;
// Still null during the filter's first pass: installFilter runs categoryFilter over the existing
// categories before it returns the value stored here.
QLoggingCategory::CategoryFilter previousFilter = nullptr;
// The sync library's info and debug messages are off: no log file is open and debug logging is off.
std::atomic<bool> onlyWarnings{false};

void categoryFilter(QLoggingCategory *category)
{
    // The earlier filter goes first, since it sets the switches from the rules in force. That also
    // turns info messages back on once onlyWarnings is false.
    if (previousFilter)
        previousFilter(category);
    // The sync library's own lines, several per file synced; what the program tells its user stays.
    if (onlyWarnings.load() && qstrncmp(category->categoryName(), "corvane.sync.", 13) == 0) {
        // The 13 characters compared include the last dot, so "corvane.sync.theme" is silenced
        // here and "corvane.gui" would not be. Warnings and worse are left alone.
        category->setEnabled(QtDebugMsg, false);
        category->setEnabled(QtInfoMsg, false);
    }
}

void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    Logger::instance()->doLog(type, context, message);
}

const char *levelName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "debug";
    case QtInfoMsg:
        return "info";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "critical";
    case QtFatalMsg:
        return "fatal";
    }
    return "?";
}

// Finds a free name in `dir`: "sync.log" becomes "sync_<time>.log", or "sync_<time>_1.log" when
// that exists. expireRotatedLogs looks for files by this form, so the two have to change together.
QString rotatedName(const QDir &dir, const QString &baseName, const QDateTime &when)
{
    const QFileInfo base(baseName);
    const QString stem = base.completeBaseName() + QLatin1Char('_') + when.toString(QStringLiteral("yyyyMMdd_HHmmss"));
    const QString suffix = base.suffix().isEmpty() ? QString() : QLatin1Char('.') + base.suffix();
    QString name = stem + suffix;
    for (int n = 1; dir.exists(name); ++n)
        name = stem + QLatin1Char('_') + QString::number(n) + suffix;
    return name;
}

} // namespace

Logger *Logger::instance()
{
    // Held by pointer and not deleted, so messages sent while static objects are destroyed at exit
    // still find a logger.
    static Logger *logger = new Logger;
    return logger;
}

// Nothing in here may log once the handler is installed: the message would call instance() while
// its static is still being initialised.
Logger::Logger()
{
    previousHandler = qInstallMessageHandler(messageHandler);
    // Set before the filter is installed, so that its first pass already silences the library.
    onlyWarnings = true;
    previousFilter = QLoggingCategory::installFilter(categoryFilter);
}

Logger::~Logger()
{
    QLoggingCategory::installFilter(previousFilter);
    qInstallMessageHandler(previousHandler);
}

// Setting the same rules again makes Qt run categoryFilter over every category, which is done only
// when the quiet state flips, as when a first log file opens. It takes _mutex through
// isLoggingToFile, so callers release theirs first.
void Logger::updateCategoryFilter()
{
    const bool quiet = !isLoggingToFile() && !_logDebug;
    if (onlyWarnings.exchange(quiet) != quiet)
        QLoggingCategory::setFilterRules(_filterRules);
}

QString Logger::secretMask()
{
    return QStringLiteral("********");
}

QStringList Logger::maskedArguments(const QStringList &arguments)
{
    QStringList result;
    result.reserve(arguments.size());
    // Carries the mask over to the following argument: "--apppassword", "x", "--foo" becomes
    // "--apppassword", "********", "--foo". The value is masked whatever it looks like.
    bool maskNext = false;
    for (const auto &argument : arguments) {
        if (maskNext) {
            result.append(secretMask());
            maskNext = false;
            continue;
        }
        if (argument.startsWith(QLatin1String("cv://open"), Qt::CaseInsensitive)) {
            result.append(secretMask());
            continue;
        }
        // "--apppassword=secret" is no option the program knows, but it must not leak either.
        if (argument.startsWith(QLatin1String("--apppassword="))) {
            result.append(QStringLiteral("--apppassword=") + secretMask());
            continue;
        }
        if (argument == QLatin1String("--apppassword"))
            maskNext = true;
        result.append(argument);
    }
    return result;
}

void Logger::logArguments(const QStringList &arguments)
{
    qCInfo(lcLogger).noquote() << "Arguments:" << maskedArguments(arguments).join(QLatin1Char(' '));
}

void Logger::postGuiLog(const QString &title, const QString &message)
{
    emit guiLog(title, message);
}

void Logger::postGuiMessage(const QString &title, const QString &message)
{
    emit guiMessage(title, message);
}

namespace {
QString formattedLine(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss:zzz")) + QStringLiteral(" [ ")
        + QLatin1String(levelName(type)) + QLatin1Char(' ')
        + QLatin1String(context.category ? context.category : "default") + QStringLiteral(" ]:\t") + message
        + QLatin1Char('\n');
}
} // namespace

// Writes to the file under the lock and returns; otherwise it leaves the locked block first, so
// the previous handler never runs with _mutex held.
void Logger::doLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        QMutexLocker locker(&_mutex);
        if (_file && _file->isOpen()) {
            _file->write(formattedLine(type, context, message).toUtf8());
            if (_doFileFlush || type >= QtWarningMsg)
                _file->flush();
            // Qt aborts the program after a fatal message, so closing now gets the buffered lines
            // out.
            if (type == QtFatalMsg)
                _file->close();
            else if (_maxLogFileSize > 0 && _file->pos() >= _maxLogFileSize)
                rotateFullLogFile();
            return;
        }
    }
    // The previous handler formats the line itself: the file's form is made only for the file.
    if (previousHandler)
        previousHandler(type, context, message);
    else
        std::fputs(formattedLine(type, context, message).toLocal8Bit().constData(), stderr);
}

// Called by doLog with _mutex held, so it must not log: the message would re-enter doLog while
// _file is being replaced. An empty _logBaseName means a file chosen with setLogFile, which keeps
// a single ".1" predecessor; a directory log gets a timed name and expiry.
void Logger::rotateFullLogFile()
{
    const QString path = _file->fileName();
    _file->close();
    if (_logBaseName.isEmpty()) {
        const QString previous = path + QStringLiteral(".1");
        // QFile::rename does not overwrite, so the older ".1" has to go first.
        QFile::remove(previous);
        QFile::rename(path, previous);
    } else {
        const QDir dir(_logDirectory);
        QFile::rename(path, dir.filePath(rotatedName(dir, _logBaseName, QDateTime::currentDateTime())));
        expireRotatedLogs(_logBaseName);
    }
    // Where the move failed, starting over in the same file still keeps the size bound.
    auto file = std::make_unique<QFile>(path);
    if (file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // If reopening failed, this is a closed file, and doLog passes later lines to the previous
    // handler.
    _file = std::move(file);
}

bool Logger::openLogFile(const QString &path)
{
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        std::fprintf(stderr, "Cannot open log file %s: %s\n", qPrintable(path), qPrintable(file->errorString()));
        return false;
    }
    // Logs may name files and servers: readable by the user only.
    file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    {
        QMutexLocker locker(&_mutex);
        _file = std::move(file);
    }
    // Outside the block above, because the update locks _mutex itself.
    updateCategoryFilter();
    return true;
}

void Logger::closeLogFile()
{
    {
        QMutexLocker locker(&_mutex);
        if (_file) {
            _file->flush();
            _file->close();
            _file.reset();
        }
    }
    updateCategoryFilter();
}

void Logger::setLogFile(const QString &name)
{
    closeLogFile();
    // Without a base name, rotateFullLogFile uses the ".1" scheme for this file.
    _logBaseName.clear();
    _logFile = name;
    if (!name.isEmpty())
        openLogFile(name);
}

QString Logger::logFile() const
{
    return _logFile;
}

void Logger::setLogDir(const QString &dir)
{
    _logDirectory = dir;
}

QString Logger::logDir() const
{
    return _logDirectory;
}

void Logger::setLogExpire(int expireHours)
{
    _logExpire = expireHours;
}

void Logger::setMaxLogFileSize(qint64 bytes)
{
    // doLog reads the limit under the same lock; zero or less turns rotation by size off.
    QMutexLocker locker(&_mutex);
    _maxLogFileSize = bytes;
}

void Logger::setLogFlush(bool flush)
{
    QMutexLocker locker(&_mutex);
    _doFileFlush = flush;
}

bool Logger::logDebug() const
{
    return _logDebug;
}

void Logger::setLogDebug(bool debug)
{
    _logDebug = debug;
    _filterRules = debug ? QStringLiteral("corvane.*.debug=true") : QString();
    // Stored before the rules are set, because setFilterRules runs categoryFilter at once. The
    // rules are set even if this flag stays the same, since the debug rule itself may have
    // changed.
    onlyWarnings = !isLoggingToFile() && !_logDebug;
    QLoggingCategory::setFilterRules(_filterRules);
}

bool Logger::isLoggingToFile() const
{
    QMutexLocker locker(&_mutex);
    return _file && _file->isOpen();
}

QString Logger::temporaryFolderLogDirPath() const
{
    // Per user: the temporary folder is shared by everyone on the machine.
    return QDir::tempPath() + QLatin1Char('/') + Theme::instance()->appName() + QStringLiteral("-logdir-")
        + QString::number(::getuid());
}

// Prepares the folder and debug output only; a file opens with the next enterNextLogFile.
void Logger::setupTemporaryFolderLogDir()
{
    const QString path = temporaryFolderLogDirPath();
    // The result needs no check here: lstat fails below if there is no folder.
    QDir().mkpath(path);
    // Refuse a folder someone else made for us, or a link planted in its place.
    struct stat info { };
    // lstat describes a link itself instead of its target, so even a link to a folder of this user
    // is refused.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISDIR(info.st_mode)
        || info.st_uid != ::getuid()) {
        qCWarning(lcLogger) << "Not logging to" << path << ": not a folder of this user";
        return;
    }
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    setLogDir(path);
    setLogDebug(true);
    // Debug logs grow fast; keep a few hours of them.
    if (_logExpire <= 0)
        setLogExpire(4);
    _temporaryFolderLogDir = true;
}

void Logger::disableTemporaryFolderLogDir()
{
    // Leaves a log directory that was set in another way untouched.
    if (!_temporaryFolderLogDir)
        return;
    closeLogFile();
    {
        QMutexLocker locker(&_mutex);
        _deleteLogFile.reset();
    }
    setLogDir(QString());
    setLogDebug(false);
    _logFile.clear();
    _temporaryFolderLogDir = false;
}

void Logger::expireRotatedLogs(const QString &baseName) const
{
    if (_logExpire <= 0)
        return;
    const QDir dir(_logDirectory);
    const QFileInfo base(baseName);
    // For "sync.log" this is "sync_*.log", which the live file does not match.
    const QString pattern = base.completeBaseName() + QStringLiteral("_*")
        + (base.suffix().isEmpty() ? QString() : QLatin1Char('.') + base.suffix());
    // Widened before multiplying, as a large hour count times 3600 would overflow an int. With 24
    // hours, files last changed over 86400 seconds ago are removed.
    const QDateTime threshold = QDateTime::currentDateTime().addSecs(-qint64(_logExpire) * 60 * 60);
    const auto entries = dir.entryInfoList({pattern}, QDir::Files | QDir::NoDotAndDotDot);
    for (const auto &entry : entries) {
        if (entry.lastModified() < threshold) {
            QFile::remove(entry.absoluteFilePath());
        }
    }
}

void Logger::enterNextLogFile(const QString &baseName, LogType type)
{
    if (_logDirectory.isEmpty())
        return;
    QDir dir(_logDirectory);
    if (!dir.exists())
        dir.mkpath(QStringLiteral("."));
    const QString path = dir.filePath(baseName);

    // The deletion log is appended to across starts, with no rotation or expiry. If it cannot be
    // opened, the one in use stays.
    if (type == DeleteLog) {
        auto file = std::make_unique<QFile>(path);
        if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
            return;
        file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QMutexLocker locker(&_mutex);
        _deleteLogFile = std::move(file);
        return;
    }

    // Closed before the size check and the rename, so that buffered lines are counted and move
    // along with the old file.
    closeLogFile();
    const QFileInfo current(path);
    QString rotatedTo;
    // An empty file is reused, which avoids empty rotated copies. The old file is named after its
    // last change, not after the present time.
    if (current.exists() && current.size() > 0) {
        rotatedTo = rotatedName(dir, baseName, current.lastModified());
        if (!QFile::rename(path, dir.filePath(rotatedTo)))
            rotatedTo.clear();
    }
    expireRotatedLogs(baseName);
    // logFile() reports only names given to setLogFile, so it is empty for directory logs.
    _logFile.clear();
    if (openLogFile(path)) {
        QMutexLocker locker(&_mutex);
        _logBaseName = baseName;
    }
    // Logged after the new file is open and the lock released, so the note lands in the new file.
    // After a failed rename the name is empty and logging goes on at the end of the old file.
    if (!rotatedTo.isEmpty())
        qCInfo(lcLogger) << "Previous log file kept as" << rotatedTo;
}

void Logger::logPermanentDeletion(const QString &path)
{
    QMutexLocker locker(&_mutex);
    if (!_deleteLogFile || !_deleteLogFile->isOpen())
        return;
    const QString line = QDateTime::currentDateTime().toString(Qt::ISODate) + QLatin1Char('\t') + path
        + QLatin1Char('\n');
    _deleteLogFile->write(line.toUtf8());
    // Flushed per record, so an entry does not wait in the buffer if the program dies.
    _deleteLogFile->flush();
}

} // namespace Kiv
