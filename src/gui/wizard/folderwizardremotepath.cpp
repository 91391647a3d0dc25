/*
 * Shows the account's remote folders as a tree that fills on demand and records the chosen one in
 * the shared choice. Listings arrive through signals and are merged into the tree; item paths are
 * stored without a leading slash, except the root's "/". The text field and the tree's current
 * item are kept in step: choosing an item writes the text, and typing selects an item or, after a
 * pause, asks the server for the typed path. isComplete() accepts the current item only, and
 * compares it with the folders already synced.
 */
#include "wizard/folderwizardremotepath.h"

#include "ui_folderwizardtargetpage.h"

#include "accounts/accountstate.h"
#include "config/theme.h"
#include "folders/folder.h"
#include "folders/folderman.h"
#include "network/abstractcredentials.h"
#include "network/lscoljob.h"
#include "network/mkcoljob.h"
#include "utility.h"

#include <QDir>
#include <QFileIconProvider>
#include <QHeaderView>
#include <QInputDialog>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QNetworkReply>
#include <QTreeWidgetItem>

// The info threshold keeps the qCDebug message below silent unless logging rules turn it on.
Q_LOGGING_CATEGORY(lcWizard, "corvane.gui.wizard", QtInfoMsg)

namespace Kiv {

namespace {

QTreeWidgetItem *childItemWithText(QTreeWidgetItem *parent, const QString &text)
{
    for (int i = 0; i < parent->childCount(); ++i) {
        QTreeWidgetItem *child = parent->child(i);
        if (child->text(0) == text)
            return child;
    }
    return nullptr;
}

} // namespace

FolderWizardRemotePath::FolderWizardRemotePath(const AccountPtr &account, const FolderMan *folderMan,
    FolderWizardChoice *choice)
    : _ui(std::make_unique<Ui::FolderWizardTargetPage>())
    , _account(account)
    , _folderMan(folderMan)
    , _choice(choice)
{
    _ui->setupUi(this);
    _ui->warnFrame->hide();
    _ui->folderTreeWidget->setSortingEnabled(true);
    _ui->folderTreeWidget->sortByColumn(0, Qt::AscendingOrder);

    connect(_ui->addFolderButton, &QAbstractButton::clicked, this, &FolderWizardRemotePath::slotAddRemoteFolder);
    connect(_ui->refreshButton, &QAbstractButton::clicked, this, &FolderWizardRemotePath::slotRefreshFolders);
    connect(_ui->folderTreeWidget, &QTreeWidget::itemExpanded, this, &FolderWizardRemotePath::slotItemExpanded);
    connect(_ui->folderTreeWidget, &QTreeWidget::currentItemChanged, this,
        &FolderWizardRemotePath::slotCurrentItemChanged);
    // textEdited fires for typing only, so the setText() calls in this class do not come back here
    // as edits.
    connect(_ui->folderEntry, &QLineEdit::textEdited, this, &FolderWizardRemotePath::slotFolderEntryEdited);

    // Each further edit restarts the single shot, so a path is looked up only once the typing
    // pauses.
    _lscolTimer.setInterval(typedPathDelayMs);
    _lscolTimer.setSingleShot(true);
    connect(&_lscolTimer, &QTimer::timeout, this, &FolderWizardRemotePath::slotLsColFolderEntry);

    _ui->folderTreeWidget->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    _ui->folderTreeWidget->header()->setStretchLastSection(false);
    changeStyle();
}

FolderWizardRemotePath::~FolderWizardRemotePath() = default;

// An empty message hides the frame. The method is const so that isComplete() can report overlaps
// through it.
void FolderWizardRemotePath::showWarn(const QString &message) const
{
    if (message.isEmpty()) {
        _ui->warnFrame->hide();
        return;
    }
    _ui->warnFrame->show();
    _ui->infoLabel->hide();
    _ui->warnLabel->show();
    _ui->warnLabel->setText(message);
}

void FolderWizardRemotePath::initializePage()
{
    showWarn();
    slotRefreshFolders();
}

void FolderWizardRemotePath::cleanupPage()
{
    showWarn();
}

void FolderWizardRemotePath::slotRefreshFolders()
{
    _encryptedPaths.clear();
    // The order relies on the answer coming later: the tree is emptied after the request has
    // started and before its entries arrive.
    startFolderListing(QStringLiteral("/"));
    _ui->folderTreeWidget->clear();
    _ui->folderEntry->clear();
}

LsColJob *FolderWizardRemotePath::startFolderListing(const QString &path)
{
    auto *job = new LsColJob(_account, path);
    job->setProperties({"resourcetype", Dav::serverProperty("is-encrypted")});
    connect(job, &LsColJob::directoryListingSubfolders, this, &FolderWizardRemotePath::slotUpdateDirectories);
    connect(job, &LsColJob::finishedWithError, this,
        [this, job](QNetworkReply *reply) { handleLsColNetworkError(job, reply); });
    connect(job, &LsColJob::directoryListingIterated, this, &FolderWizardRemotePath::slotGatherEncryptedPaths);
    job->start();
    return job;
}

void FolderWizardRemotePath::slotGatherEncryptedPaths(const QString &path, const QMap<QString, QString> &properties)
{
    if (properties.value(QStringLiteral("is-encrypted")) != QLatin1String("1"))
        return;
    const QString webdavFolder = _account->davUrl().path(QUrl::FullyDecoded);
    // Cuts the server's dav path off: with "/dav/" as that path, "/dav/Photos" becomes "Photos".
    _encryptedPaths.append(path.mid(webdavFolder.size()));
}

void FolderWizardRemotePath::slotUpdateDirectories(const QStringList &paths)
{
    QString webdavFolder = _account->davUrl().path(QUrl::FullyDecoded);

    QTreeWidgetItem *root = _ui->folderTreeWidget->topLevelItem(0);
    if (!root) {
        root = new QTreeWidgetItem(_ui->folderTreeWidget);
        root->setText(0, Theme::instance()->appNameGUI());
        root->setIcon(0, Theme::instance()->applicationIcon());
        root->setToolTip(0, tr("Choose this to sync the entire account"));
        root->setData(0, Qt::UserRole, QStringLiteral("/"));
    }
    QStringList sortedList = paths;
    Utility::sortFilenames(sortedList);
    for (QString path : std::as_const(sortedList)) {
        path.remove(webdavFolder);
        // Only a path longer than the encrypted one counts as inside it, so the encrypted folder
        // itself stays in the tree.
        const bool insideEncrypted = std::any_of(_encryptedPaths.cbegin(), _encryptedPaths.cend(),
            [&path](const QString &encrypted) { return encrypted.size() < path.size() && path.startsWith(encrypted); });
        if (insideEncrypted)
            continue;
        QStringList parts = path.split(QLatin1Char('/'));
        // A trailing slash gives an empty last part: "Photos/2020/" becomes "Photos", "2020" and
        // "". An entry for the root itself, empty once its prefix is cut, ends with no parts and
        // adds nothing.
        if (!parts.isEmpty() && parts.last().isEmpty())
            parts.removeLast();
        insertFolderPath(root, parts);
    }
    root->setExpanded(true);
}

// Goes down one level per call, reusing items that exist and creating the others. For
// "Photos/2020" below the root it makes "Photos" and then "Photos/2020" as stored paths.
void FolderWizardRemotePath::insertFolderPath(QTreeWidgetItem *parent, QStringList parts)
{
    if (parts.isEmpty())
        return;
    const QString name = parts.takeFirst();
    const QString parentPath = parent->data(0, Qt::UserRole).toString();
    const QString path = parentPath == QLatin1String("/") ? name : parentPath + QLatin1Char('/') + name;
    QTreeWidgetItem *item = childItemWithText(parent, name);
    if (!item) {
        item = new QTreeWidgetItem(parent);
        item->setIcon(0, QFileIconProvider().icon(QFileIconProvider::Folder));
        item->setText(0, name);
        item->setData(0, Qt::UserRole, path);
        item->setToolTip(0, path);
        // Shows the arrow before anything is known about sub-folders; expanding the item is what
        // asks for them.
        item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    }
    insertFolderPath(item, parts);
}

void FolderWizardRemotePath::slotItemExpanded(QTreeWidgetItem *item)
{
    startFolderListing(item->data(0, Qt::UserRole).toString());
}

void FolderWizardRemotePath::slotCurrentItemChanged(QTreeWidgetItem *current)
{
    // Without a current item the text is left as it is, so dropping the selection during typing
    // does not erase the input.
    if (current) {
        QString path = current->data(0, Qt::UserRole).toString();
        _ui->addFolderButton->setEnabled(!_encryptedPaths.contains(path));
        if (!path.startsWith(QLatin1Char('/')))
            path.prepend(QLatin1Char('/'));
        _ui->folderEntry->setText(path);
    }
    emit completeChanged();
}

void FolderWizardRemotePath::slotFolderEntryEdited(const QString &text)
{
    if (selectTreeItemForPath(text)) {
        _lscolTimer.stop();
        return;
    }
    // Without a current item the page is incomplete until the typed path has been found.
    _ui->folderTreeWidget->setCurrentItem(nullptr);
    _lscolTimer.start();
}

// Follows the path from the root by name: "/Photos/2020/" is cut to "Photos/2020" and takes two
// steps, while an empty text and "/" select the root. It fails if a part is not in the tree yet.
bool FolderWizardRemotePath::selectTreeItemForPath(const QString &path)
{
    QString cleaned = path;
    if (cleaned.startsWith(QLatin1Char('/')))
        cleaned.remove(0, 1);
    if (cleaned.endsWith(QLatin1Char('/')))
        cleaned.chop(1);
    QTreeWidgetItem *item = _ui->folderTreeWidget->topLevelItem(0);
    if (!cleaned.isEmpty()) {
        const QStringList parts = cleaned.split(QLatin1Char('/'));
        for (const QString &part : parts) {
            if (!item)
                return false;
            item = childItemWithText(item, part);
        }
    }
    if (!item)
        return false;
    // An added trailing slash leads to the item that is already current; no change is signalled
    // then and the typed text stays.
    _ui->folderTreeWidget->setCurrentItem(item);
    _ui->folderTreeWidget->scrollToItem(item);
    return true;
}

void FolderWizardRemotePath::slotLsColFolderEntry()
{
    QString path = _ui->folderEntry->text();
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    LsColJob *job = startFolderListing(path);
    // Only the typed path's sub-folders are wanted; encrypted paths are not gathered for it.
    disconnect(job, nullptr, this, nullptr);
    // The disconnect above also dropped the error handler, so it is connected anew.
    connect(job, &LsColJob::finishedWithError, this,
        [this, job](QNetworkReply *reply) { handleLsColNetworkError(job, reply); });
    connect(job, &LsColJob::directoryListingSubfolders, this, &FolderWizardRemotePath::slotTypedPathFound);
}

void FolderWizardRemotePath::slotTypedPathFound(const QStringList &subpaths)
{
    // The items must exist before they can be selected; an entry "Photos/2020/May" also creates
    // the levels above it.
    slotUpdateDirectories(subpaths);
    selectTreeItemForPath(_ui->folderEntry->text());
}

void FolderWizardRemotePath::handleLsColNetworkError(LsColJob *job, QNetworkReply *reply)
{
    // A 404 is a normal answer while a path is only half typed, so it gives no warning.
    if (reply && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 404) {
        _ui->warnFrame->hide();
        return;
    }
    showWarn(tr("Failed to list a folder. Error: %1").arg(job->errorStringParsingBody()));
}

void FolderWizardRemotePath::slotAddRemoteFolder()
{
    QTreeWidgetItem *current = _ui->folderTreeWidget->currentItem();
    const QString parent = current ? current->data(0, Qt::UserRole).toString() : QStringLiteral("/");
    auto *dialog = new QInputDialog(this);
    dialog->setObjectName(QStringLiteral("createRemoteFolderDialog"));
    dialog->setWindowTitle(tr("Create Remote Folder"));
    dialog->setLabelText(tr("Enter the name of the new folder to be created below \"%1\":").arg(parent));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QInputDialog::textValueSelected, this, &FolderWizardRemotePath::slotCreateRemoteFolder);
    // open() returns at once; the name comes back through the signal and the dialog deletes itself
    // on closing.
    dialog->open();
}

