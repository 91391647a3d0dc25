/*
 * Joins and compares paths and URLs, formats sizes, times and errors for display, makes and
 * recognises conflict file names, and maintains the desktop entries that start the program or open
 * its links. Conflict names are made by insertTag() and undone by removeTag(), both going by the
 * same tag constants. Desktop entries are built from escaped values and written whole by
 * writeTextFile(), while mimeapps.list belongs to the user and is edited line by line by
 * updateMimeApps(). Registering the link handler first looks for another one and withdraws the
 * program's own entry if it finds any.
 */
#include "utility.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryFile>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <pwd.h>
#include <unistd.h>

// Info is the lowest level shown by default, so the debug messages below appear only when the
// category is turned up.
Q_LOGGING_CATEGORY(lcUtility, "corvane.tarrow.utility", QtInfoMsg)

namespace Kiv {
namespace Utility {

namespace {

// With n >= 0 the count picks the plural form and replaces %n: "%n day(s)" with 3 gives "3 day(s)"
// when no translation is loaded. -1 means no count.
QString tr(const char *text, int n = -1)
{
    return QCoreApplication::translate("Utility", text, nullptr, n);
}

// The tags are stored in file names on disk: changing one leaves existing conflict files
// unrecognised. Each ends inside an open parenthesis, and removeTag() looks for the closing one.
const QLatin1String conflictTag(" (conflicted copy ");
const QLatin1String caseClashTag(" (case clash from server ");
const QLatin1String editLocallyMimeType("x-scheme-handler/cv");

// Without a slash lastIndexOf() gives -1, so the name starts at 0.
int fileNameStart(const QString &path)
{
    return path.lastIndexOf(QLatin1Char('/')) + 1;
}

/// Puts `tag` before the extension of the file name part of `path`.
QString insertTag(const QString &path, const QString &tag)
{
    const int nameStart = fileNameStart(path);
    // The search skips the first character of the name, so the dot of a hidden file is not taken
    // for an extension: ".bashrc" gets the tag at its end. The first later dot counts, so
    // "a.tar.gz" becomes "a", the tag, then ".tar.gz".
    const int dot = path.indexOf(QLatin1Char('.'), nameStart + 1);
    if (dot < 0)
        return path + tag;
    return path.left(dot) + tag + path.mid(dot);
}

// Cuts from the tag to the first ")" after it and keeps the folder part and the extension. An
// empty result means that the tag or its closing parenthesis is missing.
QString removeTag(const QString &path, const QString &tag)
{
    const int nameStart = fileNameStart(path);
    const int begin = path.indexOf(tag, nameStart);
    if (begin < 0)
        return QString();
    const int end = path.indexOf(QLatin1Char(')'), begin + tag.size());
    if (end < 0)
        return QString();
    return path.left(begin) + path.mid(end + 1);
}

// The name becomes part of desktop file names and of the user agent, so it must not be empty.
QString applicationName()
{
    const QString name = QCoreApplication::applicationName();
    return name.isEmpty() ? QStringLiteral("vandra") : name;
}

// On Linux this is $XDG_CONFIG_HOME, or ~/.config when that is unset.
QString configHome()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
}

// On Linux this is $XDG_DATA_HOME, or ~/.local/share when that is unset.
QString dataHome()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

// Both the check and the writing of the autostart entry take the path from here, so they cannot
// drift apart.
QString autostartFile(const QString &appName)
{
    return configHome() + QStringLiteral("/autostart/") + appName + QStringLiteral(".desktop");
}

/// The icon of a desktop entry: the program's own beside its prefix (installed or built), else the
/// theme name.
QString desktopIcon(const QString &appName)
{
    // A program in /usr/bin finds its icon below /usr/share/icons; cleanPath() resolves the "..".
    const QString file = QDir::cleanPath(QCoreApplication::applicationDirPath()
        + QStringLiteral("/../share/icons/hicolor/scalable/apps/") + appName + QStringLiteral(".svg"));
    return QFileInfo::exists(file) ? file : appName;
}

// otherUriHandlerForLocalEditing() tells the program's run-time entry from others by this file
// name alone.
QString editLocallyDesktopName()
{
    return applicationName() + QStringLiteral("-editlocally.desktop");
}

/// One line of a desktop entry value: no line breaks, backslashes escaped.
QString desktopValue(QString text)
{
    text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    // A line break would end the value and let the rest of the text be read as another key.
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return text;
}

/// An argument of the Exec key, quoted when it holds characters the key reserves.
QString execArgument(const QString &argument)
{
    static const QRegularExpression reserved(QStringLiteral("[\\s\"'\\\\><~|&;$*?#()`%=]"));
    if (!argument.contains(reserved))
        return argument;
    QString quoted = argument;
    // The backslash has to come first, or the backslashes added for the other characters would be
    // doubled. a"b becomes a\"b.
    for (const char c : {'\\', '"', '`', '$'})
        quoted.replace(QLatin1Char(c), QStringLiteral("\\") + QLatin1Char(c));
    // In Exec a single "%" starts a field code such as %u; "%%" stands for the character itself.
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

bool writeTextFile(const QString &path, const QString &contents)
{
    // mkpath() also succeeds when the folder is already there.
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        qCWarning(lcUtility) << "Cannot create the folder of" << path;
        return false;
    }
    // QSaveFile writes to a temporary file and puts it in place on commit(), so a failure on the
    // way leaves the earlier contents of path as they were.
    QSaveFile file(path);
    const QByteArray bytes = contents.toUtf8();
    // Unbuffered: a buffered QSaveFile of Qt 6.4 commits a truncated file when the final flush
    // fails (disk full, size limit); writing straight through makes write() report it.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || file.write(bytes) != bytes.size()
        || !file.commit()) {
        qCWarning(lcUtility) << "Cannot write" << path << ":" << file.errorString();
        return false;
    }
    return true;
}

// A file that is already gone counts as success, so disabling or unregistering twice does no harm.
bool removeFileIfExists(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        return true;
    if (!file.remove()) {
        qCWarning(lcUtility) << "Cannot remove" << path << ":" << file.errorString();
        return false;
    }
    return true;
}

/// "$XDG_DATA_HOME/applications" and the "applications" folder of each $XDG_DATA_DIRS entry.
QStringList applicationFolders()
{
    QString dirs = qEnvironmentVariable("XDG_DATA_DIRS");
    // An unset variable and an empty one both get the default folders.
    if (dirs.isEmpty())
        dirs = QStringLiteral("/usr/local/share:/usr/share");
    QStringList folders{dataHome() + QStringLiteral("/applications")};
    const auto list = dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString &dir : list)
        folders.append(dir + QStringLiteral("/applications"));
    return folders;
}

