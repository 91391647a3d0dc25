/*
 * Shows the server's folders as a checkable tree, listed one level at a time, and turns the check
 * states into a blacklist and a size estimate. setFolderInfo starts the listing of the chosen
 * folder and expanding a row starts one for that row; both end in updateDirectories, which adds
 * the missing rows. Rows take their first check state from the old blacklist, later changes spread
 * through slotItemChanged, and _inserting keeps the two apart. createBlackList and estimatedSize
 * walk the finished tree and change nothing.
 */
#include "selectivesyncwidget.h"

#include "account/account.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "excludedfiles.h"
#include "folders/folderman.h"
#include "network/lscoljob.h"
#include "utility.h"

#include <QFileIconProvider>
#include <QHeaderView>
#include <QLabel>
#include <QNetworkReply>
#include <QScopedValueRollback>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace Kiv {

namespace {

/// One folder row. Column 0: name, check state, and the path relative to the chosen folder (no
/// trailing "/") as tooltip and Qt::UserRole data. Column 1: the size as text and, in Qt::UserRole,
/// in bytes.
class SelectiveSyncTreeViewItem : public QTreeWidgetItem {
public:
    using QTreeWidgetItem::QTreeWidgetItem;

    // Sizes are compared in bytes, because as text "10 MB" would sort before "9 KB". A row without
    // a size counts as 0.
    bool operator<(const QTreeWidgetItem &other) const override
    {
        const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
        if (column == 1)
            return data(1, Qt::UserRole).toLongLong() < other.data(1, Qt::UserRole).toLongLong();
        return QTreeWidgetItem::operator<(other);
    }
};

// A negative size means unknown and leaves the column blank.
void setItemSize(QTreeWidgetItem *item, qint64 size)
{
    if (size < 0)
        return;
    item->setText(1, Utility::octetsToString(size));
    item->setData(1, Qt::UserRole, size);
}

QString itemPath(const QTreeWidgetItem *item)
{
    return item->data(0, Qt::UserRole).toString();
}
} // namespace

SelectiveSyncWidget::SelectiveSyncWidget(const AccountPtr &account, const FolderMan *folderMan, QWidget *parent)
    : QWidget(parent)
    , _account(account)
    , _folderMan(folderMan)
    , _folderTree(new QTreeWidget(this))
    , _excludedFiles(std::make_unique<ExcludedFiles>(QStringLiteral("/")))
{
    // A child of the tree but in no layout, so it floats over the empty rows and has to be moved
    // and resized by hand.
    _loading = new QLabel(tr("Loading …"), _folderTree);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    auto *header = new QLabel(this);
    header->setText(tr("Deselect remote folders you do not wish to synchronize."));
    header->setWordWrap(true);
    _folderTree->setAccessibleName(header->text());
    layout->addWidget(header);
    layout->addWidget(_folderTree);

    connect(_folderTree, &QTreeWidget::itemExpanded, this, &SelectiveSyncWidget::slotItemExpanded);
    connect(_folderTree, &QTreeWidget::itemChanged, this, &SelectiveSyncWidget::slotItemChanged);

    _folderTree->setSortingEnabled(true);
    _folderTree->sortByColumn(0, Qt::AscendingOrder);
    // Column 1 must exist before its resize mode is set below.
    _folderTree->setColumnCount(2);
    _folderTree->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    _folderTree->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    _folderTree->header()->setStretchLastSection(true);
    _folderTree->headerItem()->setText(0, tr("Name"));
    _folderTree->headerItem()->setText(1, tr("Size"));

    // These patterns decide in updateDirectories which server folders get no row.
    ConfigFile().setupDefaultExcludeFilePaths(*_excludedFiles);
    _excludedFiles->reloadExcludeFiles();
}

SelectiveSyncWidget::~SelectiveSyncWidget() = default;

QSize SelectiveSyncWidget::sizeHint() const
{
    return QWidget::sizeHint().expandedTo(QSize(600, 600));
}

