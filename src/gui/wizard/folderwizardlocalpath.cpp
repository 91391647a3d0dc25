/*
 * Lets the user type or pick the local folder and judges the text against the folders already set
 * up. The constructor suggests a path, and later changes end in isComplete(), which asks the
 * folder manager, shows or hides the warning and decides whether the wizard may go on.
 */
#include "wizard/folderwizardlocalpath.h"

#include "ui_folderwizardsourcepage.h"

#include "config/theme.h"
#include "folders/folderman.h"
#include "network/abstractcredentials.h"

#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QStandardPaths>

namespace Kiv {

FolderWizardLocalPath::FolderWizardLocalPath(const AccountPtr &account, const FolderMan *folderMan)
    : _ui(std::make_unique<Ui::FolderWizardSourcePage>())
    , _account(account)
    , _folderMan(folderMan)
{
    _ui->setupUi(this);
    // The asterisk makes the field mandatory, so QWizardPage checks isComplete() again on each
    // edit; without it the warning would not follow the typing.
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
    // Works on a copy: the user name goes into this URL only and the account keeps its own.
    // Without credentials the plain URL is used.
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
    // The second part of the answer is the message; an empty one means the path is accepted.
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
    // The dialog opens in the first sub-folder by name: a home with Documents and Music starts in
    // Documents, an empty home in itself.
    if (!dirs.isEmpty())
        start += QLatin1Char('/') + dirs.first();
    const QString dir = QFileDialog::getExistingDirectory(this, tr("Select the source folder"), start,
        QFileDialog::ShowDirsOnly);
    // A cancelled dialog returns an empty path and the old text stays.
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

} // namespace Kiv