/// The value of `key` in `group` of an ini-style file such as a desktop entry or mimeapps.list.
QString iniValue(const QString &path, const QString &group, const QString &key)
{
    // A file that cannot be opened gives the same empty result as a missing key.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QString header = QLatin1Char('[') + group + QLatin1Char(']');
    bool inGroup = false;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(QLatin1Char('['))) {
            // The whole header has to match, and any other header ends the group, so equal keys
            // elsewhere in the file are passed over.
            inGroup = trimmed == header;
            continue;
        }
        // Lines without "=" or with nothing before it are skipped. The key is compared whole, so
        // "Name[de]" does not answer for "Name". The first match wins.
        const int eq = trimmed.indexOf(QLatin1Char('='));
        if (inGroup && eq > 0 && trimmed.left(eq).trimmed() == key)
            return trimmed.mid(eq + 1).trimmed();
    }
    return QString();
}

/// Whether a desktop entry other than the run-time one of this program handles the edit-locally
/// scheme: an installed entry (ours or another program's), or the user's default in mimeapps.list.
bool otherUriHandlerForLocalEditing(const QString &mimeType)
{
    const QString own = editLocallyDesktopName();
    const QStringList folders = applicationFolders();
    const auto entryExists = [&folders](const QString &name) {
        return std::any_of(folders.cbegin(), folders.cend(),
            [&name](const QString &folder) { return QFileInfo::exists(folder + QLatin1Char('/') + name); });
    };
    const QStringList defaults = iniValue(configHome() + QStringLiteral("/mimeapps.list"),
        QStringLiteral("Default Applications"), mimeType)
                                     .split(QLatin1Char(';'), Qt::SkipEmptyParts);
    // A default whose desktop entry no longer exists does not count, or a line left by a removed
    // program would block the registration for good.
    for (const QString &name : defaults) {
        if (name != own && entryExists(name))
            return true;
    }
    for (const QString &folder : folders) {
        QDirIterator it(folder, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // The program's own run-time entry is skipped in each folder; otherwise the program
            // would find itself and withdraw its registration on the next start.
            if (it.fileName() == own)
                continue;
            const QStringList types = iniValue(path, QStringLiteral("Desktop Entry"), QStringLiteral("MimeType"))
                                          .split(QLatin1Char(';'), Qt::SkipEmptyParts);
            // Compares whole list items, so a type that merely begins with mimeType is no match.
            if (types.contains(mimeType))
                return true;
        }
    }
    return false;
}