// Restarts the widget for another folder; check states from the previous tree are lost. One
// leading "/" is dropped because basePath puts its own in front: "/Photos" is kept as "Photos" and
// "/" as the empty string.
void SelectiveSyncWidget::setFolderInfo(const QString &folderPath, const QString &rootName,
    const QStringList &oldBlackList)
{
    _folderPath = folderPath;
    if (_folderPath.startsWith(QLatin1Char('/')))
        _folderPath.remove(0, 1);
    _rootName = rootName;
    _oldBlackList = oldBlackList;
    refreshFolders();
}

// The server path of the chosen folder, with a trailing "/", which is cut off listed paths to make
// them relative. With a DAV path of "/dav/u", the folder "Photos" gives "/dav/u/Photos/" and the
// root gives "/dav/u/" without a doubled slash.
QString SelectiveSyncWidget::basePath() const
{
    QString base = Utility::trailingSlashPath(_account->davUrl().path(QUrl::FullyDecoded)) + _folderPath;
    if (!_folderPath.isEmpty())
        base += QLatin1Char('/');
    return base;
}

void SelectiveSyncWidget::refreshFolders()
{
    // The encrypted paths are relative to the folder listed before, so they must not outlive it.
    _encryptedPaths.clear();

    auto *job = new LsColJob(_account, _folderPath);
    job->setProperties({"resourcetype", Dav::serverProperty("size"), Dav::serverProperty("is-encrypted")});
    connect(job, &LsColJob::directoryListingSubfolders, this, [this, job](const QStringList &subfolders) {
        updateDirectories(job, subfolders);
        updateRootFolderFilesSize(job, subfolders);
    });
    connect(job, &LsColJob::finishedWithError, this, &SelectiveSyncWidget::slotLscolFinishedWithError);
    connect(job, &LsColJob::directoryListingIterated, this, &SelectiveSyncWidget::slotGatherEncryptedPaths);
    job->start();

    // The reply comes in later through the event loop, so it meets an empty tree, and
    // updateDirectories then builds a new top row.
    _folderTree->clear();
    _loading->show();
    _loading->move(10, _folderTree->header()->height() + 10);
}

void SelectiveSyncWidget::slotGatherEncryptedPaths(const QString &path, const QMap<QString, QString> &properties)
{
    if (properties.value(QStringLiteral("is-encrypted")) != QLatin1String("1"))
        return;
    // Kept relative to the listed folder, the form the rows' paths are compared in.
    const QString base = basePath();
    // With the base "/dav/u/", "/dav/u/Secret" is stored as "Secret/". The closing slash keeps it
    // from matching a sibling such as "Secrets/".
    if (path.startsWith(base))
        _encryptedPaths.append(path.mid(base.size()) + QLatin1Char('/'));
}

// The total is needed only for a partly checked top row, where estimatedSize adds up the folders
// one by one. With files of 10 and 20 bytes beside a folder of 500, it is 30.
void SelectiveSyncWidget::updateRootFolderFilesSize(const LsColJob *job, const QStringList &subfolders)
{
    // Every listed path that is no folder is a file lying directly in the chosen folder.
    qint64 total = 0;
    const auto sizes = job->sizes();
    for (auto it = sizes.cbegin(); it != sizes.cend(); ++it) {
        if (!subfolders.contains(it.key()))
            total += it.value();
    }
    _rootFilesSize = total;
}

