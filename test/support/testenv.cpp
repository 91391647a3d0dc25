/*
 * Redirects the environment of the test process into a temporary folder and undoes it on
 * destruction. The constructor makes the folders first and then sets the variables through
 * setEnv(), which records the earlier state. Code that reads its paths before the object exists
 * still sees the old ones, so create it early.
 */
#include "testenv.h"

#include "testfiles.h"

#include <QDir>
#include <QFile>

namespace Kiv::Test {

TestEnv::TestEnv()
{
    // Without a folder the environment stays as it was; callers can tell by isValid().
    if (!_dir.isValid())
        return;
    QDir root(_dir.path());
    for (const char *sub : {"home", "home/.config", "home/.local/share", "home/.cache", "home/.local/state", "run"})
        root.mkpath(QString::fromLatin1(sub));
    // The XDG specification demands that the runtime folder be accessible to its owner only.
    QFile::setPermissions(runtimeDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    setEnv("HOME", home());
    setEnv("XDG_CONFIG_HOME", configHome());
    setEnv("XDG_DATA_HOME", dataHome());
    setEnv("XDG_CACHE_HOME", home() + QStringLiteral("/.cache"));
    setEnv("XDG_STATE_HOME", home() + QStringLiteral("/.local/state"));
    setEnv("XDG_RUNTIME_DIR", runtimeDir());
}

TestEnv::~TestEnv()
{
    // Variables that had a value get it back; those that did not exist are removed, since an empty
    // value is not the same as unset.
    for (auto it = _saved.cbegin(); it != _saved.cend(); ++it)
        qputenv(it.key().constData(), it.value());
    for (const auto &name : std::as_const(_unset))
        qunsetenv(name.constData());
}

void TestEnv::setEnv(const char *name, const QString &value)
{
    // Only the first call for a name records its state, so a later one cannot replace the original
    // with a test value.
    if (!_saved.contains(name) && !_unset.contains(name)) {
        if (qEnvironmentVariableIsSet(name))
            _saved.insert(name, qgetenv(name));
        else
            _unset.append(name);
    }
    qputenv(name, value.toLocal8Bit());
}

QString TestEnv::home() const
{
    return _dir.filePath(QStringLiteral("home"));
}

QString TestEnv::configHome() const
{
    return home() + QStringLiteral("/.config");
}

QString TestEnv::dataHome() const
{
    return home() + QStringLiteral("/.local/share");
}

QString TestEnv::runtimeDir() const
{
    return _dir.filePath(QStringLiteral("run"));
}

QString TestEnv::configDir() const
{
    return configHome() + QStringLiteral("/vandra");
}

QString TestEnv::makeDir(const QString &relativePath) const
{
    const QString path = _dir.filePath(relativePath);
    QDir().mkpath(path);
    return path;
}

QString TestEnv::writeFile(const QString &relativePath, const QByteArray &contents) const
{
    const QString path = _dir.filePath(relativePath);
    // Qualified because the member of the same name hides the free function, which also creates
    // the parent folders.
    Test::writeFile(path, contents);
    return path;
}

} // namespace Kiv::Test
