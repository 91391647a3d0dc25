#pragma once

// Helpers shared by the benchmarks: repeated figures, options from the command line or the environment,
// logging switched off around a timed region, and a process run timed from start to end.

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <vector>

namespace Kiv::Bench {

/// Figures of repeated runs of one thing.
class Series {
public:
    void add(double value) { _values.push_back(value); }
    bool isEmpty() const { return _values.empty(); }
    int count() const { return static_cast<int>(_values.size()); }
    double min() const { return _values.empty() ? 0 : *std::min_element(_values.begin(), _values.end()); }
    double max() const { return _values.empty() ? 0 : *std::max_element(_values.begin(), _values.end()); }
    double median() const
    {
        if (_values.empty())
            return 0;
        std::vector<double> sorted = _values;
        std::sort(sorted.begin(), sorted.end());
        const size_t half = sorted.size() / 2;
        return sorted.size() % 2 ? sorted[half] : (sorted[half - 1] + sorted[half]) / 2;
    }
    /// Every value in the order of the runs, as "a b c" with the given precision.
    QByteArray runs(int decimals = 3) const
    {
        QByteArray text;
        for (const double value : _values) {
            if (!text.isEmpty())
                text += ' ';
            text += QByteArray::number(value, 'f', decimals);
        }
        return text;
    }
    double percentile(double p) const
    {
        if (_values.empty())
            return 0;
        std::vector<double> sorted = _values;
        std::sort(sorted.begin(), sorted.end());
        const auto index = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
        return sorted[std::min(index, sorted.size() - 1)];
    }

private:
    std::vector<double> _values;
};

/// "--name value" from the arguments, else the environment variable, else the fallback.
inline qint64 option(const QStringList &arguments, const QString &name, const char *environment, qint64 fallback)
{
    const qsizetype at = arguments.indexOf(name);
    if (at >= 0 && at + 1 < arguments.size())
        return arguments.at(at + 1).toLongLong();
    if (qEnvironmentVariableIsSet(environment))
        return qEnvironmentVariableIntValue(environment);
    return fallback;
}

/// The first argument that is neither an option nor an option's value.
inline QString positional(const QStringList &arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments.at(i).startsWith(QLatin1String("--")))
            ++i;
        else
            return arguments.at(i);
    }
    return {};
}

/// Every logging category off while it lives, so no message is formatted inside a timed region.
class LoggingOff {
public:
    LoggingOff() { QLoggingCategory::setFilterRules(QStringLiteral("*=false")); }
    ~LoggingOff() { QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false")); }
    LoggingOff(const LoggingOff &) = delete;
    LoggingOff &operator=(const LoggingOff &) = delete;
};

/// The system's load average, printed with the figures: on a shared machine it explains their spread.
inline void printLoad(const char *when)
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (file.open(QIODevice::ReadOnly))
        std::printf("load average %s: %s\n", when, file.readLine().trimmed().constData());
}

/// Processor time (user and system) used so far by this process (who = RUSAGE_SELF) or by its ended
/// children (RUSAGE_CHILDREN). Unlike elapsed time it hardly depends on what else the machine runs.
inline double cpuSeconds(int who = RUSAGE_SELF)
{
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/// A proportional set size of a running process in MB from /proc/<pid>/smaps_rollup: "Pss" whole,
/// "Pss_Anon" for its heap and stacks, "Pss_File" for its mapped files; 0 when it cannot be read.
inline double pssMb(qint64 pid, const QByteArray &field = QByteArrayLiteral("Pss"))
{
    QFile file(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray prefix = field + ':';
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

struct ProcessRun {
    double seconds = 0;
    bool ok = false;
    QByteArray errors;
    /// Processor time of the program.
    double cpu = 0;
};

/// Runs a program to its end; the time covers its start and its exit.
inline ProcessRun runTimed(const QString &program, const QStringList &arguments, int timeoutMs = 3600 * 1000)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    process.waitForFinished(timeoutMs);
    ProcessRun run;
    run.seconds = timer.nsecsElapsed() / 1e9;
    run.cpu = cpuSeconds(RUSAGE_CHILDREN) - cpuBefore;
    run.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    run.errors = process.readAllStandardError();
    if (!run.ok)
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), run.errors.left(2000).constData());
    return run;
}

/// Prepares a process to start the program as in a user's session: idle reports on (with window, the
/// first idle once a window is shown), offscreen unless a platform is set, no desktop session; its error
/// output is read, its standard output dropped.
inline void prepareProgram(QProcess &process, bool window)
{
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VANDRA_REPORT_IDLE"), window ? QStringLiteral("window") : QStringLiteral("1"));
    if (!environment.contains(QStringLiteral("QT_QPA_PLATFORM")))
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    environment.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
    environment.remove(QStringLiteral("DESKTOP_SESSION"));
    process.setProcessEnvironment(environment);
    process.setReadChannel(QProcess::StandardError);
    process.setStandardOutputFile(QProcess::nullDevice());
}

} // namespace Kiv::Bench