/// Sets (or with an empty `value` removes) `key` in `group` of an ini-style file, keeping every
/// other line as it was.
bool updateMimeApps(const QString &path, const QString &group, const QString &key, const QString &value,
    const QString &onlyIfValue = QString())
{
    QStringList lines;
    QFile file(path);
    if (file.exists()) {
        // Giving up here protects the file: going on without its lines would replace it with the
        // new key alone. A file that does not exist simply starts with no lines.
        if (!file.open(QIODevice::ReadOnly)) {
            qCWarning(lcUtility) << "Cannot read" << path << ":" << file.errorString();
            return false;
        }
        lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        file.close();
        // The final line break yields one empty last element. It is dropped because the join at
        // the end adds a line break again; otherwise the file would grow by a blank line with each
        // change.
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
    }
    const QString header = QLatin1Char('[') + group + QLatin1Char(']');
    int groupLine = -1;
    // Exclusive end of the group; it stays at the end of the file when no other header follows.
    int groupEnd = lines.size();
    for (int i = 0; i < lines.size(); ++i) {
        const QString trimmed = lines.at(i).trimmed();
        if (groupLine < 0 && trimmed == header) {
            groupLine = i;
        } else if (groupLine >= 0 && trimmed.startsWith(QLatin1Char('['))) {
            groupEnd = i;
            break;
        }
    }
    const QString newLine = key + QLatin1Char('=') + value;
    bool changed = false;
    if (groupLine >= 0) {
        bool found = false;
        for (int i = groupLine + 1; i < groupEnd; ++i) {
            const QString line = lines.at(i);
            const int eq = line.indexOf(QLatin1Char('='));
            if (eq < 0 || line.left(eq).trimmed() != key)
                continue;
            found = true;
            if (value.isEmpty()) {
                const QString current = line.mid(eq + 1).trimmed();
                // "name" and "name;" both count as the expected value. A list that names further
                // programs differs from both and stays whole.
                if (onlyIfValue.isEmpty() || current == onlyIfValue || current == onlyIfValue + QLatin1Char(';')) {
                    // Removing shifts the later lines, which is harmless as the loop ends right
                    // after.
                    lines.removeAt(i);
                    changed = true;
                }
            } else if (line != newLine) {
                lines[i] = newLine;
                changed = true;
            }
            // Only the first line with the key is looked at; a repeated one further down stays.
            break;
        }
        if (!found && !value.isEmpty()) {
            // The key goes after the group's last line with text, so blank lines before the next
            // header keep separating the groups. With the header at 0, a key at 1, a blank at 2
            // and the next header at 3, it is inserted at 2.
            int insertAt = groupEnd;
            while (insertAt > groupLine + 1 && lines.at(insertAt - 1).trimmed().isEmpty())
                --insertAt;
            lines.insert(insertAt, newLine);
            changed = true;
        }
    } else if (!value.isEmpty()) {
        // A blank line sets the new group apart from what comes before it.
        if (!lines.isEmpty() && !lines.last().trimmed().isEmpty())
            lines.append(QString());
        lines.append(header);
        lines.append(newLine);
        changed = true;
    }
    // Without a change nothing is written, so removing a key from a missing file does not create
    // that file.
    if (!changed)
        return true;
    return writeTextFile(path, lines.join(QLatin1Char('\n')) + QLatin1Char('\n'));
}

