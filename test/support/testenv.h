#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QTemporaryDir>

namespace Kiv::Test {

/// A private HOME, XDG folders and runtime folder in a temporary directory for the lifetime of the
/// object; the previous environment comes back in the destructor.
class TestEnv {
public:
    TestEnv();
    ~TestEnv();
    TestEnv(const TestEnv &) = delete;
    TestEnv &operator=(const TestEnv &) = delete;

    bool isValid() const { return _dir.isValid(); }
    QString root() const { return _dir.path(); }
    QString home() const;
    QString configHome() const; // $XDG_CONFIG_HOME
    QString dataHome() const; // $XDG_DATA_HOME
    QString runtimeDir() const; // $XDG_RUNTIME_DIR, mode 0700
    /// The program's configuration folder below $XDG_CONFIG_HOME.
    QString configDir() const;
    /// A new empty folder below the root.
    QString makeDir(const QString &relativePath) const;
    /// Writes a file below the root, creating its folders; returns its absolute path.
    QString writeFile(const QString &relativePath, const QByteArray &contents) const;

private:
    void setEnv(const char *name, const QString &value);

    QTemporaryDir _dir;
    QHash<QByteArray, QByteArray> _saved;
    QList<QByteArray> _unset;
};

} // namespace Kiv::Test
