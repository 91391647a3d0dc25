/*
 * Fetches a file's tags from the server and serves them as a flat list, cut to an optional limit.
 * Construction starts the first request; a new path or account empties the list and starts
 * another. A reply with content replaces the tags and rebuilds the overflow text, which joins the
 * tags beyond the limit.
 */
#include "filetagmodel.h"

#include "network/lscoljob.h"
#include "network/propfindjob.h"

#include <QLoggingCategory>
#include <QNetworkReply>

Q_LOGGING_CATEGORY(lcFileTagModel, "corvane.gui.filetagmodel", QtInfoMsg)

namespace Kiv {

FileTagModel::FileTagModel(const QString &serverRelativePath, const AccountPtr &account, QObject *parent)
    : QAbstractListModel(parent)
    , _serverRelativePath(serverRelativePath)
    , _account(account)
{
    fetchFileTags();
}

int FileTagModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: the tags have no children.
    if (parent.isValid())
        return 0;
    if (_maxTags <= 0)
        return _tags.size();
    return qMin(int(_tags.size()), _maxTags);
}

QVariant FileTagModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= _tags.size() || role != Qt::DisplayRole)
        return {};
    return _tags.at(index.row());
}

void FileTagModel::fetchFileTags()
{
    if (!_account || _serverRelativePath.isEmpty()) {
        qCWarning(lcFileTagModel) << "Cannot fetch filetags as account is null, or server relative path is empty";
        return;
    }
    qCDebug(lcFileTagModel) << "Starting fetch of filetags for file at:" << _serverRelativePath;
    auto *job = new PropfindJob(_account, _serverRelativePath, this);
    job->setProperties({Dav::serverProperty("tags"), Dav::serverProperty("system-tags")});
    connect(job, &PropfindJob::result, this, &FileTagModel::processFileTagRequestFinished);
    connect(job, &PropfindJob::finishedWithError, this, &FileTagModel::processFileTagRequestFinishedWithError);
    job->start();
}

void FileTagModel::processFileTagRequestFinished(const QVariantMap &result)
{
    // An empty result leaves the tags as they are.
    if (result.isEmpty()) {
        qCDebug(lcFileTagModel) << "File tag fetch request finished successfully, but received empty results..."
                                << _serverRelativePath;
        return;
    }
    qCDebug(lcFileTagModel) << "File tag fetch request finished successfully, processing results..."
                            << _serverRelativePath;
    beginResetModel();
    _tags = result.value(QStringLiteral("tags")).toStringList();
    // Plain tags come as a list of strings, system tags as a list of maps whose "tag" entry holds
    // the name.
    const QVariantList systemTags = result.value(QStringLiteral("system-tags")).toList();
    for (const QVariant &systemTag : systemTags)
        _tags.append(systemTag.toMap().value(QStringLiteral("tag")).toString());
    emit totalTagsChanged();
    updateOverflowTagsString();
    endResetModel();
}

void FileTagModel::processFileTagRequestFinishedWithError()
{
    qCWarning(lcFileTagModel) << "File tag fetch request job ended with error.";
}

void FileTagModel::resetForNewFile()
{
    // Emptied before the request goes out, so the previous file's tags do not stand under the new
    // path while the answer is awaited.
    beginResetModel();
    _tags.clear();
    endResetModel();
    emit totalTagsChanged();
    fetchFileTags();
}

void FileTagModel::setServerRelativePath(const QString &serverRelativePath)
{
    if (_serverRelativePath == serverRelativePath)
        return;
    _serverRelativePath = serverRelativePath;
    emit serverRelativePathChanged();
    resetForNewFile();
}

void FileTagModel::setAccount(const AccountPtr &account)
{
    if (_account == account)
        return;
    _account = account;
    emit accountChanged();
    resetForNewFile();
}

void FileTagModel::setMaxTags(int maxTags)
{
    if (_maxTags == maxTags)
        return;
    // Any change of the number of shown rows is announced, also when the limit grows.
    const int shownBefore = rowCount();
    // Works out the coming row count by the rule of rowCount() while _maxTags is still old,
    // because a reset has to be opened before the rows change. With 5 tags, going from 3 to 10
    // changes the rows from 3 to 5 and resets; going from 0 to 7 keeps 5 and does not.
    const int shownAfter = maxTags <= 0 ? int(_tags.size()) : qMin(int(_tags.size()), maxTags);
    if (shownBefore != shownAfter) {
        beginResetModel();
        _maxTags = maxTags;
        endResetModel();
    } else {
        _maxTags = maxTags;
    }
    emit maxTagsChanged();
    updateOverflowTagsString();
}

// Has to run after each change of the tags or the limit. With the tags a, b, c, d and a limit of 2
// the text is "c, d".
void FileTagModel::updateOverflowTagsString()
{
    // With no limit every tag is shown, so nothing overflows.
    if (_maxTags > 0 && _tags.size() > _maxTags)
        _overflowTagsString = _tags.mid(_maxTags).join(QStringLiteral(", "));
    else
        _overflowTagsString.clear();
    qDebug() << "Updated overflow tags string:" << _overflowTagsString;
    emit overflowTagsStringChanged();
}

} // namespace Kiv
