/*
 * Finds the server id of a local file through its sync folder's journal and requests that file's
 * activities. A new path or account state triggers load, which looks up the id and then starts the
 * refresh; startFetchJob builds the request from it.
 */
#include "fileactivitylistmodel.h"

#include "account/account.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "network/jsonapijob.h"
#include "syncjournaldb.h"
#include "syncjournalfilerecord.h"

#include <QLoggingCategory>
#include <QUrlQuery>

Q_LOGGING_CATEGORY(lcFileActivityListModel, "corvane.gui.fileactivitylistmodel", QtInfoMsg)

namespace Kiv {

FileActivityListModel::FileActivityListModel(QObject *parent)
    : ActivityListModel(parent)
{
    setUp();
}

FileActivityListModel::FileActivityListModel(FolderMan *folderMan, AccountManager *accountManager, QObject *parent)
    : ActivityListModel(nullptr, folderMan, accountManager, parent)
{
    setUp();
}

void FileActivityListModel::setUp()
{
    setDisplayActions(false);
    // Account and path may be set in either order: load returns early until both are there.
    connect(this, &ActivityListModel::accountStateChanged, this, &FileActivityListModel::load);
}

void FileActivityListModel::setLocalPath(const QString &localPath)
{
    if (_localPath == localPath)
        return;
    _localPath = localPath;
    emit localPathChanged();
    load();
}

void FileActivityListModel::load()
{
    if (!accountState() || _localPath.isEmpty() || currentlyFetching())
        return;

    Folder *folder = folderMan() ? folderMan()->folderContainingPath(_localPath) : nullptr;
    if (!folder) {
        qCWarning(lcFileActivityListModel)
            << "Invalid folder for localPath:" << _localPath << "will not load activity list model.";
        return;
    }

    // The extra 1 skips the separator: with folder "/home/a/Docs" (12 characters), mid(13) turns
    // "/home/a/Docs/x.txt" into "x.txt", the form the journal is asked for.
    const QString relativePath = _localPath.mid(folder->cleanLocalPath().length() + 1);
    SyncJournalFileRecord record;
    if (!folder->journal()->getFileRecord(relativePath, &record) || !record.isValid()) {
        qCWarning(lcFileActivityListModel)
            << "Invalid file record for path:" << _localPath << "will not load activity list model.";
        return;
    }

    // Set before the refresh, because startFetchJob refuses to run while the id is -1.
    _fileId = record.numericFileId().toInt();
    slotRefreshActivity();
}

void FileActivityListModel::startFetchJob()
{
    if (!accountState() || !accountState()->isConnected() || _fileId == -1)
        return;
    // Marked before the request starts; load tests currentlyFetching and returns while a fetch is
    // under way.
    setAndRefreshCurrentlyFetching(true);

    auto *job = new JsonApiJob(accountState()->account(),
        QStringLiteral("ocs/v2.php/apps/activity/api/v2/activity/filter"), this);
    // Connected before start(), so the reply cannot be missed.
    connect(job, &JsonApiJob::jsonReceived, this, &FileActivityListModel::activitiesReceived);

    QUrlQuery query;
    query.addQueryItem(QStringLiteral("sort"), QStringLiteral("asc"));
    query.addQueryItem(QStringLiteral("object_type"), QStringLiteral("files"));
    query.addQueryItem(QStringLiteral("object_id"), QString::number(_fileId));
    job->addQueryParams(query);

    // The filter answers in one page, oldest first.
    setDoneFetching(true);
    setHideOldActivities(true);
    job->start();
}

} // namespace Kiv
