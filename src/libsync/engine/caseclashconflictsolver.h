#pragma once

#include "vandrasynclib.h"

#include "account/account.h"

#include <QObject>
#include <QString>

class QNetworkReply;

namespace Kiv {

class SyncJournalDb;

/// Gives a server file whose name clashes by letter case with a local file a new name on the server.
///
/// targetFilePath is the local path the server file should have had (its server name inside the
/// local folder); conflictFilePath is the marked local copy that holds it meanwhile. The rename is a
/// MOVE on the server that never replaces an existing file ("Overwrite: F"); the next sync brings
/// the file down under its new name, after which the marked copy can go (the folder removes it when
/// it forgets the clash). Local files are not touched here.
///
/// checkIfAllowedToRename answers through allowedToRenameChanged (emitted once per check, after
/// errorString is set); solveConflict answers with done or failed.
class VANDRASYNC_EXPORT CaseClashConflictSolver : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool allowedToRename READ allowedToRename NOTIFY allowedToRenameChanged)
    Q_PROPERTY(QString errorString READ errorString NOTIFY errorStringChanged)

public:
    CaseClashConflictSolver(const QString &targetFilePath, const QString &conflictFilePath, const QString &remotePath,
        const QString &localPath, AccountPtr account, SyncJournalDb *journal, QObject *parent = nullptr);

    bool allowedToRename() const { return _allowedToRename; }
    QString errorString() const { return _errorString; }

    /// Asks the server whether the user may rename the file.
    void checkIfAllowedToRename();
    /// Renames the server file to the folder-relative path newFilename.
    void solveConflict(const QString &newFilename);

signals:
    void allowedToRenameChanged();
    void errorStringChanged();
    void done();
    void failed();

private:
    QString serverPathOf(const QString &relativePath) const;
    void setErrorString(const QString &errorString);
    void fail(const QString &errorString);
    void moveOnServer(const QString &newFilename);

    QString _targetFilePath;
    QString _conflictFilePath;
    QString _remotePath;
    QString _localPath;
    AccountPtr _account;
    SyncJournalDb *_journal;
    QString _relativeFilePath;
    bool _allowedToRename = false;
    QString _errorString;
};

} // namespace Kiv