void SelectiveSyncWidget::updateDirectories(const LsColJob *job, QStringList list)
{
    // Check states set while rows are built come from the old blacklist and must not spread like
    // user clicks. The rollback restores the flag on the early return too.
    QScopedValueRollback<bool> inserting(_inserting, true);

    const QString base = basePath();
    const bool ignoreHidden = _folderMan && _folderMan->ignoreHiddenFiles();
    // Filtering comes first, so that excluded folders neither enter the blacklist below nor count
    // as subfolders.
    list.erase(std::remove_if(list.begin(), list.end(),
                   [&](const QString &path) { return _excludedFiles->isExcluded(path, base, ignoreHidden); }),
        list.end());

    const auto relativeOf = [&base](
                                const QString &path) { return path.startsWith(base) ? path.mid(base.size()) : path; };

    // Nothing selected yet: every listed folder starts out excluded.
    if (_oldBlackList == QStringList(QStringLiteral("/"))) {
        // The "/" has to go once it is expanded: findOrCreateItem unchecks each new row while it
        // is in the list, even the children of a folder the user has checked since.
        _oldBlackList.clear();
        for (const QString &path : std::as_const(list)) {
            const QString relative = relativeOf(path);
            if (!relative.isEmpty())
                _oldBlackList.append(relative);
        }
    }

    auto *root = _folderTree->topLevelItem(0);
    if (root) {
        _loading->hide();
    } else {
        // The chosen folder's own entry has an empty relative path and is no subfolder, so a list
        // of one entry counts as empty.
        if (list.size() <= 1) {
            _loading->setText(tr("No subfolders currently on the server."));
            _loading->resize(_loading->sizeHint());
            return;
        }
        _loading->hide();
        root = new SelectiveSyncTreeViewItem(_folderTree);
        root->setText(0, _rootName);
        root->setIcon(0, Theme::instance()->applicationIcon());
        // The empty path marks the top row: slotItemExpanded does not list it again, and
        // createBlackList takes all old entries for it while it has no children.
        root->setData(0, Qt::UserRole, QString());
        root->setCheckState(0, Qt::Checked);
        setItemSize(root, job->sizeOf(base));
    }

    Utility::sortFilenames(list);
    for (const QString &path : std::as_const(list)) {
        const qint64 size = job->sizeOf(path);
        QString relative = relativeOf(path);

        // Folders below an encrypted folder stay hidden; the encrypted folder itself is shown.
        const bool insideEncrypted = std::any_of(_encryptedPaths.cbegin(), _encryptedPaths.cend(),
            [&relative](const QString &encrypted) {
                // With "Secret/" encrypted, "Secret/a/" is longer and is skipped, while "Secret/"
                // has the same length and passes. The list stays in force for later listings, so
                // expanding "Secret" adds no rows.
                return encrypted.size() < relative.size() && relative.startsWith(encrypted);
            });
        if (insideEncrypted)
            continue;

        // "A/B/" splits into "A", "B" and an empty piece, which is dropped. The chosen folder
        // itself leaves no pieces and is skipped, as it already is the top row.
        QStringList pieces = relative.split(QLatin1Char('/'));
        if (!pieces.isEmpty() && pieces.last().isEmpty())
            pieces.removeLast();
        if (pieces.isEmpty())
            continue;

        // The trailing slash matches the form of the blacklist entries, and "A/" is no prefix of
        // "AB/".
        relative = Utility::trailingSlashPath(relative);
        findOrCreateItem(root, pieces, relative, size);
    }

    // The top row started out checked, and slotItemChanged is switched off here, so its mixed
    // state is set by hand.
    if (root->childCount() > 0) {
        for (int i = 0; i < root->childCount(); ++i) {
            if (root->child(i)->checkState(0) != Qt::Checked) {
                root->setCheckState(0, Qt::PartiallyChecked);
                break;
            }
        }
    }
    root->setExpanded(true);
}

