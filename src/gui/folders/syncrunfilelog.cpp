/*
 * Appends a readable trace of sync runs to a log file. A run begins with start, which picks the
 * file, rotates it when it is too large and resets both timers; logItem and logLap add lines, and
 * finish closes the file. While no file is open, these three do nothing. The stream holds a raw
 * pointer to the file object, so it is detached before that object is replaced or closed.
 */
#include "folders/syncrunfilelog.h"

#include "filesystem.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>

namespace Kiv {

SyncRunLog::SyncRunLog() = default;

SyncRunLog::~SyncRunLog() = default;

// The columns are in the order in which logItem writes its fields; a change to one has to be made
// in the other.
QString SyncRunLog::headerLine()
{
    return QStringLiteral("# timestamp | duration | file | instruction | dir | modtime | etag | size | fileId | "
                          "status | errorString | http result code | other size | other modtime | X-Request-ID");
}

QString SyncRunLog::now()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
}

bool SyncRunLog::isOpen() const
{
    return _file && _file->isOpen();
}

QString SyncRunLog::fileName() const
{
    return _file ? _file->fileName() : QString();
}

// For "/data/work/Sync/" the names tried are "Sync", "work_Sync", "data_work_Sync",
// "_data_work_Sync", then "_data_work_Sync_1" and so on, each followed by "_sync.log". The search
// ends at a free name or at a file whose first line is this folder path.
void SyncRunLog::start(const QString &folderPath)
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // The whole path, not one level: on a fresh system the organisation folder is missing too.
    if (!QDir(dir).exists())
        QDir().mkpath(dir);

    const QStringList parts = folderPath.split(QLatin1Char('/'));
    const int n = parts.size();
    int nextPart = n - 3;
    // The trailing slash makes the last part empty, so the folder's own name is the one before it.
    QString name = n >= 2 ? parts.at(n - 2) : folderPath;
    QString filePath = dir + QLatin1Char('/') + name + QLatin1String("_sync.log");

    while (FileSystem::fileExists(filePath)) {
        QFile existing(filePath);
        QString firstLine;
        // A file that cannot be opened leaves firstLine empty and so counts as another folder's.
        if (existing.open(QIODevice::ReadOnly | QIODevice::Text)) {
            firstLine = QString::fromUtf8(existing.readLine());
            if (firstLine.endsWith(QLatin1Char('\n')))
                firstLine.chop(1);
        }
        if (firstLine == folderPath)
            break;
        if (nextPart >= 0) {
            name = parts.at(nextPart) + QLatin1Char('_') + name;
            --nextPart;
        } else {
            name += QLatin1String("_1");
        }
        filePath = dir + QLatin1Char('/') + name + QLatin1String("_sync.log");
    }

    bool isNew = !FileSystem::fileExists(filePath);
    // A file of exactly maxLogFileSize is still appended to. One older file is kept; it is removed
    // first because QFile::rename does not overwrite.
    if (!isNew && FileSystem::getSize(filePath) > maxLogFileSize) {
        const QString rotated = filePath + QLatin1String(".1");
        QFile::remove(rotated);
        QFile::rename(filePath, rotated);
        isNew = true;
    }

    // Assigning _file destroys the previous QFile, which the stream must no longer point to by
    // then.
    _out.setDevice(nullptr);
    _file = std::make_unique<QFile>(filePath);
    _file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
    _out.setDevice(_file.get());
    _out.setEncoding(QStringConverter::Utf8);

    // The path has to be the first line: the search above recognises the file by it at the next
    // start.
    if (isNew) {
        _out << folderPath << Qt::endl;
        _out << headerLine() << Qt::endl;
        FileSystem::setFileHidden(filePath, true);
    }

    _totalDuration.start();
    _lapDuration.start();
    _out << QLatin1String("#=#=#=# Syncrun started ") << now() << Qt::endl;
}

void SyncRunLog::logItem(const SyncFileItem &item)
{
    if (!isOpen())
        return;
    if (item._direction == SyncFileItem::None || item._instruction == InstructionIgnore)
        return;

    // Cuts a full date text down to its time of day, so one ending in "10:20:30 GMT" becomes
    // "10:20:30"; a text without such a part is written whole.
    QString ts = QString::fromLatin1(item._responseTimeStamp);
    if (ts.size() > 6) {
        static const QRegularExpression timeOfDay(QStringLiteral("(\\d\\d:\\d\\d:\\d\\d)"));
        const QRegularExpressionMatch match = timeOfDay.match(ts);
        if (match.hasMatch())
            ts = match.captured(0);
    }

    const QChar sep = QLatin1Char('|');
    _out << ts << sep;
    _out << sep; // duration: not measured per item
    if (item._instruction == InstructionRename)
        _out << item._file << QLatin1String(" -> ") << item._renameTarget << sep;
    else
        _out << item.destination() << sep;
    _out << static_cast<int>(item._instruction) << sep;
    _out << static_cast<int>(item._direction) << sep;
    _out << item._modtime << sep;
    _out << QString::fromUtf8(item._etag) << sep;
    _out << item._size << sep;
    _out << QString::fromUtf8(item._fileId) << sep;
    _out << static_cast<int>(item._status) << sep;
    _out << item._errorString << sep;
    _out << item._httpErrorCode << sep;
    _out << item._previousSize << sep;
    _out << item._previousModtime << sep;
    _out << QString::fromUtf8(item._requestId) << sep;
    // Qt::endl also flushes, so the line does not wait in the stream's buffer until the run ends.
    _out << Qt::endl;
}

// Restarts the lap timer but not the total: laps logged at 300 and 500 msec give "last step: 200
// msec, total: 500 msec" in the second line.
void SyncRunLog::logLap(const QString &name)
{
    if (!isOpen())
        return;
    const qint64 lap = _lapDuration.restart();
    _out << QLatin1String("#=#=#=#=# ") << name << QLatin1Char(' ') << now() << QLatin1String(" (last step: ") << lap
         << QLatin1String(" msec, total: ") << _totalDuration.elapsed() << QLatin1String(" msec)") << Qt::endl;
}

void SyncRunLog::finish()
{
    if (!isOpen())
        return;
    _out << QLatin1String("#=#=#=# Syncrun finished ") << now() << QLatin1String(" (last step: ")
         << _lapDuration.elapsed() << QLatin1String(" msec, total: ") << _totalDuration.elapsed()
         << QLatin1String(" msec)") << Qt::endl;
    // The QFile object is kept, so fileName still answers after the run while isOpen turns false.
    _out.setDevice(nullptr);
    _file->close();
}

} // namespace Kiv