struct DurationUnit {
    quint64 msecs;
    const char *text;
};
// Ordered from largest to smallest: largestUnit() takes the first that fits, and
// durationToDescriptiveString2() takes the next entry as the smaller unit. The texts are only
// marked here and translated on use.
const DurationUnit durationUnits[] = {
    {86400000ULL, QT_TRANSLATE_N_NOOP("Utility", "%n day(s)")},
    {3600000ULL, QT_TRANSLATE_N_NOOP("Utility", "%n hour(s)")},
    {60000ULL, QT_TRANSLATE_N_NOOP("Utility", "%n minute(s)")},
    {1000ULL, QT_TRANSLATE_N_NOOP("Utility", "%n second(s)")},
};
constexpr int durationUnitCount = sizeof(durationUnits) / sizeof(durationUnits[0]);

int largestUnit(quint64 msecs)
{
    // Seconds are left out of the loop and serve as the fallback for anything under a minute, 0
    // included.
    for (int i = 0; i < durationUnitCount - 1; ++i) {
        if (msecs >= durationUnits[i].msecs)
            return i;
    }
    return durationUnitCount - 1;
}

} // namespace

// ---- Paths and text -----------------------------------------------------------------------------

QUrl concatUrlPath(const QUrl &url, const QString &path, const QUrlQuery &query)
{
    QString newPath = url.path();
    // Exactly one slash joins the two parts: "/dav" with "/a" and "/dav/" with "a" both give
    // "/dav/a". An empty path leaves the URL's path as it is.
    if (!path.isEmpty()) {
        if (!newPath.endsWith(QLatin1Char('/')))
            newPath += QLatin1Char('/');
        newPath += path.startsWith(QLatin1Char('/')) ? path.mid(1) : path;
    }
    QUrl result(url);
    // setPath() takes decoded text by default, so path is passed unencoded; a "%20" in it would
    // mean those three characters.
    result.setPath(newPath);
    // Replaces any query that url brought along, even when the new one is empty.
    result.setQuery(query);
    return result;
}

QString concatUrlPath(const QString &url, const QString &path)
{
    return concatUrlPath(QUrl(url), path).toString();
}