// Walks down one piece per call and creates a missing row on the way. For "A/B/" it goes from the
// top row to "A", then to "B", and the last call, with no pieces left, stores "A/B" there. path
// and size describe the last piece.
void SelectiveSyncWidget::findOrCreateItem(QTreeWidgetItem *parent, QStringList pieces, const QString &path,
    qint64 size)
{
    if (pieces.isEmpty()) {
        const QString pathData = Utility::noTrailingSlashPath(path);
        parent->setToolTip(0, pathData);
        parent->setData(0, Qt::UserRole, pathData);
        return;
    }

    const QString name = pieces.takeFirst();
    QTreeWidgetItem *item = nullptr;
    for (int i = 0; i < parent->childCount(); ++i) {
        if (parent->child(i)->text(0) == name) {
            item = parent->child(i);
            break;
        }
    }

    // A row that exists keeps its check state, so listing a folder again does not undo what the
    // user chose.
    if (!item) {
        item = new SelectiveSyncTreeViewItem(parent);
        // Below an unchecked parent everything is unchecked. Otherwise the old blacklist decides:
        // an exact entry unchecks the row, and an entry deeper down makes it partial.
        if (parent->checkState(0) == Qt::Checked || parent->checkState(0) == Qt::PartiallyChecked) {
            item->setCheckState(0, Qt::Checked);
            for (const QString &entry : std::as_const(_oldBlackList)) {
                if (entry == path || entry == QLatin1String("/")) {
                    item->setCheckState(0, Qt::Unchecked);
                    break;
                }
                // No break here, as a later entry may still match exactly: with "A/B/" before
                // "A/", the row "A" is first partial and then unchecked.
                if (entry.startsWith(path))
                    item->setCheckState(0, Qt::PartiallyChecked);
            }
        } else {
            item->setCheckState(0, Qt::Unchecked);
        }
        item->setIcon(0, QFileIconProvider().icon(QFileIconProvider::Folder));
        item->setText(0, name);
        setItemSize(item, size);
        // Whether the folder has subfolders is not known before it is expanded, so the arrow is
        // shown regardless.
        item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    }

    findOrCreateItem(item, pieces, path, size);
}

// Lists a row's subfolders on each expansion. The path sent is relative to the DAV root: with
// "Photos" chosen, the row "2020" is listed as "Photos/2020". The answer is merged into the rows
// already there.
void SelectiveSyncWidget::slotItemExpanded(QTreeWidgetItem *item)
{
    const QString dir = itemPath(item);
    if (dir.isEmpty())
        return;
    QString prefix;
    if (!_folderPath.isEmpty())
        prefix = _folderPath + QLatin1Char('/');
    auto *job = new LsColJob(_account, prefix + dir);
    job->setProperties({"resourcetype", Dav::serverProperty("size")});
    connect(job, &LsColJob::directoryListingSubfolders, this,
        [this, job](const QStringList &subfolders) { updateDirectories(job, subfolders); });
    job->start();
}

// Keeps parents and children consistent after a click. Only rows whose state differs are changed,
// which is what ends the recursion. The state is read afresh before each block, since the block
// above may have changed it.
void SelectiveSyncWidget::slotItemChanged(QTreeWidgetItem *item, int column)
{
    if (column != 0 || _inserting)
        return;

    // Each setCheckState below emits itemChanged again, so a change spreads up and down the tree.
    if (item->checkState(0) == Qt::Checked) {
        if (auto *parent = item->parent(); parent && parent->checkState(0) != Qt::Checked) {
            bool allChecked = true;
            for (int i = 0; i < parent->childCount(); ++i) {
                if (parent->child(i)->checkState(0) != Qt::Checked) {
                    allChecked = false;
                    break;
                }
            }
            // Checking the last unchecked child makes the parent checked; with other children
            // still open, an unchecked parent only becomes partial.
            if (allChecked)
                parent->setCheckState(0, Qt::Checked);
            else if (parent->checkState(0) == Qt::Unchecked)
                parent->setCheckState(0, Qt::PartiallyChecked);
        }
        for (int i = 0; i < item->childCount(); ++i) {
            if (item->child(i)->checkState(0) != Qt::Checked)
                item->child(i)->setCheckState(0, Qt::Checked);
        }
    }

    if (item->checkState(0) == Qt::Unchecked) {
        auto *parent = item->parent();
        // A checked parent becomes partial and no further, even when its last child is unchecked,
        // so unchecking children does not exclude the parent itself.
        if (parent && parent->checkState(0) == Qt::Checked)
            parent->setCheckState(0, Qt::PartiallyChecked);
        for (int i = 0; i < item->childCount(); ++i) {
            if (item->child(i)->checkState(0) != Qt::Unchecked)
                item->child(i)->setCheckState(0, Qt::Unchecked);
        }
        // The top item itself is not left unchecked; it shows its children's mixed state.
        if (!parent)
            item->setCheckState(0, Qt::PartiallyChecked);
    }

    // Passed on from parent to parent, so a mixed state deep in the tree shows up to the top row.
    if (item->checkState(0) == Qt::PartiallyChecked) {
        auto *parent = item->parent();
        if (parent && parent->checkState(0) != Qt::PartiallyChecked)
            parent->setCheckState(0, Qt::PartiallyChecked);
    }
}

