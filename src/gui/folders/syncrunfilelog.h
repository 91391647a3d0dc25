#pragma once

#include "engine/syncfileitem.h"

#include <QElapsedTimer>
#include <QString>
#include <QTextStream>

#include <memory>

class QFile;

namespace Kiv {

/// A plain-text record of one sync folder's runs, for support: one hidden file per folder in the
/// application data folder, named after the folder's last path components + "_sync.log". Its first
/// line is the folder path (so a clash of names is resolved by reading it), the second the header of
/// the item lines; runs are appended. A file above maxLogFileSize when a run starts is moved to
/// "<name>.1". Write failures are not reported: the log is a best-effort aid.
class SyncRunLog {
public:
    static constexpr qint64 maxLogFileSize = 10485760;

    SyncRunLog();
    ~SyncRunLog();
    SyncRunLog(const SyncRunLog &) = delete;
    SyncRunLog &operator=(const SyncRunLog &) = delete;

    /// folderPath must contain "/"; folders pass their canonical local path, which ends in "/".
    void start(const QString &folderPath);
    void logItem(const SyncFileItem &item);
    void logLap(const QString &name);
    void finish();

    /// The file of the current or last run; empty before the first start.
    QString fileName() const;

    static QString headerLine();

private:
    static QString now();
    bool isOpen() const;

    std::unique_ptr<QFile> _file;
    QTextStream _out;
    QElapsedTimer _totalDuration;
    QElapsedTimer _lapDuration;
};

} // namespace Kiv
