#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <functional>

namespace Kiv::Test {

enum class WriteMode { Replace, Append };

/// Writes contents to the file at path, creating the folders above it. When that fails the running
/// test fails (and false comes back), so a call needs no check of its own.
bool writeFile(const QString &path, const QByteArray &contents = "x", WriteMode mode = WriteMode::Replace);

/// writeFile, then a modification time of the file's own: each call's is 10 s after the previous
/// one's, starting an hour back, plus offset. Edits within one second are then told apart by time
/// as well as size, and no time lies in the future.
bool writeFileStamped(const QString &path, const QByteArray &contents, qint64 mtimeOffset = 0);

/// The contents of the file at path; whenUnreadable when it cannot be read (a missing file). A marker
/// there tells a missing file from an empty one.
QByteArray readFile(const QString &path, const QByteArray &whenUnreadable = {});

/// Files below root by relative path with their contents; folders as "path/" with empty contents.
using Tree = QMap<QString, QByteArray>;

/// The tree below root, without the journal's files (".sync_*") and without what skip names.
Tree readTree(const QString &root, const std::function<bool(const QString &relativePath)> &skip = {});

/// The inotify instances this process holds.
int inotifyInstances();

} // namespace Kiv::Test