void FolderWizardRemotePath::slotCreateRemoteFolder(const QString &folder)
{
    if (folder.isEmpty())
        return;
    QTreeWidgetItem *current = _ui->folderTreeWidget->currentItem();
    QString fullPath;
    // The root is left out because its "/" would double the slash: "May" becomes "/May" there and
    // "Photos/May" below "Photos".
    if (current && current != _ui->folderTreeWidget->topLevelItem(0))
        fullPath = current->data(0, Qt::UserRole).toString();
    fullPath += QLatin1Char('/') + folder;

    auto *job = new MkColJob(_account, fullPath, this);
    connect(job, &MkColJob::finishedWithoutError, this, [this, job] { createRemoteFolderFinished(job->path()); });
    connect(job, &AbstractNetworkJob::networkError, this, &FolderWizardRemotePath::slotHandleMkdirNetworkError);
    job->start();
}

void FolderWizardRemotePath::createRemoteFolderFinished(const QString &path)
{
    qCDebug(lcWizard) << "webdav mkdir request finished";
    showWarn(tr("Folder was successfully created on %1.").arg(Theme::instance()->appNameGUI()));
    // The refresh empties the text field, so the path is set after it; setText() starts no timer,
    // hence the direct lookup that follows.
    slotRefreshFolders();
    _ui->folderEntry->setText(path);
    slotLsColFolderEntry();
}

