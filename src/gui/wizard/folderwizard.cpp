#include "wizard/folderwizard.h"

#include "ui_folderwizardsourcepage.h"

#include "config/theme.h"
#include "folders/folderman.h"
#include "network/abstractcredentials.h"
#include "utility.h"
#include "vfs.h"
#include "vfspluginloader.h"
#include "wizard/fenwoldwizard.h"
#include "wizard/folderwizardremotepath.h"
#include "wizard/selectivesyncwidget.h"

#include <QCheckBox>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QResizeEvent>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>

namespace Kiv {

// ---- Page 0: local folder -------------------------------------------------------------------------

FolderWizardLocalPath::FolderWizardLocalPath(const AccountPtr &account, const FolderMan *folderMan)
    : _ui(std::make_unique<Ui::FolderWizardSourcePage>())
    , _account(account)
    , _folderMan(folderMan)
{
    _ui->setupUi(this);
    registerField(QStringLiteral("sourceFolder*"), _ui->localFolderLineEdit);
    connect(_ui->localFolderChooseBtn, &QAbstractButton::clicked, this, &FolderWizardLocalPath::slotChooseLocalFolder);
    _ui->localFolderChooseBtn->setToolTip(tr("Click to select a local folder to sync."));

    const QString defaultPath = QDir::homePath() + QLatin1Char('/') + Theme::instance()->appName();
    const QString suggested = _folderMan->suggestPathForNewSyncFolder(defaultPath, serverUrl(),
        FolderMan::NewFolderType::NewFolder);
    _ui->localFolderLineEdit->setText(QDir::toNativeSeparators(suggested));
    _ui->localFolderLineEdit->setToolTip(tr("Enter the path to the local folder."));

    _ui->warnLabel->setTextFormat(Qt::RichText);
    _ui->warnLabel->hide();
    _ui->warnLabel->setPalette(warningPalette(_ui->warnLabel->palette()));
}

FolderWizardLocalPath::~FolderWizardLocalPath() = default;

QUrl FolderWizardLocalPath::serverUrl() const
{
    QUrl url = _account->url();
    if (AbstractCredentials *credentials = _account->credentials())
        url.setUserName(credentials->user());
    return url;
}

void FolderWizardLocalPath::initializePage()
{
    _ui->warnLabel->hide();
}

void FolderWizardLocalPath::cleanupPage()
{
    _ui->warnLabel->hide();
}

bool FolderWizardLocalPath::isComplete() const
{
    const QString path = QDir::fromNativeSeparators(_ui->localFolderLineEdit->text());
    const QString message = _folderMan->checkPathValidityForNewFolder(path, serverUrl()).second;
    _ui->warnLabel->setWordWrap(true);
    if (message.isEmpty()) {
        _ui->warnLabel->hide();
        _ui->warnLabel->clear();
        return true;
    }
    _ui->warnLabel->show();
    _ui->warnLabel->setText(joinWarnings({message}));
    return false;
}

void FolderWizardLocalPath::slotChooseLocalFolder()
{
    QString start = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
    const QStringList dirs = QDir(start).entryList(QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot,
        QDir::Name | QDir::DirsFirst);
    if (!dirs.isEmpty())
        start += QLatin1Char('/') + dirs.first();
    const QString dir = QFileDialog::getExistingDirectory(this, tr("Select the source folder"), start,
        QFileDialog::ShowDirsOnly);
    if (!dir.isEmpty())
        _ui->localFolderLineEdit->setText(QDir::toNativeSeparators(dir));
    emit completeChanged();
}

void FolderWizardLocalPath::changeEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
    case QEvent::ThemeChange:
        _ui->warnLabel->setPalette(warningPalette(_ui->warnLabel->palette()));
        break;
    default:
        break;
    }
    FormatWarningsWizardPage::changeEvent(event);
}

// ---- Page 2: selective sync -----------------------------------------------------------------------

FolderWizardSelectiveSync::FolderWizardSelectiveSync(const AccountPtr &account, const FolderMan *folderMan,
    FolderWizardChoice *choice)
    : _choice(choice)
{
    auto *layout = new QVBoxLayout(this);
    _selectiveSync = new SelectiveSyncWidget(account, folderMan, this);
    layout->addWidget(_selectiveSync);

    Theme *theme = Theme::instance();
    const Vfs::Mode mode = bestAvailableVfsMode();
    if (!theme->disableVirtualFilesSyncFolder() && theme->showVirtualFilesOption() && mode != Vfs::Off) {
        _virtualFilesCheckBox = new QCheckBox(virtualFilesText(), this);
        _virtualFilesCheckBox->setObjectName(QStringLiteral("virtualFilesCheckBox"));
        connect(_virtualFilesCheckBox, &QCheckBox::clicked, this,
            &FolderWizardSelectiveSync::virtualFilesCheckboxClicked);
        connect(_virtualFilesCheckBox, &QCheckBox::stateChanged, this,
            [this](int state) { _selectiveSync->setEnabled(state == Qt::Unchecked); });
        _virtualFilesCheckBox->setChecked(mode == Vfs::WindowsCfApi);
        layout->addWidget(_virtualFilesCheckBox);
    }
}

FolderWizardSelectiveSync::~FolderWizardSelectiveSync() = default;

