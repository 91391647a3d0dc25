#pragma once

#include <QLoggingCategory>
#include <QString>

namespace SharedTools {

Q_DECLARE_LOGGING_CATEGORY(lcSingleInstance)

/// "qtsingleapplication-" + CRC-16 of the UTF-8 id in lower-case hex + "-" + the user id in hex.
/// Every process of one user derives the same key for the same id.
QString sessionKey(const QString &id);

/// The folder holding the instance sockets and lock files: $XDG_RUNTIME_DIR when it is a folder
/// only this user can enter, else a 0700 folder "qtsingleapplication-<uid>" under the temporary
/// folder, created on first use. Empty when no such folder can be had (it exists but belongs to
/// someone else or others can enter it).
QString instanceDirectory();

/// The file holding the instance list of an application id, inside instanceDirectory(). It is
/// named by a hash of the whole id, not by the 16-bit session key: a program whose id shares that
/// key would otherwise edit our list and drop our ids as not running. Empty without a folder.
QString instanceListPath(const QString &appId);

/// The lock file that guards the instance list of an application id.
QString instancesLockFilePath(const QString &appId);

/// The local socket of a peer id (absolute path inside instanceDirectory()).
QString peerSocketPath(const QString &peerId);

} // namespace SharedTools
