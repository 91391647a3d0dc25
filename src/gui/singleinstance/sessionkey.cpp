/*
 * Turns application and peer ids into file paths inside one folder private to the user. The path
 * functions ask instanceDirectory() afresh on every call, pass on its empty answer, and otherwise
 * append a name built on sessionKey(). Processes therefore meet at the same files only while they
 * see the same XDG_RUNTIME_DIR and temporary folder.
 */
#include "sessionkey.h"

#include <QByteArrayView>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace SharedTools {

Q_LOGGING_CATEGORY(lcSingleInstance, "corvane.gui.singleinstance", QtInfoMsg)

namespace {

// The folder must be ours alone: sockets and lock files in it decide who is the running
// instance, so nobody else may create, replace or connect to them.
bool isPrivateDirectory(const QByteArray &path)
{
    struct stat st { };
    // lstat doesn't follow a symbolic link put at the path, so such a link fails the directory
    // test below.
    if (::lstat(path.constData(), &st) != 0)
        return false;
    // No bit may be set for group or others: 0700 passes, 0750 leaves 050 and is refused.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

} // namespace

QString sessionKey(const QString &id)
{
    const QByteArray utf8 = id.toUtf8();
    const quint16 checksum = qChecksum(QByteArrayView(utf8));
    // Both numbers are hex without padding: user id 1000 ends the key in "-3e8".
    return QStringLiteral("qtsingleapplication-") + QString::number(checksum, 16) + QLatin1Char('-')
        + QString::number(::getuid(), 16);
}

QString instanceDirectory()
{
    const QByteArray runtimeDir = qgetenv("XDG_RUNTIME_DIR");
    if (!runtimeDir.isEmpty()) {
        if (isPrivateDirectory(runtimeDir))
            return QDir::cleanPath(QFile::decodeName(runtimeDir));
        qCWarning(lcSingleInstance) << "XDG_RUNTIME_DIR is not a private folder, not using it:" << runtimeDir;
    }

    const QString path = QDir::tempPath() + QStringLiteral("/qtsingleapplication-") + QString::number(::getuid());
    const QByteArray encoded = QFile::encodeName(path);
    // EEXIST is no failure, as an earlier instance may have made the folder. An existing folder
    // keeps its owner and mode, hence the check afterwards.
    if (::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST) {
        qCWarning(lcSingleInstance) << "Could not create the instance folder" << path << ::strerror(errno);
        return {};
    }
    if (!isPrivateDirectory(encoded)) {
        qCWarning(lcSingleInstance) << "The instance folder" << path << "is not private to this user";
        return {};
    }
    return path;
}

QString instanceListPath(const QString &appId)
{
    const QString dir = instanceDirectory();
    if (dir.isEmpty())
        return {};
    // 16 hex digits keep 64 bits of the hash.
    const QByteArray hash = QCryptographicHash::hash(appId.toUtf8(), QCryptographicHash::Sha1).toHex().left(16);
    return dir + QLatin1Char('/') + sessionKey(appId) + QLatin1Char('-') + QString::fromLatin1(hash)
        + QStringLiteral("-instance-list");
}

QString instancesLockFilePath(const QString &appId)
{
    const QString dir = instanceDirectory();
    // Without the hash, ids with equal session keys share this lock; they wait for each other but
    // keep separate lists.
    return dir.isEmpty() ? QString() : dir + QLatin1Char('/') + sessionKey(appId) + QStringLiteral("-instances");
}

QString peerSocketPath(const QString &peerId)
{
    const QString dir = instanceDirectory();
    // QtLocalPeer also derives its lock file's name from this path.
    return dir.isEmpty() ? QString() : dir + QLatin1Char('/') + sessionKey(peerId);
}

} // namespace SharedTools
