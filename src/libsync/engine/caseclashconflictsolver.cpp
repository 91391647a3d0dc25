/*
 * Renames a file on the server through asynchronous WebDAV requests. The constructor turns the
 * local target path into a folder-relative one, and serverPathOf maps such a path to the server
 * path used by the requests. The permission check leaves its result in a flag and an error text
 * for the caller; solveConflict does not consult that flag. A rename first probes the new name and
 * sends the MOVE only after a 404, while other answers end in fail.
 */
#include "engine/caseclashconflictsolver.h"

#include "network/lscoljob.h"
#include "network/movejob.h"
#include "network/propfindjob.h"
#include "remotepermissions.h"
#include "utility.h"

#include <QDir>
#include <QLoggingCategory>
#include <QNetworkReply>

Q_LOGGING_CATEGORY(lcCaseClashConflictSolver, "corvane.sync.caseclash.solver", QtInfoMsg)

namespace Kiv {

namespace {

int httpStatus(QNetworkReply *reply)
{
    // Without an HTTP answer, as after a lost connection, this gives 0, which solveConflict must
    // not mistake for a 404.
    return reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}

} // namespace

CaseClashConflictSolver::CaseClashConflictSolver(const QString &targetFilePath, const QString &conflictFilePath,
    const QString &remotePath, const QString &localPath, AccountPtr account, SyncJournalDb *journal, QObject *parent)
    : QObject(parent)
    , _targetFilePath(targetFilePath)
    , _conflictFilePath(conflictFilePath)
    , _remotePath(remotePath)
    , _localPath(Utility::trailingSlashPath(localPath))
    , _account(std::move(account))
    , _journal(journal)
{
    // With the local folder "/home/u/Sync/", the target "/home/u/Sync/docs/a.txt" becomes
    // "docs/a.txt". A target outside the folder is kept whole.
    _relativeFilePath = _targetFilePath.startsWith(_localPath) ? _targetFilePath.mid(_localPath.size())
                                                               : _targetFilePath;
}

QString CaseClashConflictSolver::serverPathOf(const QString &relativePath) const
{
    return QDir::cleanPath(Utility::trailingSlashPath(_remotePath) + relativePath);
}

void CaseClashConflictSolver::setErrorString(const QString &errorString)
{
    // An unchanged text emits nothing, so a repeated failure shows only through failed().
    if (_errorString == errorString)
        return;
    _errorString = errorString;
    emit errorStringChanged();
}

void CaseClashConflictSolver::fail(const QString &errorString)
{
    qCWarning(lcCaseClashConflictSolver) << "Renaming" << _relativeFilePath << "failed:" << errorString;
    setErrorString(errorString);
    emit failed();
}

void CaseClashConflictSolver::checkIfAllowedToRename()
{
    auto *job = new PropfindJob(_account, serverPathOf(_relativeFilePath), this);
    job->setProperties({Dav::serverProperty("permissions")});
    connect(job, &PropfindJob::result, this, [this](const QVariantMap &values) {
        // An answer without the permissions property leaves the rename allowed; when it is
        // present, both CanRename and CanMove are needed.
        bool allowed = true;
        if (values.contains(QStringLiteral("permissions"))) {
            const auto permissions = RemotePermissions::fromServerString(
                values.value(QStringLiteral("permissions")).toString());
            allowed = permissions.hasPermission(RemotePermissions::CanRename)
                && permissions.hasPermission(RemotePermissions::CanMove);
        }
        setErrorString(allowed ? QString()
                               : tr("You don't have the permission to rename this file. Please ask the author of the "
                                    "file to rename it."));
        // Set after the error text: a slot on errorStringChanged still reads the previous flag,
        // one on allowedToRenameChanged reads both new values.
        _allowedToRename = allowed;
        emit allowedToRenameChanged();
    });
    connect(job, &PropfindJob::finishedWithError, this, [this](QNetworkReply *reply) {
        setErrorString(tr("Failed to fetch permissions with error %1").arg(httpStatus(reply)));
        _allowedToRename = false;
        emit allowedToRenameChanged();
    });
    job->start();
}

void CaseClashConflictSolver::solveConflict(const QString &newFilename)
{
    auto *job = new PropfindJob(_account, serverPathOf(newFilename), this);
    // A successful PROPFIND means the new name is taken, so success here is the failure case.
    connect(job, &PropfindJob::result, this, [this] {
        fail(tr("Cannot rename file because a file with the same name does already exist on the server. Please pick "
                "another name."));
    });
    connect(job, &PropfindJob::finishedWithError, this, [this, newFilename](QNetworkReply *reply) {
        if (httpStatus(reply) != 404) {
            fail(tr("Could not rename file. Please make sure you are connected to the server."));
            return;
        }
        moveOnServer(newFilename);
    });
    job->start();
}

void CaseClashConflictSolver::moveOnServer(const QString &newFilename)
{
    // The destination carries the DAV path as well, unlike the source: "/dav/u" and "/docs/b.txt"
    // give "/dav/u/docs/b.txt".
    const QString destination = QDir::cleanPath(
        _account->davUrl().path(QUrl::FullyDecoded) + serverPathOf(newFilename));
    auto *job = new MoveJob(_account, serverPathOf(_relativeFilePath), destination, this);
    // Covers the time between the probe and the MOVE: a file created there meanwhile makes the
    // request fail instead of being replaced.
    job->setExtraHeaders({{"Overwrite", "F"}});
    connect(job, &MoveJob::finishedSignal, this, [this, job] {
        if (!job->reply() || job->reply()->error() != QNetworkReply::NoError) {
            fail(tr("Could not rename file. Please make sure you are connected to the server."));
            return;
        }
        qCInfo(lcCaseClashConflictSolver) << "Renamed" << _relativeFilePath << "on the server";
        setErrorString(QString());
        emit done();
    });
    job->start();
}

} // namespace Kiv