QString FolderWizardSelectiveSync::virtualFilesText() const
{
    return tr("Use virtual files instead of downloading content immediately %1")
        .arg(bestAvailableVfsMode() == Vfs::WindowsCfApi ? QString() : tr("(experimental)"));
}

void FolderWizardSelectiveSync::initializePage()
{
    QString targetPath = _choice->targetPath;
    if (targetPath.startsWith(QLatin1Char('/')))
        targetPath.remove(0, 1);
    QString rootName = targetPath.section(QLatin1Char('/'), -1);
    if (rootName.isEmpty())
        rootName = Theme::instance()->appName();
    QStringList initialBlacklist;
    if (Theme::instance()->wizardSelectiveSyncDefaultNothing())
        initialBlacklist = QStringList{QStringLiteral("/")};
    _selectiveSync->setFolderInfo(targetPath, rootName, initialBlacklist);

    if (_virtualFilesCheckBox) {
        if (Utility::isPathWindowsDrivePartitionRoot(wizard()->field(QStringLiteral("sourceFolder")).toString())) {
            _virtualFilesCheckBox->setChecked(false);
            _virtualFilesCheckBox->setEnabled(false);
            _virtualFilesCheckBox->setText(tr("Virtual files are not supported for Windows partition roots as local "
                                              "folder. Please choose a valid subfolder under drive letter."));
        } else {
            _virtualFilesCheckBox->setChecked(bestAvailableVfsMode() == Vfs::WindowsCfApi);
            _virtualFilesCheckBox->setEnabled(true);
            _virtualFilesCheckBox->setText(virtualFilesText());
            if (Theme::instance()->enforceVirtualFilesSyncFolder()) {
                _virtualFilesCheckBox->setChecked(true);
                _virtualFilesCheckBox->setDisabled(true);
            }
        }
    }
    QWizardPage::initializePage();
}

void FolderWizardSelectiveSync::cleanupPage()
{
    const QString targetPath = _choice->targetPath;
    QString rootName = targetPath.section(QLatin1Char('/'), -1);
    if (rootName.isEmpty())
        rootName = Theme::instance()->appName();
    _selectiveSync->setFolderInfo(targetPath, rootName, {});
    QWizardPage::cleanupPage();
}

bool FolderWizardSelectiveSync::validatePage()
{
    bool useVirtualFiles = false;
    const Vfs::Mode mode = bestAvailableVfsMode();
    // A confirmed experimental (suffix) mode counts as much as placeholders: the user chose it.
    if (mode != Vfs::Off && _virtualFilesCheckBox && _virtualFilesCheckBox->isChecked()) {
        const auto availability = Vfs::checkAvailability(wizard()->field(QStringLiteral("sourceFolder")).toString(),
            mode);
        if (!availability) {
            auto *box = new QMessageBox(QMessageBox::Warning,
                tr("Virtual files are not supported at the selected location"), availability.error(), QMessageBox::Ok,
                this);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->open();
            return false;
        }
        useVirtualFiles = true;
    }
    _choice->selectiveSyncBlackList = useVirtualFiles ? QStringList() : _selectiveSync->createBlackList();
    _choice->useVirtualFiles = useVirtualFiles;
    return true;
}

void FolderWizardSelectiveSync::virtualFilesCheckboxClicked()
{
    if (!_virtualFilesCheckBox->isChecked())
        return;
    QPointer<QCheckBox> box = _virtualFilesCheckBox;
    FenwoldWizard::confirmExperimentalVirtualFiles(this, [box](bool enable) {
        if (!enable && box)
            box->setChecked(false);
    });
}

// ---- The wizard -----------------------------------------------------------------------------------

FolderWizard::FolderWizard(AccountPtr account, const FolderMan *folderMan, QWidget *parent)
    : QWizard(parent)
{
    auto *localPath = new FolderWizardLocalPath(account, folderMan);
    auto *selectiveSync = new FolderWizardSelectiveSync(account, folderMan, &_choice);

    setWizardStyle(QWizard::ModernStyle);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    setPage(Page_Source, localPath);
    localPath->installEventFilter(this);
    if (!Theme::instance()->singleSyncFolder()) {
        auto *remotePath = new FolderWizardRemotePath(account, folderMan, &_choice);
        setPage(Page_Target, remotePath);
        remotePath->installEventFilter(this);
    }
    setPage(Page_SelectiveSync, selectiveSync);

    setWindowTitle(tr("Add Folder Sync Connection"));
    setOptions(QWizard::CancelButtonOnLeft);
    setButtonText(QWizard::FinishButton, tr("Add Sync Connection"));
}

FolderWizard::~FolderWizard() = default;

bool FolderWizard::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::LayoutRequest) {
        // Setting the title format makes the wizard lay its pages out again.
        QTimer::singleShot(0, this, [this] { setTitleFormat(titleFormat()); });
    }
    return QWizard::eventFilter(watched, event);
}

void FolderWizard::resizeEvent(QResizeEvent *event)
{
    QWizard::resizeEvent(event);
    if (QWizardPage *page = currentPage()) {
        const int height = page->heightForWidth(page->width());
        if (page->height() < height) {
            page->setMinimumSize(page->minimumSizeHint().width(), height);
            setTitleFormat(titleFormat());
        }
    }
}

} // namespace Kiv
