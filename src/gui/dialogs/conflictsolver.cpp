/*
 * Carries out the chosen way to settle a conflict, using file operations on the two paths set
 * beforehand. executeSolution picks one of three private methods, and each returns true only if
 * its file operation succeeded. Keeping the server version deletes the local copy and asks first;
 * the other two choices are renames and show a message box on failure. The yes-to-all answer is
 * remembered in the solver, so one instance has to be reused for a batch if that answer is to
 * carry over.
 */
#include "dialogs/conflictsolver.h"

#include "filesystem.h"
#include "utility.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMessageBox>

Q_LOGGING_CATEGORY(lcConflictSolver, "corvane.gui.conflictsolver", QtInfoMsg)

namespace Kiv {

namespace {

/// "<base path without extension>_%1.<extension>"; only the last dot of the file name starts the extension.
QString numberedNamePattern(const QString &basePath)
{
    // A dot counts as the start of an extension only after the last slash. "/a/report.tar.gz"
    // gives "/a/report.tar_%1.gz", while "/a/b.c/notes" has its last dot in a directory name and
    // gives "/a/b.c/notes_%1".
    const int slash = basePath.lastIndexOf(QLatin1Char('/'));
    const int dot = basePath.lastIndexOf(QLatin1Char('.'));
    if (dot <= slash)
        return basePath + QStringLiteral("_%1");
    return basePath.left(dot) + QStringLiteral("_%1") + basePath.mid(dot);
}

// Counts up from 1 until a name is not taken: with "notes_1.txt" and "notes_2.txt" present it
// returns "notes_3.txt". The pattern must contain %1, or the candidate would stay the same in each
// round.
QString firstFreeNumberedName(const QString &pattern)
{
    for (qint64 number = 1;; ++number) {
        const QString candidate = pattern.arg(number);
        if (!FileSystem::fileExists(candidate))
            return candidate;
    }
}

} // namespace

// The widget is stored besides being the QObject parent, because QMessageBox needs a QWidget
// pointer.
ConflictSolver::ConflictSolver(QWidget *parent)
    : QObject(parent)
    , _parentWidget(parent)
{
}

void ConflictSolver::setLocalVersionFilename(const QString &localVersionFilename)
{
    // The signal goes out only for a real change, as it does in the other setters, which keeps
    // bound properties and connected views from needless updates.
    if (_localVersionFilename == localVersionFilename)
        return;
    _localVersionFilename = localVersionFilename;
    emit localVersionFilenameChanged();
}

void ConflictSolver::setRemoteVersionFilename(const QString &remoteVersionFilename)
{
    if (_remoteVersionFilename == remoteVersionFilename)
        return;
    _remoteVersionFilename = remoteVersionFilename;
    emit remoteVersionFilenameChanged();
}

void ConflictSolver::setIsBulkSolution(bool isBulkSolution)
{
    if (_isBulkSolution == isBulkSolution)
        return;
    _isBulkSolution = isBulkSolution;
    emit isBulkSolutionChanged();
}

void ConflictSolver::setYesToAllRequested(bool yesToAllRequested)
{
    if (_yesToAllRequested == yesToAllRequested)
        return;
    _yesToAllRequested = yesToAllRequested;
    emit yesToAllRequestedChanged();
}

bool ConflictSolver::executeSolution(Solution solution)
{
    switch (solution) {
    case KeepLocalVersion:
        // Keeping the local version means moving it over the server version's path.
        return overwriteRemoteVersion();
    case KeepRemoteVersion:
        // Keeping the server version needs no change to that file; the local copy just has to go.
        return deleteLocalVersion();
    case KeepBothVersions:
    // An unknown value falls to the rename, the choice that is meant to keep both files.
    default:
        return renameLocalVersion();
    }
}

bool ConflictSolver::deleteLocalVersion()
{
    // A missing file returns false before any question is shown.
    if (_localVersionFilename.isEmpty() || !FileSystem::fileExists(_localVersionFilename))
        return false;
    if (!confirmDeletion())
        return false;
    // The conflict copy can be a directory, which needs the recursive removal.
    if (FileSystem::isDir(_localVersionFilename))
        return FileSystem::removeRecursively(_localVersionFilename);
    return FileSystem::remove(_localVersionFilename);
}

QString ConflictSolver::deletionQuestion() const
{
    return FileSystem::isDir(_localVersionFilename)
        ? tr("Do you want to delete the directory <i>%1</i> and all its contents permanently?")
              .arg(QDir(_localVersionFilename).dirName())
        : tr("Do you want to delete the file <i>%1</i> permanently?").arg(QFileInfo(_localVersionFilename).fileName());
}

bool ConflictSolver::confirmDeletion()
{
    // Set by an earlier yes-to-all answer or from outside through setYesToAllRequested; no
    // question is shown while it holds.
    if (_yesToAllRequested)
        return true;

    const QString message = deletionQuestion();
    QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No;
    // The button for all is offered only in a batch, where later conflicts can make use of the
    // answer.
    if (_isBulkSolution)
        buttons |= QMessageBox::YesToAll;
    // Enter must not delete anything.
    const auto answer = QMessageBox::question(_parentWidget, tr("Confirm deletion"), message, buttons, QMessageBox::No);
    if (answer == QMessageBox::Yes)
        return true;
    if (answer == QMessageBox::YesToAll) {
        // Goes through the setter so that the change signal tells listeners, then counts as a yes
        // for the current file too.
        setYesToAllRequested(true);
        return true;
    }
    return false;
}

bool ConflictSolver::renameLocalVersion()
{
    if (_localVersionFilename.isEmpty() || !QFileInfo::exists(_localVersionFilename))
        return false;

    QString basePath = QString::fromUtf8(Utility::conflictFileBaseNameFromPattern(_localVersionFilename.toUtf8()));
    // A name without conflict mark has no base: number the file itself rather than build a name
    // outside its folder.
    if (basePath.isEmpty())
        basePath = _localVersionFilename;
    // The number is added to the base name, not to the marked conflict name. For a base of
    // "/a/notes.txt" the first candidate is "/a/notes_1.txt".
    const QString target = firstFreeNumberedName(numberedNamePattern(basePath));
    QString error;
    if (FileSystem::uncheckedRenameReplace(_localVersionFilename, target, &error))
        return true;
    showRenameError(error);
    return false;
}

bool ConflictSolver::overwriteRemoteVersion()
{
    // Both paths are needed: one is the source, the other the target that gets replaced.
    if (_localVersionFilename.isEmpty() || _remoteVersionFilename.isEmpty())
        return false;
    if (!FileSystem::fileExists(_localVersionFilename))
        return false;

    QString error;
    // A single rename does both jobs: the target takes the local content and the conflict copy's
    // own name disappears. No confirmation is asked here.
    if (FileSystem::uncheckedRenameReplace(_localVersionFilename, _remoteVersionFilename, &error))
        return true;
    showRenameError(error);
    return false;
}

void ConflictSolver::showRenameError(const QString &error)
{
    qCWarning(lcConflictSolver) << "Rename error:" << error;
    QMessageBox::warning(_parentWidget, tr("Error"), tr("Moving file failed:\n\n%1").arg(error), QMessageBox::Ok);
}

} // namespace Kiv
