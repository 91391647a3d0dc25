/*
 * Lets the user pick a local folder and one of three sync modes, then holds the wizard until the
 * folders exist. The folder path lives in the shared SetupWizardContext, while the mode lives in
 * the radio buttons and the excluded folders in _blackList. Changes of folder, size or selection
 * go through refreshStatus(), which checks path and free space again and updates the labels. The
 * first successful validatePage() check only emits createLocalAndRemoteFolders and returns false.
 * The receiver answers with markFoldersCreated(), after which validation passes, or with
 * setErrorString(), which ends the waiting.
 */
#include "fenwoldadvancedsetuppage.h"

#include "account/account.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "folders/folderman.h"
#include "network/abstractcredentials.h"
#include "network/lscoljob.h"
#include "network/propfindjob.h"
#include "services/avatarjob.h"
#include "ui_fenwoldadvancedsetuppage.h"
#include "utility.h"
#include "vfs.h"
#include "vfspluginloader.h"
#include "widgets/accessibleradiobutton.h"
#include "widgets/elidedlabel.h"
#include "widgets/qprogressindicator.h"
#include "widgets/wizardutils.h"
#include "wizard/selectivesyncdialog.h"
#include "wizard/setupwizardcontext.h"

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QNetworkReply>
#include <QStorageInfo>
#include <QTimer>