void FolderWizardRemotePath::slotHandleMkdirNetworkError(QNetworkReply *reply)
{
    qCWarning(lcWizard) << "webdav mkdir request failed:"
                        << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(reply ? reply->error() : 0);
    if (_account->credentials() && reply && !_account->credentials()->stillValid(reply))
        showWarn(tr("Authentication failed accessing %1").arg(Theme::instance()->appNameGUI()));
    else
        showWarn(tr("Failed to create the folder on %1. Please check manually.").arg(Theme::instance()->appNameGUI()));
}

// Besides answering, it stores the path in the choice and updates the warning. The path is written
// even when the page turns out incomplete.
bool FolderWizardRemotePath::isComplete() const
{
    QTreeWidgetItem *current = _ui->folderTreeWidget->currentItem();
    if (!current)
        return false;
    QString dir = current->data(0, Qt::UserRole).toString();
    if (!dir.startsWith(QLatin1Char('/')))
        dir.prepend(QLatin1Char('/'));
    _choice->targetPath = dir;

    // Syncing the same remote folder twice, a folder inside a synced one or a folder that holds one
    // would bring the same files into two places: the page stays incomplete in all three cases.
    bool overlap = false;
    for (Folder *folder : _folderMan->folderMap()) {
        if (folder->accountState()->account() != _account)
            continue;
        // The trailing slash makes the inside test respect whole names: with "/Photos/" synced,
        // "/Photos/2020" lies inside and "/Photos2" does not.
        const QString remote = folder->remotePathWithTrailingSlash();
        const QString local = folder->cleanLocalPath();
        // cleanPath() drops the trailing slash, so "/Photos" and "/Photos/" are equal.
        if (QDir::cleanPath(dir) == QDir::cleanPath(remote)) {
            showWarn(tr("Please choose a different location. %1 is already being synced to %2.")
                         .arg(Utility::escape(remote), Utility::escape(local)));
            overlap = true;
            break;
        }
        if (dir.startsWith(remote)) {
            _ui->warnFrame->show();
            _ui->warnLabel->hide();
            _ui->infoLabel->show();
            _ui->infoLabel->setText(tr("You are already syncing the subfolder %1 at %2.")
                                        .arg(Utility::escape(dir), Utility::escape(local)));
            overlap = true;
            break;
        }
        // The reverse case: "/" is refused once "/Photos/" is synced.
        if (remote.startsWith(dir)) {
            showWarn(tr("Please choose a different location. %1 is already being synced to %2.")
                         .arg(Utility::escape(remote), Utility::escape(local)));
            overlap = true;
            break;
        }
    }
    // Clear only a message of ours: other messages (a created folder) stay.
    if (!overlap && _showsOverlap)
        showWarn();
    // Tells the next call whether the visible message came from here.
    _showsOverlap = overlap;
    return !overlap;
}

void FolderWizardRemotePath::changeEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
    case QEvent::ThemeChange:
        changeStyle();
        break;
    default:
        break;
    }
    FormatWarningsWizardPage::changeEvent(event);
}

void FolderWizardRemotePath::changeStyle()
{
    _ui->warnLabel->setPalette(warningPalette(_ui->warnLabel->palette()));
}

} // namespace Kiv