QString trailingSlashPath(const QString &path)
{
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

QString noTrailingSlashPath(const QString &path)
{
    // The length check keeps the root "/" from becoming empty. Only one slash is taken off.
    return path.size() > 1 && path.endsWith(QLatin1Char('/')) ? path.chopped(1) : path;
}

QString noLeadingSlashPath(const QString &path)
{
    return path.startsWith(QLatin1Char('/')) ? path.mid(1) : path;
}

// "/Docs/a.txt" with the root "/Docs" gives "a.txt". A path outside the root comes back unchanged,
// leading slash included.
QString fullRemotePathToRemoteSyncRootRelative(const QString &fullRemotePath, const QString &remoteSyncRoot)
{
    const QString full = noLeadingSlashPath(fullRemotePath);
    // The trailing slash keeps "Docs2/a" from matching the root "Docs". A root that is empty or
    // "/" ends up empty here, and then everything lies below it.
    const QString root = noLeadingSlashPath(trailingSlashPath(remoteSyncRoot));
    if (root.isEmpty())
        return full;
    if (full.startsWith(root))
        return full.mid(root.size());
    // The root itself, written without its trailing slash, maps to the empty path.
    if (trailingSlashPath(full) == root)
        return QString();
    return fullRemotePath;
}

QString escape(const QString &text)
{
    return text.toHtmlEscaped();
}

bool fileNamesEqual(const QString &first, const QString &second)
{
    // cleanPath() makes "a//b/" and "a/b" equal and resolves "..", going by the text alone without
    // looking at the disk.
    const QString a = QDir::cleanPath(first);
    const QString b = QDir::cleanPath(second);
    return a.compare(b, fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive) == 0;
}

void sortFilenames(QStringList &fileNames)
{
    // Runs of digits compare by value, the rest without case; QCollator's numeric mode is not
    // available under every locale back end, so this is done by hand.
    const auto naturalLess = [](const QString &a, const QString &b) {
        int i = 0;
        int j = 0;
        while (i < a.size() && j < b.size()) {
            if (a.at(i).isDigit() && b.at(j).isDigit()) {
                int iEnd = i;
                int jEnd = j;
                while (iEnd < a.size() && a.at(iEnd).isDigit())
                    ++iEnd;
                while (jEnd < b.size() && b.at(jEnd).isDigit())
                    ++jEnd;
                QStringView x = QStringView(a).mid(i, iEnd - i);
                QStringView y = QStringView(b).mid(j, jEnd - j);
                // Leading zeros do not count, but the last digit stays, so "000" compares as "0".
                while (x.size() > 1 && x.front() == QLatin1Char('0'))
                    x = x.mid(1);
                while (y.size() > 1 && y.front() == QLatin1Char('0'))
                    y = y.mid(1);
                // Without leading zeros the longer run is the larger number, so "file9" comes
                // before "file10". No conversion to an integer takes place, and runs of any length
                // work.
                if (x.size() != y.size())
                    return x.size() < y.size();
                const int order = x.compare(y);
                if (order != 0)
                    return order < 0;
                i = iEnd;
                j = jEnd;
                continue;
            }
            const QChar x = a.at(i).toCaseFolded();
            const QChar y = b.at(j).toCaseFolded();
            if (x != y)
                return x < y;
            ++i;
            ++j;
        }
        // At least one name is used up here; the one with less left over comes first, so "a"
        // precedes "a1".
        if ((a.size() - i) != (b.size() - j))
            return (a.size() - i) < (b.size() - j);
        // Names such as "a1" and "a01", or "B" and "b", tie up to here; the plain comparison gives
        // them a fixed order.
        return a < b;
    };
    std::stable_sort(fileNames.begin(), fileNames.end(), naturalLess);
}

bool isPathWindowsDrivePartitionRoot(const QString &path)
{
    // Matches "C:", "C:/" and "C:\", but not "C:/Users".
    static const QRegularExpression driveRoot(QStringLiteral("^[A-Za-z]:[\\\\/]?$"));
    return driveRoot.match(path).hasMatch();
}

// ---- Formatting ---------------------------------------------------------------------------------

QString octetsToString(qint64 octets)
{
    static const char *const units[] = {
        QT_TRANSLATE_NOOP("Utility", "%1 KB"),
        QT_TRANSLATE_NOOP("Utility", "%1 MB"),
        QT_TRANSLATE_NOOP("Utility", "%1 GB"),
        QT_TRANSLATE_NOOP("Utility", "%1 TB"),
    };
    // Negative numbers also end up here and are shown as bytes.
    if (octets < 1024)
        return tr("%1 B").arg(octets);
    double value = static_cast<double>(octets);
    // The first division moves this to 0, the KB entry. The loop stops at 3, so anything larger is
    // still given in TB. 1536 becomes 1.5 with unit 0, shown as "1.5 KB" where the locale uses a
    // point.
    int unit = -1;
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    int decimals = value < 10.0 ? 1 : 0;
    // 9.96 rounds to 10.0 with one decimal; show it as 10.
    if (decimals == 1 && std::round(value * 10.0) >= 100.0)
        decimals = 0;
    QString number = QLocale().toString(value, 'f', decimals);
    // Drops a decimal that would be zero: 2048 gives 2.0, where 20 equals 2 * 10, so it shows as
    // "2 KB".
    if (decimals == 1 && std::round(value * 10.0) == std::round(value) * 10.0)
        number = QLocale().toString(std::round(value), 'f', 0);
    return tr(units[unit]).arg(number);
}

QString compactFormatDouble(double value, int precision, const QString &unit)
{
    const QLocale locale;
    QString text = locale.toString(value, 'f', precision);
    // Zeros are stripped only behind a decimal point; without this check "100" would shrink to
    // "1". With precision 2, 2.5 goes from "2.50" to "2.5", and 3 from "3.00" to "3".
    if (precision > 0) {
        const QString decimalPoint = locale.decimalPoint();
        if (text.contains(decimalPoint)) {
            while (text.endsWith(QLatin1Char('0')))
                text.chop(1);
            if (text.endsWith(decimalPoint))
                text.chop(decimalPoint.size());
        }
    }
    return unit.isEmpty() ? text : text + QLatin1Char(' ') + unit;
}

QString durationToDescriptiveString1(quint64 msecs)
{
    const int unit = largestUnit(msecs);
    // Rounds to the nearest whole unit: 5400000 ms are 1.5 hours and give a count of 2.
    const auto count = static_cast<int>(std::llround(static_cast<double>(msecs) / durationUnits[unit].msecs));
    return tr(durationUnits[unit].text, count);
}

QString durationToDescriptiveString2(quint64 msecs)
{
    const int unit = largestUnit(msecs);
    // Seconds have no smaller unit, and unit + 1 would lie past the end of the table.
    if (unit == durationUnitCount - 1)
        return durationToDescriptiveString1(msecs);
    quint64 major = msecs / durationUnits[unit].msecs;
    const quint64 rest = msecs % durationUnits[unit].msecs;
    quint64 minor = static_cast<quint64>(std::llround(static_cast<double>(rest) / durationUnits[unit + 1].msecs));
    // Rounding can fill up a whole larger unit. 7180000 ms are 1 hour and 3580000 ms, which round
    // to 60 minutes; this turns them into 2 hours instead of "1 hour 60 minutes".
    if (minor * durationUnits[unit + 1].msecs >= durationUnits[unit].msecs) {
        ++major;
        minor = 0;
    }
    const QString first = tr(durationUnits[unit].text, static_cast<int>(major));
    if (minor == 0)
        return first;
    return first + QLatin1Char(' ') + tr(durationUnits[unit + 1].text, static_cast<int>(minor));
}

QString timeAgoInWords(const QDateTime &dateTime, const QDateTime &from)
{
    // An invalid from stands for the current time.
    const QDateTime now = from.isValid() ? from : QDateTime::currentDateTime();
    const qint64 secs = dateTime.secsTo(now);
    // Spelled out in full, with a plain count, so that lupdate finds them as plural texts.
    const int days = int(secs / 86400);
    const int hours = int(secs / 3600);
    const int minutes = int(secs / 60);
    // The divisions above cut off rather than round, so 47 hours count as 1 day and 90 minutes as
    // 1 hour.
    if (days >= 1)
        return QCoreApplication::translate("Utility", "%n day(s) ago", nullptr, days);
    if (hours >= 1)
        return QCoreApplication::translate("Utility", "%n hour(s) ago", nullptr, hours);
    if (minutes >= 1)
        return QCoreApplication::translate("Utility", "%n minute(s) ago", nullptr, minutes);
    if (secs >= 5)
        return tr("Less than a minute ago");
    // Slightly future times come from clocks that differ a little; they count as now.
    return tr("now");
}

QString formatFingerprint(const QByteArray &hexDigest, bool colonSeparated)
{
    const QString hex = QString::fromLatin1(hexDigest.trimmed()).toUpper();
    QStringList pairs;
    // "ab12cd" gives "AB:12:CD", or "AB 12 CD" without colons. With an odd number of digits the
    // last group has just one.
    for (int i = 0; i < hex.size(); i += 2)
        pairs.append(hex.mid(i, 2));
    return pairs.join(colonSeparated ? QLatin1Char(':') : QLatin1Char(' '));
}

QString formatWinError(long errorCode)
{
    // The code is taken as an errno value; its number follows the text so that it can still be
    // looked up when the text is localised.
    return QStringLiteral("%1 (%2)")
        .arg(QString::fromLocal8Bit(std::strerror(static_cast<int>(errorCode))))
        .arg(errorCode);
}

// ---- Conflict files -----------------------------------------------------------------------------

QString makeConflictFileName(const QString &fileName, const QDateTime &dateTime, const QString &user)
{
    QString tag = conflictTag;
    // The user name is optional. Recognition looks for the tag alone, so names with and without a
    // user are both found.
    if (!user.isEmpty())
        tag += user + QLatin1Char(' ');
    // The time is written without colons, which some file systems do not allow in names.
    tag += dateTime.toString(QStringLiteral("yyyy-MM-dd hhmmss")) + QLatin1Char(')');
    return insertTag(fileName, tag);
}

QString makeCaseClashConflictFileName(const QString &fileName, const QDateTime &dateTime)
{
    return insertTag(fileName,
        caseClashTag + dateTime.toString(QStringLiteral("yyyy-MM-dd hhmmss")) + QLatin1Char(')'));
}

bool isConflictFile(const QString &path)
{
    // Only the file name counts: a tagged folder does not turn the files inside it into conflict
    // files.
    const QString name = path.mid(fileNameStart(path));
    return name.contains(conflictTag) || name.contains(caseClashTag);
}

bool isCaseClashConflictFile(const QString &path)
{
    return path.mid(fileNameStart(path)).contains(caseClashTag);
}

QByteArray conflictFileBaseNameFromPattern(const QByteArray &conflictPath)
{
    const QString path = QString::fromUtf8(conflictPath);
    QString base = removeTag(path, conflictTag);
    // An empty first result means that the path holds no complete conflict tag, so the case clash
    // tag is tried. With neither, the returned name is empty.
    if (base.isEmpty())
        base = removeTag(path, caseClashTag);
    return base.toUtf8();
}

// ---- System -------------------------------------------------------------------------------------

void sleep(int seconds)
{
    // A negative number becomes 0; cast to unsigned it would turn into an extremely long wait.
    QThread::sleep(static_cast<unsigned long>(std::max(0, seconds)));
}

void usleep(int microseconds)
{
    QThread::usleep(static_cast<unsigned long>(std::max(0, microseconds)));
}

void crash()
{
    qCCritical(lcUtility) << "Crash requested";
    // Ends the process through SIGABRT, without running destructors or exit handlers.
    std::abort();
}

QString platformName()
{
    return QSysInfo::prettyProductName();
}

QByteArray userAgentString()
{
    const QString version = QCoreApplication::applicationVersion();
    // The arg() call with several texts fills all places in one pass, so a "%1" inside a host or
    // product name is left alone.
    return QStringLiteral("Mozilla/5.0 (%1) %2/%3 (Desktop Client - %4)")
        .arg(platformName(), applicationName(), version.isEmpty() ? QStringLiteral("0") : version,
            QSysInfo::machineHostName())
        .toUtf8();
}

QByteArray friendlyUserAgentString()
{
    return QStringLiteral("%1 (Desktop Client - %2)").arg(QSysInfo::machineHostName(), platformName()).toUtf8();
}

QString getCurrentUserName()
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() gives -1 when the system states no limit; the fixed size is used then.
    QByteArray buffer(size > 0 ? static_cast<int>(size) : 16384, '\0');
    struct passwd entry;
    struct passwd *found = nullptr;
    // getpwuid_r() also returns 0 when the user has no entry, leaving found null, so both are
    // checked. pw_name points into buffer and is therefore copied out before the return.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), static_cast<size_t>(buffer.size()), &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_name);
    return qEnvironmentVariable("USER");
}