namespace Kiv {

FenwoldAdvancedSetupPage::FenwoldAdvancedSetupPage(SetupWizardContext *context, const FolderMan *folderMan)
    : QWizardPage()
    , _ui(std::make_unique<::Ui::FenwoldAdvancedSetupPage>())
    , _spinner(new QProgressIndicator(this))
    , _context(context)
    , _folderMan(folderMan)
    , _pathLabel(new ElidedLabel)
{
    // rSelectiveSync and rVirtualFileSync are radio buttons even while they cannot be checked.
    installAccessibleRadioButtons();
    // The accessible radio button support is installed before this call because setupUi() is what
    // creates the buttons.
    _ui->setupUi(this);

    // refreshStatus() shows and hides some of these widgets as the folder changes. Keeping their
    // space reserved stops the layout from jumping.
    const auto resolutionChildren = _ui->resolutionWidget->findChildren<QWidget *>();
    for (QWidget *child : resolutionChildren) {
        QSizePolicy policy = child->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        child->setSizePolicy(policy);
    }

    _pathLabel->setElideMode(Qt::ElideMiddle);
    _pathLabel->setAlignment(Qt::AlignCenter);
    _pathLabel->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    _ui->locationsGridLayout->addWidget(_pathLabel, 3, 3);

    // These labels show paths, names and addresses that come from the user or the server. With the
    // default automatic format, text that looks like HTML would be rendered instead of shown as it
    // is.
    _pathLabel->setTextFormat(Qt::PlainText);
    _ui->userNameLabel->setTextFormat(Qt::PlainText);
    _ui->serverAddressLabel->setTextFormat(Qt::PlainText);
    _ui->localFolderDescriptionLabel->setTextFormat(Qt::PlainText);

    // Registering the check box lets the rest of the wizard read it with
    // field("FWSyncFromScratch") without access to this page.
    registerField(QStringLiteral("FWSyncFromScratch"), _ui->cbSyncFromScratch);

    QSizePolicy spinnerPolicy = _spinner->sizePolicy();
    spinnerPolicy.setRetainSizeWhenHidden(true);
    _spinner->setSizePolicy(spinnerPolicy);
    _ui->resultLayout->addWidget(_spinner);
    stopSpinner();

    WizardUtils::setupThemeMedia(_ui->topLabel, _ui->bottomLabel);

    for (QLabel *label : {static_cast<QLabel *>(_pathLabel), _ui->lFreeSpace, _ui->lSyncEverythingSizeLabel,
             _ui->lSelectiveSyncSizeLabel, _ui->serverAddressLabel}) {
        WizardUtils::dimHintLabel(label);
    }

    connect(_ui->pbSelectLocalFolder, &QAbstractButton::clicked, this, &FenwoldAdvancedSetupPage::slotSelectFolder);
    // nextId() ends the wizard here, so the last button is the one that starts folder creation.
    setButtonText(QWizard::FinishButton, tr("Connect"));

    Theme *theme = Theme::instance();
    if (theme->enforceVirtualFilesSyncFolder()) {
        _ui->rSyncEverything->setDisabled(true);
        _ui->rSelectiveSync->setDisabled(true);
        _ui->bSelectiveSync->setDisabled(true);
    }

    // These connections use clicked, which setChecked() does not emit, so setRadioChecked() can
    // change the mode from code without running the slots again or opening a dialog.
    connect(_ui->rSyncEverything, &QAbstractButton::clicked, this,
        &FenwoldAdvancedSetupPage::slotSyncEverythingClicked);
    connect(_ui->rSelectiveSync, &QAbstractButton::clicked, this, &FenwoldAdvancedSetupPage::slotSelectiveSyncClicked);
    connect(_ui->rVirtualFileSync, &QAbstractButton::clicked, this,
        &FenwoldAdvancedSetupPage::slotVirtualFileSyncClicked);
    // This one uses toggled because the button gets its check from setRadioChecked(), not from the
    // click. Virtual files and selective sync exclude each other, so the excluded folders and
    // their size are dropped.
    connect(_ui->rVirtualFileSync, &QAbstractButton::toggled, this, [this](bool checked) {
        if (checked) {
            _ui->lSelectiveSyncSizeLabel->clear();
            _blackList.clear();
        }
    });
    // The button opens the same dialog as the radio button, so an existing selection can be edited
    // again.
    connect(_ui->bSelectiveSync, &QAbstractButton::clicked, this, &FenwoldAdvancedSetupPage::slotSelectiveSyncClicked);

    const int iconSize = Theme::isHidpi() ? 128 : 64;
    _ui->lServerIcon->setPixmap(theme->applicationIcon().pixmap(iconSize));

    if (theme->wizardHideExternalStorageConfirmationCheckbox())
        _ui->confCheckBoxExternal->hide();
    if (theme->wizardHideFolderSizeLimitCheckbox()) {
        _ui->confCheckBoxSize->hide();
        _ui->confSpinBox->hide();
        _ui->confTraillingSizeLabel->hide();
    }

    QString experimentalSuffix = tr("(experimental)");
    // With this mode virtual files are the preselected choice and lose the "experimental" suffix.
    // initializePage() may still take the choice back when the option is not offered.
    if (bestAvailableVfsMode() == Vfs::WindowsCfApi) {
        experimentalSuffix.clear();
        setRadioChecked(_ui->rVirtualFileSync);
    }
    _ui->rVirtualFileSync->setText(
        tr("Use &virtual files instead of downloading content immediately %1").arg(experimentalSuffix));
}

FenwoldAdvancedSetupPage::~FenwoldAdvancedSetupPage()
{
    // Deleting a child widget also removes it from its parent, so the child cleanup that follows
    // in the base class cannot delete the label a second time.
    delete _pathLabel;
}

// Makes `radio` the chosen mode. Code that changes the mode must come through here, because a
// plain setChecked() has no effect on a button that is not checkable.
void FenwoldAdvancedSetupPage::setRadioChecked(QAbstractButton *radio)
{
    // rSelectiveSync and rVirtualFileSync are not checkable, so clicking them only runs their
    // slots; they become checked only here.
    radio->setCheckable(true);
    // The new button is checked before the others stop being checkable. Choosing rSyncEverything,
    // for example, checks it and then makes both other buttons uncheckable, so the next click on
    // either of them runs its slot without moving the mark.
    radio->setChecked(true);
    if (radio != _ui->rSelectiveSync)
        _ui->rSelectiveSync->setCheckable(false);
    if (radio != _ui->rVirtualFileSync)
        _ui->rVirtualFileSync->setCheckable(false);
}

// Runs when the wizard enters the page. It settles which modes are offered, puts a suggested
// folder into the context, and starts the size and avatar requests, whose answers arrive later and
// update the labels.
void FenwoldAdvancedSetupPage::initializePage()
{
    WizardUtils::setupErrorLabel(_ui->errorLabel);

    Theme *theme = Theme::instance();
    if (theme->disableVirtualFilesSyncFolder() || !theme->showVirtualFilesOption()
        || bestAvailableVfsMode() == Vfs::Off) {
        // A hidden choice must not stay chosen.
        if (_ui->rVirtualFileSync->isChecked())
            setRadioChecked(_ui->rSyncEverything);
        // updateVirtualFilesOption() tests this hidden state, so a later choice of folder does not
        // bring the option back to life.
        _ui->rVirtualFileSync->hide();
        _ui->wSyncStrategyLayout->removeItem(_ui->lVirtualFileSync);
    }

    _creatingFolders = false;
    _ui->lSelectiveSyncSizeLabel->clear();
    _ui->lSyncEverythingSizeLabel->clear();

    const FolderMan *folderMan = _folderMan;
    const QString current = _context->localFolder();
    QString suggested = folderMan
        ? folderMan->suggestPathForNewSyncFolder(current, accountServerUrl(), FolderMan::NewFolderType::NewFolder)
        : current;
    // A folder set in the configuration replaces the suggestion above. It is passed as
    // ExistingFolder rather than NewFolder, and without a folder manager it is not applied.
    const QString overrideLocalDir = ConfigFile().overrideLocalDir();
    if (!overrideLocalDir.isEmpty() && folderMan) {
        suggested = folderMan->suggestPathForNewSyncFolder(overrideLocalDir, accountServerUrl(),
            FolderMan::NewFolderType::ExistingFolder);
    }
    _context->setLocalFolder(suggested);

    // This has to follow setLocalFolder(), since the path check, the labels and the free space all
    // read the path back from the context.
    refreshStatus();

    // The focus is set from the event loop, after the current page change has run its course. The
    // wizard and its button are looked up again at that point.
    QTimer::singleShot(0, this, [this] {
        if (wizard() && wizard()->button(QWizard::FinishButton))
            wizard()->button(QWizard::FinishButton)->setFocus();
    });

    // Asks for the size of the remote folder as it is set now; a later setRemoteFolder() does not
    // repeat the request. Until the answer comes, _remoteSize keeps its former value, which is -1
    // at first.
    auto *quotaJob = new PropfindJob(_context->account(), _remotePath, this);
    quotaJob->setProperties({Dav::serverProperty("size")});
    connect(quotaJob, &PropfindJob::result, this, &FenwoldAdvancedSetupPage::slotQuotaRetrieved);
    connect(quotaJob, &PropfindJob::finishedWithError, this, &FenwoldAdvancedSetupPage::slotQuotaRetrievedWithError);
    quotaJob->start();

    if (theme->wizardSelectiveSyncDefaultNothing()) {
        // The single entry "/" stands for excluding everything. The selection dialog then opens
        // from the event loop, and slotSelectiveSyncClicked() recognises this value if the user
        // cancels.
        _blackList = QStringList{QStringLiteral("/")};
        setRadioChecked(_ui->rSelectiveSync);
        QTimer::singleShot(0, this, &FenwoldAdvancedSetupPage::slotSelectiveSyncClicked);
    }

    const ConfigFile cfg;
    const auto newFolderLimit = cfg.newBigFolderSizeLimit();
    _ui->confCheckBoxSize->setChecked(newFolderLimit.first);
    _ui->confSpinBox->setValue(static_cast<int>(newFolderLimit.second));
    _ui->confCheckBoxExternal->setChecked(cfg.confirmExternalStorage());

    loadUserAvatar();
    fillAccountLabels();
    applyStyle();

    // Deferred because the step may accept the whole dialog, which should not happen while the
    // page is still being initialized.
    if (theme->forceOverrideServerUrl())
        QTimer::singleShot(0, this, &FenwoldAdvancedSetupPage::forcedOverrideStep);
}

void FenwoldAdvancedSetupPage::forcedOverrideStep()
{
    // The handler is connected before accept() is called below, so it also runs when this function
    // itself closes the wizard. Clearing both overrides keeps them from applying to the next
    // setup.
    connect(_context->dialog(), &QDialog::accepted, this, [] {
        ConfigFile cfg;
        cfg.setOverrideServerUrl(QString());
        cfg.setOverrideLocalDir(QString());
    });
    // With a local folder already given by the configuration, the dialog is accepted without
    // waiting for the user.
    if (!ConfigFile().overrideLocalDir().isEmpty())
        _context->dialog()->accept();
}

void FenwoldAdvancedSetupPage::fillAccountLabels()
{
    const auto account = _context->account();
    // The address without its scheme; an address such as "127.0.0.1:8080/" is no URL of its own
    // once the scheme is gone, yet it is what the user must see rather than the form's placeholder.
    QString serverUrl = account->url().adjusted(QUrl::RemoveUserInfo).toString();
    serverUrl.replace(account->url().scheme() + QStringLiteral("://"), QString());
    _ui->serverAddressLabel->setText(serverUrl);
    _ui->userNameLabel->setText(account->davDisplayName());
}

void FenwoldAdvancedSetupPage::loadUserAvatar()
{
    const auto account = _context->account();
    // The application icon is shown first and stays if the account is a public share link, the
    // request fails, or the avatar comes back null.
    _ui->lServerIcon->setPixmap(Theme::instance()->applicationIcon().pixmap(32));
    if (account->isPublicShareLink())
        return;
    // High-density screens ask for 64 pixels instead of 32.
    auto *avatarJob = new AvatarJob(account, account->davUser(), Theme::isHidpi() ? 64 : 32, this);
    avatarJob->setTimeout(20000);
    connect(avatarJob, &AvatarJob::avatarPixmap, this, [this](const QImage &avatarImage) {
        if (avatarImage.isNull())
            return;
        _ui->lServerIcon->setPixmap(QPixmap::fromImage(AvatarJob::makeCircularAvatar(avatarImage)));
    });
    avatarJob->start();
}

// The colours are worked out from the palette at the moment of the call, so this must run again
// whenever the style changes; slotStyleChanged() does that.
void FenwoldAdvancedSetupPage::applyStyle()
{
    const QColor window = palette().color(QPalette::Window);
    _spinner->setColor(Theme::isDarkColor(window) ? Qt::white : Qt::black);
    _ui->syncLogoLabel->setPixmap(
        Theme::createColorAwareIcon(QStringLiteral(":/client/theme/sync-arrow.svg"), palette()).pixmap(50, 50));
    const QString folderPath = Theme::instance()->isBranded()
        ? Theme::hidpiFileName(Theme::instance()->themePrefix() + QStringLiteral("colored/folder.png"))
        : Theme::hidpiFileName(QStringLiteral(":/client/theme/colored/folder.png"));
    _ui->lLocal->setPixmap(QPixmap(folderPath));
}

void FenwoldAdvancedSetupPage::slotStyleChanged()
{
    applyStyle();
}

// Builds the address that FolderMan uses to suggest and check folders: the server address with the
// account's user name but no password. User data typed into the address is removed first, so the
// name can only come from the credentials.
QUrl FenwoldAdvancedSetupPage::accountServerUrl() const
{
    QUrl url(_context->serverUrlText(), QUrl::TolerantMode);
    url = url.adjusted(QUrl::RemoveUserInfo);
    // Only the user name is needed; the credentials object goes at once.
    const std::unique_ptr<AbstractCredentials> credentials(_context->credentials());
    // DecodedMode takes a percent sign in the user name literally rather than as the start of an
    // escape sequence.
    if (credentials)
        url.setUserName(credentials->user(), QUrl::DecodedMode);
    return url;
}

// Returns the message to show and, as a side effect, sets _localPathAccepted, on which
// isComplete() depends. The two can differ: SameFolderSameServer comes with a message but is still
// accepted. Without a folder manager, any path that is not empty is accepted.
QString FenwoldAdvancedSetupPage::checkLocalPath(const QString &path)
{
    const FolderMan *folderMan = _folderMan;
    if (!folderMan) {
        _localPathAccepted = !path.isEmpty();
        return QString();
    }
    const auto [code, message] = folderMan->checkPathValidityForNewFolder(path, accountServerUrl());
    _localPathAccepted = message.isEmpty() || code == FolderMan::PathValidityResult::SameFolderSameServer;
    return message;
}

// Brings everything that depends on the folder up to date. Call it after a change to the path, the
// remote size or the selection.
void FenwoldAdvancedSetupPage::refreshStatus()
{
    const QString locFolder = localFolder();
    QString errorMessage = checkLocalPath(locFolder);

    QString syncModeText;
    if (!_remotePath.isEmpty() && _remotePath != QLatin1String("/")) {
        // The remote path and the local folder end up in a label that may interpret markup, so the
        // finished sentence is escaped.
        syncModeText = Utility::escape(
            tr("%1 folder \"%2\" is synced to local folder \"%3\"")
                .arg(Theme::instance()->appName(), _remotePath, QDir::toNativeSeparators(locFolder)));
        _ui->rSyncEverything->setText(tr("Sync the folder \"%1\"").arg(_remotePath));
    }

    // The test for an empty path is needed because QDir treats an empty path as the current
    // directory. Hidden entries are not listed by this filter, so a folder that holds only hidden
    // files counts as empty.
    const bool dirNotEmpty = !locFolder.isEmpty()
        && !QDir(locFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty();
    if (dirNotEmpty)
        syncModeText += tr("Warning: The local folder is not empty. Pick a resolution!");
    // The sentence about the remote folder shares this label with the warning, so it too is
    // visible only when the local folder has content.
    _ui->syncModeLabel->setVisible(dirNotEmpty);
    _ui->rKeepLocal->setVisible(dirNotEmpty);
    _ui->cbSyncFromScratch->setVisible(dirNotEmpty);

    _pathLabel->setText(QDir::toNativeSeparators(locFolder));
    _ui->lFreeSpace->setText(
        tr("%1 free space", "%1 gets replaced with the size and a matching unit. Example: 3 MB or 5 GB")
            .arg(Utility::octetsToString(freeLocalSpace())));

    _ui->syncModeLabel->setText(syncModeText);
    // The height is taken from the size hint, so the text must be set first.
    _ui->syncModeLabel->setFixedHeight(_ui->syncModeLabel->sizeHint().height());

    // A lack of space replaces the path message on screen but leaves _localPathAccepted alone, so
    // it does not by itself make the page incomplete.
    const QString spaceMessage = freeSpaceMessage();
    if (!spaceMessage.isEmpty())
        errorMessage = spaceMessage;

    setErrorString(errorMessage);
    emit completeChanged();
}

QString FenwoldAdvancedSetupPage::freeSpaceMessage() const
{
    const qint64 needed = _ui->rSyncEverything->isChecked() ? _remoteSize : _selectedSize;
    // Equal counts as too little: 1000 bytes free for 1000 needed gives the message. A needed size
    // of -1 means unknown and lets any readable amount through, even 0. Storage that cannot be
    // read is reported as -1 and gives the message even then, since -1 <= -1.
    if (freeLocalSpace() <= needed)
        return tr("There isn't enough free space in the local folder!");
    return QString();
}

qint64 FenwoldAdvancedSetupPage::freeLocalSpace() const
{
    QString path = localFolder();
    // A folder that is still to be created cannot be measured itself. If its path contains the
    // home folder, the space available there is used in its place.
    if (!QDir(path).exists()) {
        const QString home = QDir::homePath();
        if (path.contains(home))
            path = home;
    }
    const QStorageInfo storage(QDir::toNativeSeparators(path));
    if (!storage.isValid())
        return -1;
    return storage.bytesAvailable();
}

void FenwoldAdvancedSetupPage::slotSelectFolder()
{
    auto *dialog = new QFileDialog(nullptr, tr("Local Sync Folder"), QDir::homePath());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setWindowModality(Qt::ApplicationModal);
    // Using the page as context drops this connection if the page goes first. The file dialog has
    // no parent and deletes itself on closing.
    connect(dialog, &QFileDialog::finished, this, [this, dialog](int result) {
        const QString dir = result == QDialog::Accepted && !dialog->selectedFiles().isEmpty()
            ? dialog->selectedFiles().constFirst()
            : QString();
        if (!dir.isEmpty()) {
            // This comes before refreshStatus() because it may switch the mode to rSyncEverything,
            // and the mode decides which size the free space is compared with.
            updateVirtualFilesOption(dir);
            _context->setLocalFolder(dir);
            refreshStatus();
        }
        // The space verdict alone, as after a change of the sync mode; the path verdict stays.
        const QString spaceMessage = freeSpaceMessage();
        if (!spaceMessage.isEmpty())
            setErrorString(spaceMessage);
    });
    dialog->open();
}

void FenwoldAdvancedSetupPage::updateVirtualFilesOption(const QString &path)
{
    // isHidden() reports only an explicit hide(), so the option is not mistaken for hidden when
    // the page itself is not on screen.
    if (_ui->rVirtualFileSync->isHidden())
        return;
    if (Utility::isPathWindowsDrivePartitionRoot(path)) {
        _ui->rVirtualFileSync->setText(
            tr("Virtual files are not supported for Windows partition roots as local folder. "
               "Please choose a valid subfolder under drive letter."));
        // A drive root such as D: moves the choice to syncing everything. Picking a subfolder
        // afterwards enables the option again but does not select it.
        setRadioChecked(_ui->rSyncEverything);
        _ui->rVirtualFileSync->setEnabled(false);
    } else {
        const QString suffix = bestAvailableVfsMode() == Vfs::WindowsCfApi ? QString() : tr("(experimental)");
        _ui->rVirtualFileSync->setText(
            tr("Use &virtual files instead of downloading content immediately %1").arg(suffix));
        _ui->rVirtualFileSync->setEnabled(true);
    }
}

void FenwoldAdvancedSetupPage::slotSyncEverythingClicked()
{
    _ui->lSelectiveSyncSizeLabel->clear();
    // The mode must change before freeSpaceMessage() is called below, because that reads
    // rSyncEverything to decide which size is needed.
    setRadioChecked(_ui->rSyncEverything);
    _blackList.clear();
    const QString spaceMessage = freeSpaceMessage();
    if (!spaceMessage.isEmpty())
        setErrorString(spaceMessage);
}

// Opens the folder selection and applies its outcome when it closes. The radio button is not
// checked by the click, so cancelling leaves the earlier mode in place, except when everything was
// excluded by default.
void FenwoldAdvancedSetupPage::slotSelectiveSyncClicked()
{
    auto *dialog = new SelectiveSyncDialog(_context->account(), _folderMan, _remotePath, _blackList, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::finished, this, [this, dialog](int result) {
        bool updateBlackList = false;
        if (result == QDialog::Accepted) {
            _blackList = dialog->createBlackList();
            updateBlackList = true;
        } else if (_blackList == QStringList(QStringLiteral("/"))) {
            // Cancelling while the list is just "/" takes over the dialog's old list, so that the
            // placeholder does not remain as the selection.
            _blackList = dialog->oldBlackList();
            updateBlackList = true;
        }
        if (updateBlackList) {
            if (!_blackList.isEmpty()) {
                // The blocker silences this button alone; another button that loses its check
                // still emits its signals.
                const QSignalBlocker blocker(_ui->rSelectiveSync);
                setRadioChecked(_ui->rSelectiveSync);
                const qint64 size = dialog->estimatedSize();
                _ui->lSelectiveSyncSizeLabel->setText(
                    size > 0 ? QStringLiteral("(%1)").arg(Utility::octetsToString(size)) : QString());
            } else {
                // An empty list means that nothing is excluded, which is the same as syncing
                // everything, so that mode is chosen.
                setRadioChecked(_ui->rSyncEverything);
                _ui->lSelectiveSyncSizeLabel->clear();
            }
        }
        refreshStatus();
    });
    dialog->open();
}

void FenwoldAdvancedSetupPage::slotVirtualFileSyncClicked()
{
    if (_ui->rVirtualFileSync->isChecked())
        return;
    // The click has not checked the button, so the former mode stays while the question is open,
    // and a "no" needs nothing undone.
    _context->askToEnableVirtualFiles(this, [this](bool enable) {
        if (enable)
            setRadioChecked(_ui->rVirtualFileSync);
    });
}

void FenwoldAdvancedSetupPage::slotQuotaRetrieved(const QVariantMap &result)
{
    // A missing size reads as 0. The detour through double is exact for whole numbers up to 2^53
    // bytes.
    _remoteSize = static_cast<qint64>(result.value(QStringLiteral("size")).toDouble());
    _ui->lSyncEverythingSizeLabel->setText(QStringLiteral("(%1)").arg(Utility::octetsToString(_remoteSize)));
    refreshStatus();
}

// Sets the size back to unknown, so that a failed request does not block the user with a space
// warning based on an old number.
void FenwoldAdvancedSetupPage::slotQuotaRetrievedWithError(QNetworkReply *reply)
{
    Q_UNUSED(reply)
    _remoteSize = -1;
    _ui->lSyncEverythingSizeLabel->clear();
    refreshStatus();
}

// Runs once per attempt to finish. The attempt that starts folder creation returns false, and the
// wizard can close only on a later attempt, after markFoldersCreated().
bool FenwoldAdvancedSetupPage::validatePage()
{
    if (useVirtualFiles()) {
        // Checked on each attempt, since the folder or the mode may have changed since the last
        // one. The box is only opened, not waited for, and the page stays.
        const auto availability = Vfs::checkAvailability(localFolder(), bestAvailableVfsMode());
        if (!availability) {
            auto *box = new QMessageBox(QMessageBox::Warning,
                tr("Virtual files are not supported at the selected location"), availability.error(), QMessageBox::Ok,
                this);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->open();
            return false;
        }
    }

    if (_foldersCreated) {
        _creatingFolders = false;
        emit completeChanged();
        stopSpinner();
        return true;
    }

    // The old error must be cleared before the flag is set, because setErrorString() itself resets
    // _creatingFolders and stops the spinner.
    setErrorString(QString());
    _creatingFolders = true;
    startSpinner();
    emit completeChanged();

    // These limits are shown for syncing everything, so the other modes leave the saved settings
    // untouched.
    if (_ui->rSyncEverything->isChecked()) {
        ConfigFile cfg;
        cfg.setNewBigFolderSizeLimit(_ui->confCheckBoxSize->isChecked(), _ui->confSpinBox->value());
        cfg.setConfirmExternalStorage(_ui->confCheckBoxExternal->isChecked());
    }

    // Emitted last: a directly connected receiver may call markFoldersCreated() or
    // setErrorString() before emit returns, and nothing after it may overwrite the state they set.
    emit createLocalAndRemoteFolders(localFolder(), _remotePath);
    return false;
}

void FenwoldAdvancedSetupPage::setErrorString(const QString &error)
{
    if (error.isEmpty()) {
        _ui->errorLabel->setVisible(false);
    } else {
        _ui->errorLabel->setVisible(true);
        _ui->errorLabel->setText(error);
    }
    // A failure reported while folders were being created ends the waiting.
    if (_creatingFolders)
        stopSpinner();
    _creatingFolders = false;
    emit completeChanged();
}

// Records the success but does not move the wizard on; the caller has to trigger validation again.
void FenwoldAdvancedSetupPage::markFoldersCreated()
{
    _creatingFolders = false;
    _foldersCreated = true;
    stopSpinner();
    emit completeChanged();
}

// QWizard reads this again when completeChanged is emitted, so code that changes either flag must
// emit that signal. While folders are being created the button is disabled, which prevents a
// second request.
bool FenwoldAdvancedSetupPage::isComplete() const
{
    return !_creatingFolders && _localPathAccepted;
}

int FenwoldAdvancedSetupPage::nextId() const
{
    return -1;
}

QString FenwoldAdvancedSetupPage::localFolder() const
{
    return _context->localFolder();
}

QStringList FenwoldAdvancedSetupPage::blackList() const
{
    return _blackList;
}

bool FenwoldAdvancedSetupPage::useVirtualFiles() const
{
    return _ui->rVirtualFileSync->isChecked();
}

// A ticked size box counts only while everything is synced; in the other modes the answer is
// false.
bool FenwoldAdvancedSetupPage::confirmBigFolders() const
{
    return _ui->rSyncEverything->isChecked() && _ui->confCheckBoxSize->isChecked();
}

// An empty path is ignored and the earlier one kept. Set it before the page is initialized so that
// the size request measures the right folder.
void FenwoldAdvancedSetupPage::setRemoteFolder(const QString &remoteFolder)
{
    if (!remoteFolder.isEmpty())
        _remotePath = remoteFolder;
}

void FenwoldAdvancedSetupPage::startSpinner()
{
    _ui->resultLayout->setEnabled(true);
    _spinner->setVisible(true);
    _spinner->startAnimation();
}

void FenwoldAdvancedSetupPage::stopSpinner()
{
    _ui->resultLayout->setEnabled(false);
    _spinner->setVisible(false);
    _spinner->stopAnimation();
}

} // namespace Kiv
