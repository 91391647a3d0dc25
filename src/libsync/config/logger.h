#pragma once

#include "vandrasynclib.h"

#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QMessageLogContext;
class QTextStream;

namespace Kiv {

/// The process's log: a Qt message handler that writes every log line to the log file (or, when there is
/// none, passes it on to the handler installed before: of the sync library's categories warnings and worse
/// only, unless debug logging is on), and the GUI-message channel.
///
/// In a log folder (setLogDir) the current log is "corvane.log"; enterNextLogFile renames a non-empty
/// current log to "corvane_<yyyyMMdd_HHmmss>.log" and starts a new one, and deletes rotated logs whose last
/// change is older than the expiry (setLogExpire, hours; 0 keeps them). "permanent_delete.log" (log type
/// DeleteLog) records files removed without going to the trash; it is appended to and never rotated.
/// A log that reaches the size limit (setMaxLogFileSize) is rotated as it is written: in a log folder as
/// at enterNextLogFile, a file named by setLogFile to "<name>.1" (one earlier part is kept).
class VANDRASYNC_EXPORT Logger : public QObject {
    Q_OBJECT

public:
    enum LogType { Log = 0, DeleteLog = 1 };
    Q_ENUM(LogType)

    static Logger *instance();
    ~Logger() override;

    /// Replaces every secret of a command line by a mask: the value after "--apppassword" and any entry
    /// that begins with "cv://open" (it carries an edit-locally token).
    static QStringList maskedArguments(const QStringList &arguments);
    static QString secretMask();
    /// Logs "Arguments:" with the masked command line.
    void logArguments(const QStringList &arguments);

    /// A message for the user, shown as a tray message.
    void postGuiLog(const QString &title, const QString &message);
    /// A message for the user, shown as a message box.
    void postGuiMessage(const QString &title, const QString &message);

    /// Writes to exactly this file (appending); empty stops. Takes precedence over the log folder.
    void setLogFile(const QString &name);
    QString logFile() const;
    /// Log folder; empty: no folder. Takes effect at the next enterNextLogFile.
    void setLogDir(const QString &dir);
    QString logDir() const;
    void setLogExpire(int expireHours);
    static constexpr qint64 defaultMaxLogFileSize = 64 * 1024 * 1024;
    /// The size at which the current log is rotated; 0 or less: no limit.
    void setMaxLogFileSize(qint64 bytes);
    void setLogFlush(bool flush);
    bool logDebug() const;
    /// Turns debug output of every "corvane.*" category on or off.
    void setLogDebug(bool debug);
    /// Without a log file and without debug logging, the sync library's info and debug messages (several
    /// per file synced) are not even made: of those the standard error stream gets warnings and worse only.
    bool isLoggingToFile() const;

    /// Private folder below the temporary folder used when automatic logging is on.
    QString temporaryFolderLogDirPath() const;
    void setupTemporaryFolderLogDir();
    void disableTemporaryFolderLogDir();
    /// Starts a new file `baseName` in the log folder (see the class comment). Nothing without a log folder.
    void enterNextLogFile(const QString &baseName, LogType type);
    /// Appends one line to "permanent_delete.log" when that log is open.
    void logPermanentDeletion(const QString &path);

    /// Writes one formatted message; what the message handler calls.
    void doLog(QtMsgType type, const QMessageLogContext &context, const QString &message);

signals:
    void guiLog(const QString &title, const QString &message);
    void guiMessage(const QString &title, const QString &message);

private:
    Logger();
    void closeLogFile();
    bool openLogFile(const QString &path);
    void expireRotatedLogs(const QString &baseName) const;
    /// Moves the full current log aside and opens a new one; called with _mutex held.
    void rotateFullLogFile();
    /// Enables or disables info and debug messages of every category after the file or debug changed.
    void updateCategoryFilter();

    mutable QMutex _mutex;
    std::unique_ptr<QFile> _file;
    std::unique_ptr<QFile> _deleteLogFile;
    QString _logFile;
    QString _logDirectory;
    /// The folder log's base name ("corvane.log") while one is open; empty for a file from setLogFile.
    QString _logBaseName;
    qint64 _maxLogFileSize = defaultMaxLogFileSize;
    int _logExpire = 0;
    bool _doFileFlush = false;
    bool _logDebug = false;
    bool _temporaryFolderLogDir = false;
    QString _filterRules;
};

} // namespace Kiv