bool fsCasePreserving()
{
    // Unset or not a number gives 0, so fileNamesEqual() minds the case unless the variable is
    // exactly 1.
    return qEnvironmentVariableIntValue("VANDRA_TEST_FS_CASE_PRESERVING") == 1;
}

bool canCreateFileInPath(const QString &path)
{
    // Creating a file is the real test, since permission bits say nothing about a read-only mount.
    // The X's are replaced to make the name unique, and the file is removed when probe goes out of
    // scope.
    QTemporaryFile probe(trailingSlashPath(path) + QStringLiteral(".vandra_probe_XXXXXX"));
    return probe.open();
}

qint64 unixTimeToFiletime(qint64 unixTime)
{
    // Each second adds 10000000 to the fixed base: 0 gives 116444736000000000 and 1 gives
    // 116444736010000000.
    return unixTime * 10000000LL + 116444736000000000LL;
}

DWORD convertSizeToDWORD(size_t &size)
{
    // Limits the size instead of letting the cast cut off its high bits. The parameter is a
    // reference, so the caller sees the reduced size as well.
    if (size > std::numeric_limits<DWORD>::max())
        size = std::numeric_limits<DWORD>::max();
    return static_cast<DWORD>(size);
}

// ---- Desktop integration ------------------------------------------------------------------------