// Handles only the listing of the chosen folder. A folder that is not found reads as having no
// subfolders; other errors, or a null reply, give the general message.
void SelectiveSyncWidget::slotLscolFinishedWithError(QNetworkReply *reply)
{
    if (reply && reply->error() == QNetworkReply::ContentNotFoundError)
        _loading->setText(tr("No subfolders currently on the server."));
    else
        _loading->setText(tr("An error occurred while loading the list of sub folders."));
    _loading->resize(_loading->sizeHint());
}

// Collects the folders to leave out, relative to the chosen folder and ending in "/". A null root
// stands for the top row; without one, as before the listing arrives, the result is empty. With
// "A" checked, "B" unchecked and "C" partial but never expanded, an old entry "C/x/" gives "B/"
// and "C/x/".
QStringList SelectiveSyncWidget::createBlackList(QTreeWidgetItem *root) const
{
    if (!root)
        root = _folderTree->topLevelItem(0);
    if (!root)
        return {};

    switch (root->checkState(0)) {
    case Qt::Unchecked:
        // One entry covers the whole subtree, so the children are not visited.
        return {itemPath(root) + QLatin1Char('/')};
    case Qt::Checked:
        return {};
    case Qt::PartiallyChecked:
        break;
    }

    QStringList result;
    if (root->childCount() == 0) {
        // Never listed: keep what the old list excluded below it. Compare with the trailing "/" so
        // that "A" does not claim the entries of its sibling "AB".
        const QString path = itemPath(root);
        // The empty prefix of the top row matches each old entry.
        const QString prefix = path.isEmpty() ? QString() : path + QLatin1Char('/');
        for (const QString &entry : _oldBlackList) {
            if (entry.startsWith(prefix))
                result.append(entry);
        }
        return result;
    }
    for (int i = 0; i < root->childCount(); ++i)
        result += createBlackList(root->child(i));
    return result;
}

QStringList SelectiveSyncWidget::oldBlackList() const
{
    return _oldBlackList;
}

// Adds up the bytes of what is selected, or gives -1 if that is not known. With "A" checked at
// 500, "B" unchecked and 30 bytes of files in the chosen folder, the result is 530.
qint64 SelectiveSyncWidget::estimatedSize(QTreeWidgetItem *root) const
{
    if (!root)
        root = _folderTree->topLevelItem(0);
    if (!root)
        return -1;

    switch (root->checkState(0)) {
    case Qt::Unchecked:
        return 0;
    case Qt::Checked:
        return root->data(1, Qt::UserRole).toLongLong();
    case Qt::PartiallyChecked:
        break;
    }

    // A partial row that was never expanded does not tell which share of its size is selected.
    if (root->childCount() == 0)
        return -1;

    qint64 result = 0;
    for (int i = 0; i < root->childCount(); ++i) {
        const qint64 size = estimatedSize(root->child(i));
        // One unknown part makes the whole sum unknown.
        if (size < 0)
            return size;
        result += size;
    }
    // Files directly in the chosen folder have no row of their own, so their size is added once,
    // at the top.
    if (root == _folderTree->topLevelItem(0))
        result += _rootFilesSize;
    return result;
}

} // namespace Kiv
