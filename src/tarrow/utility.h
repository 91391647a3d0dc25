#pragma once

#include "tarrowlib.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>
#include <QVariant>

#include <cstddef>
#include <functional>

namespace Kiv {

/// Registry roots. The registry of this platform is the tree store of `RegistryStore`.
enum HKEY {
    HKEY_CURRENT_USER = 1,
    HKEY_LOCAL_MACHINE = 2,
};
using DWORD = quint32;
#ifndef REG_SZ
constexpr DWORD REG_SZ = 1;
#endif
#ifndef REG_EXPAND_SZ
constexpr DWORD REG_EXPAND_SZ = 2;
#endif
#ifndef REG_DWORD
constexpr DWORD REG_DWORD = 4;
#endif

/// General helpers: path forms, display formatting, conflict-file names, the Linux layer for start at
/// log-on and the edit-locally link handler, and the registry functions.
namespace Utility {

// ---- Paths and text ---------------------------------------------------------------------------

/// `url` with `path` appended below its own path (exactly one "/" between them) and its query
/// replaced by `query`.
VANDRA_TARROW_EXPORT QUrl concatUrlPath(const QUrl &url, const QString &path, const QUrlQuery &query = QUrlQuery());
VANDRA_TARROW_EXPORT QString concatUrlPath(const QString &url, const QString &path);
VANDRA_TARROW_EXPORT QString trailingSlashPath(const QString &path);
VANDRA_TARROW_EXPORT QString noTrailingSlashPath(const QString &path);
VANDRA_TARROW_EXPORT QString noLeadingSlashPath(const QString &path);
/// `fullRemotePath` relative to `remoteSyncRoot`; unchanged when it does not lie below that root.
VANDRA_TARROW_EXPORT QString fullRemotePathToRemoteSyncRootRelative(const QString &fullRemotePath,
    const QString &remoteSyncRoot);
/// HTML escape for rich-text labels.
VANDRA_TARROW_EXPORT QString escape(const QString &text);
/// Whether two local paths name the same file: case-insensitive where the file system folds case.
VANDRA_TARROW_EXPORT bool fileNamesEqual(const QString &first, const QString &second);
/// Sorts file names for display: case-insensitive and numbers by value ("file2" before "file10").
VANDRA_TARROW_EXPORT void sortFilenames(QStringList &fileNames);
VANDRA_TARROW_EXPORT bool isPathWindowsDrivePartitionRoot(const QString &path);

// ---- Formatting -------------------------------------------------------------------------------

/// A byte count with a unit in steps of 1024: "512 B", "1.5 KB", "12 MB"; one decimal below 10
/// units, none from 10 on.
VANDRA_TARROW_EXPORT QString octetsToString(qint64 octets);
/// `value` with at most `precision` decimals and trailing zeros dropped, then " " and `unit` when
/// one is given.
VANDRA_TARROW_EXPORT QString compactFormatDouble(double value, int precision, const QString &unit = QString());
/// Milliseconds as the largest fitting unit: "3 hour(s)", "1 minute(s)", "5 second(s)".
VANDRA_TARROW_EXPORT QString durationToDescriptiveString1(quint64 msecs);
/// Milliseconds as the two largest units: "1 hour(s) 5 minute(s)"; one unit when the second is 0.
VANDRA_TARROW_EXPORT QString durationToDescriptiveString2(quint64 msecs);
/// Relative time of `dateTime` as seen from `from` (now when `from` is null): "now",
/// "Less than a minute ago", "%n minute(s) ago", "%n hour(s) ago", "%n day(s) ago".
VANDRA_TARROW_EXPORT QString timeAgoInWords(const QDateTime &dateTime, const QDateTime &from = QDateTime());
/// Hexadecimal digest in pairs: "ab:cd:…" (upper case) with `colonSeparated`, else "ab cd …".
VANDRA_TARROW_EXPORT QString formatFingerprint(const QByteArray &hexDigest, bool colonSeparated = true);
/// Text of a system error code (an errno value here).
VANDRA_TARROW_EXPORT QString formatWinError(long errorCode);

// ---- Conflict files ---------------------------------------------------------------------------
// A conflict copy is named "<base> (conflicted copy[ <user>] yyyy-MM-dd hhmmss)<.ext>", a copy made
// because two server names differ only in case "<base> (case clash from server yyyy-MM-dd
// hhmmss)<.ext>". The tag sits before the extension of the file name (after the first dot of a
// name that starts with a dot).

VANDRA_TARROW_EXPORT QString makeConflictFileName(const QString &fileName, const QDateTime &dateTime,
    const QString &user = QString());
VANDRA_TARROW_EXPORT QString makeCaseClashConflictFileName(const QString &fileName, const QDateTime &dateTime);
/// Whether the file name part of `path` carries a conflict tag.
VANDRA_TARROW_EXPORT bool isConflictFile(const QString &path);
VANDRA_TARROW_EXPORT bool isCaseClashConflictFile(const QString &path);
/// `conflictPath` with its conflict or case-clash tag removed; empty when it carries none.
VANDRA_TARROW_EXPORT QByteArray conflictFileBaseNameFromPattern(const QByteArray &conflictPath);

// ---- System -----------------------------------------------------------------------------------

/// Blocks the calling thread.
VANDRA_TARROW_EXPORT void sleep(int seconds);
VANDRA_TARROW_EXPORT void usleep(int microseconds);
/// Ends the process abnormally (for the crash menu entry).
[[noreturn]] VANDRA_TARROW_EXPORT void crash();
/// Operating system name for logs and texts.
VANDRA_TARROW_EXPORT QString platformName();
/// User agent of HTTP requests: "Mozilla/5.0 (<os>) <app>/<version> (Desktop Client - <host>)".
VANDRA_TARROW_EXPORT QByteArray userAgentString();
/// Device name the server shows for app passwords: "<host> (Desktop Client - <os>)".
VANDRA_TARROW_EXPORT QByteArray friendlyUserAgentString();
VANDRA_TARROW_EXPORT QString getCurrentUserName();
/// Whether the file system keeps case without distinguishing it. Linux file systems distinguish
/// case, so false; the environment variable VANDRA_TEST_FS_CASE_PRESERVING=1 makes it true so that
/// tests can run the case-folding rules.
VANDRA_TARROW_EXPORT bool fsCasePreserving();
/// Whether a new file can be made in `path` (tries one and removes it again).
VANDRA_TARROW_EXPORT bool canCreateFileInPath(const QString &path);
/// Seconds since 1970 as 100-nanosecond intervals since 1601.
VANDRA_TARROW_EXPORT qint64 unixTimeToFiletime(qint64 unixTime);
/// Same, into any structure with a 64-bit `QuadPart` (the placeholder back end's LARGE_INTEGER).
template <typename LargeInteger>
void UnixTimeToLargeIntegerFiletime(qint64 unixTime, LargeInteger *out)
{
    out->QuadPart = unixTimeToFiletime(unixTime);
}
/// A byte count as a 32-bit length, clamped to its largest value.
VANDRA_TARROW_EXPORT DWORD convertSizeToDWORD(size_t &size);

/// Permission lookups of NTFS do not exist here; the type keeps callers' scopes as they are.
class VANDRA_TARROW_EXPORT NtfsPermissionLookupRAII {
public:
    NtfsPermissionLookupRAII() = default;
    ~NtfsPermissionLookupRAII() = default;
    NtfsPermissionLookupRAII(const NtfsPermissionLookupRAII &) = delete;
    NtfsPermissionLookupRAII &operator=(const NtfsPermissionLookupRAII &) = delete;
};

// ---- Desktop integration (freedesktop.org) ------------------------------------------------------
// Start at log-on is "$XDG_CONFIG_HOME/autostart/<appName>.desktop"; the system-wide entry is
// looked for in "<dir>/autostart/" for each dir of $XDG_CONFIG_DIRS (default /etc/xdg). The
// edit-locally handler is "$XDG_DATA_HOME/applications/<app>-editlocally.desktop" with the MIME type
// "x-scheme-handler/cv", made the default in "$XDG_CONFIG_HOME/mimeapps.list". <app> is the
// application name.

VANDRA_TARROW_EXPORT bool hasLaunchOnStartup(const QString &appName);
VANDRA_TARROW_EXPORT bool hasSystemLaunchOnStartup(const QString &appName);
/// Writes or removes the user's autostart entry; the program starts with "--background".
VANDRA_TARROW_EXPORT bool setLaunchOnStartup(const QString &appName, const QString &guiName, bool enable);
VANDRA_TARROW_EXPORT bool registerUriHandlerForLocalEditing();
VANDRA_TARROW_EXPORT bool unregisterUriHandlerForLocalEditing();
/// File-manager favourites are not touched on this platform; these report success.
VANDRA_TARROW_EXPORT bool setupFavLink(const QString &folder);
VANDRA_TARROW_EXPORT bool removeFavLink(const QString &folder);
VANDRA_TARROW_EXPORT bool migrateFavLink(const QString &folder);

// ---- Registry (over RegistryStore::instance()) --------------------------------------------------
// Keys are paths separated by "\"; key and value names compare without case and keep the case
// they were created with. An empty value name is the key's default value. Values are REG_SZ and
// REG_EXPAND_SZ (strings) or REG_DWORD (32-bit unsigned).

/// Creates missing keys and sets the value; a null value stores "" (or 0 for REG_DWORD). False for
/// an unknown type or when the store cannot be saved.
VANDRA_TARROW_EXPORT bool registrySetKeyValue(HKEY root, const QString &subKey, const QString &valueName, DWORD type,
    const QVariant &value);
/// The value (QString, or uint for REG_DWORD); null when the key or value is missing.
VANDRA_TARROW_EXPORT QVariant registryGetKeyValue(HKEY root, const QString &subKey, const QString &valueName);
VANDRA_TARROW_EXPORT bool registryKeyExists(HKEY root, const QString &subKey);
/// Deletes the key with all below it; false when it does not exist or the store cannot be saved.
VANDRA_TARROW_EXPORT bool registryDeleteKeyTree(HKEY root, const QString &subKey);
VANDRA_TARROW_EXPORT bool registryDeleteKeyValue(HKEY root, const QString &subKey, const QString &valueName);
/// Calls `callback(root, name)` for each direct subkey of `subKey`; false when the key is missing.
VANDRA_TARROW_EXPORT bool registryWalkSubKeys(HKEY root, const QString &subKey,
    const std::function<void(HKEY, const QString &)> &callback);
/// Calls `callback(name, value)` for each value of `subKey`; false when the key is missing.
VANDRA_TARROW_EXPORT bool registryWalkValues(HKEY root, const QString &subKey,
    const std::function<void(const QString &, const QVariant &)> &callback);

} // namespace Utility
} // namespace Kiv