bool hasLaunchOnStartup(const QString &appName)
{
    // Only the presence of the file counts; its contents are not read.
    return QFileInfo::exists(autostartFile(appName));
}

bool hasSystemLaunchOnStartup(const QString &appName)
{
    // Covers entries installed for all users. setLaunchOnStartup() does not touch these, so
    // turning it off leaves them in force.
    QString dirs = qEnvironmentVariable("XDG_CONFIG_DIRS");
    if (dirs.isEmpty())
        dirs = QStringLiteral("/etc/xdg");
    const auto list = dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return std::any_of(list.cbegin(), list.cend(), [&appName](const QString &dir) {
        return QFileInfo::exists(dir + QStringLiteral("/autostart/") + appName + QStringLiteral(".desktop"));
    });
}

bool setLaunchOnStartup(const QString &appName, const QString &guiName, bool enable)
{
    const QString path = autostartFile(appName);
    if (!enable) {
        qCInfo(lcUtility) << "Removing the autostart entry" << path;
        return removeFileIfExists(path);
    }
    const QString program = QCoreApplication::applicationFilePath();
    // An entry without a program in Exec could not start anything, so none is written.
    if (program.isEmpty()) {
        qCWarning(lcUtility) << "No program path known; cannot write the autostart entry";
        return false;
    }
    // Exec needs two levels of escaping: execArgument() quotes for the command line, then
    // desktopValue() escapes the result as a string, so a "$" in the path ends up as "\\$".
    // Swapping the calls would break such paths.
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=%1\n"
                                         "GenericName=File Synchronizer\n"
                                         "Exec=%2 --background\n"
                                         "Icon=%3\n"
                                         "Terminal=false\n"
                                         "Categories=Network;\n"
                                         "StartupNotify=false\n"
                                         "X-GNOME-Autostart-enabled=true\n"
                                         "X-GNOME-Autostart-Delay=10\n")
                              .arg(desktopValue(guiName), desktopValue(execArgument(program)),
                                  desktopValue(desktopIcon(appName)));
    qCInfo(lcUtility) << "Writing the autostart entry" << path;
    return writeTextFile(path, entry);
}

bool registerUriHandlerForLocalEditing()
{
    // One handler: the installed desktop entry (or whatever the user chose). A run-time entry of an
    // earlier start would only compete with it.
    if (otherUriHandlerForLocalEditing(editLocallyMimeType)) {
        qCDebug(lcUtility) << "The edit-locally scheme has a handler; not registering one";
        // The program's own entry from an earlier run is withdrawn together with its default line;
        // without one there is nothing to do.
        if (QFileInfo::exists(dataHome() + QStringLiteral("/applications/") + editLocallyDesktopName()))
            return unregisterUriHandlerForLocalEditing();
        return true;
    }
    const QString program = QCoreApplication::applicationFilePath();
    if (program.isEmpty()) {
        qCWarning(lcUtility) << "No program path known; cannot register the edit-locally handler";
        return false;
    }
    const QString desktopName = editLocallyDesktopName();
    // "%u" is no place for arg() and stays in the text; the desktop puts the opened link there.
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=%1\n"
                                         "Exec=%2 %u\n"
                                         "Icon=%3\n"
                                         "NoDisplay=true\n"
                                         "Terminal=false\n"
                                         "MimeType=%4;\n")
                              .arg(desktopValue(applicationName()), desktopValue(execArgument(program)),
                                  desktopValue(desktopIcon(applicationName())), editLocallyMimeType);
    const QString entryPath = dataHome() + QStringLiteral("/applications/") + desktopName;
    QFile existing(entryPath);
    // A missing file fails to open and so counts as changed. An equal one is not rewritten.
    const bool unchanged = existing.open(QIODevice::ReadOnly) && existing.readAll() == entry.toUtf8();
    if (!unchanged && !writeTextFile(entryPath, entry))
        return false;
    // Runs even when the entry was unchanged, so a default line that has been lost comes back.
    return updateMimeApps(configHome() + QStringLiteral("/mimeapps.list"), QStringLiteral("Default Applications"),
        editLocallyMimeType, desktopName);
}

bool unregisterUriHandlerForLocalEditing()
{
    const QString desktopName = editLocallyDesktopName();
    // Both results are collected before they are combined, so a failed removal does not keep the
    // default line from being cleared.
    const bool removed = removeFileIfExists(dataHome() + QStringLiteral("/applications/") + desktopName);
    // Another program may have taken the scheme over since; its line stays.
    const bool updated = updateMimeApps(configHome() + QStringLiteral("/mimeapps.list"),
        QStringLiteral("Default Applications"), editLocallyMimeType, QString(), desktopName);
    return removed && updated;
}

// Does nothing but log, and returns true so that callers do not take the absence of favourites for
// a failure; the two functions below do likewise.
bool setupFavLink(const QString &folder)
{
    qCDebug(lcUtility) << "No file-manager favourite for" << folder << "on this platform";
    return true;
}

bool removeFavLink(const QString &folder)
{
    qCDebug(lcUtility) << "No file-manager favourite to remove for" << folder;
    return true;
}

bool migrateFavLink(const QString &folder)
{
    qCDebug(lcUtility) << "No file-manager favourite to migrate for" << folder;
    return true;
}

} // namespace Utility
} // namespace Kiv
