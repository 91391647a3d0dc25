/*
 * Lets the user choose between a selective-sync tree and virtual files, and writes the result into
 * the wizard's shared choice. On entry the page reads the target path from that choice and has the
 * tree list it; while the box is checked the tree is disabled. Leaving forwards checks that
 * virtual files work at the local folder before anything is stored, and going back resets the
 * tree.
 */
#include "wizard/folderwizardselectivesync.h"

#include "config/theme.h"
#include "utility.h"
#include "vfs.h"
#include "vfspluginloader.h"
#include "wizard/fenwoldwizard.h"
#include "wizard/selectivesyncwidget.h"

#include <QCheckBox>
#include <QMessageBox>
#include <QPointer>
#include <QVBoxLayout>

namespace Kiv {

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
        // clicked is emitted for user clicks only, so the setChecked calls in this class do not
        // ask for confirmation.
        connect(_virtualFilesCheckBox, &QCheckBox::clicked, this,
            &FolderWizardSelectiveSync::virtualFilesCheckboxClicked);
        // Connected before the first setChecked, so that a box that starts out checked also
        // disables the tree.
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
    // The last path segment labels the top row: "/Photos/2020" gives "2020". For the server root
    // "/" nothing is left and the application name is used.
    QString rootName = targetPath.section(QLatin1Char('/'), -1);
    if (rootName.isEmpty())
        rootName = Theme::instance()->appName();
    QStringList initialBlacklist;
    if (Theme::instance()->wizardSelectiveSyncDefaultNothing())
        initialBlacklist = QStringList{QStringLiteral("/")};
    _selectiveSync->setFolderInfo(targetPath, rootName, initialBlacklist);

    // The local folder may have changed since the last visit, so the else branch also restores the
    // text and the enabled state that a drive root takes away.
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
            // Enforcing comes last, so that it overrides both the default check state and the
            // enabling above.
            if (Theme::instance()->enforceVirtualFilesSyncFolder()) {
                _virtualFilesCheckBox->setChecked(true);
                _virtualFilesCheckBox->setDisabled(true);
            }
        }
    }
    QWizardPage::initializePage();
}

// Going back drops the check states by listing the target again with an empty blacklist. The
// leading "/" may stay here, since setFolderInfo strips it.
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
        // Returning false keeps the wizard on this page, with the choice still unchanged.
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
    // With virtual files the blacklist is empty, whatever the disabled tree shows.
    _choice->selectiveSyncBlackList = useVirtualFiles ? QStringList() : _selectiveSync->createBlackList();
    _choice->useVirtualFiles = useVirtualFiles;
    return true;
}

void FolderWizardSelectiveSync::virtualFilesCheckboxClicked()
{
    if (!_virtualFilesCheckBox->isChecked())
        return;
    // The QPointer turns null if the box is destroyed before the answer arrives. Unchecking after
    // a refusal emits stateChanged, which enables the tree again, but not clicked, so the question
    // is not repeated.
    QPointer<QCheckBox> box = _virtualFilesCheckBox;
    FenwoldWizard::confirmExperimentalVirtualFiles(this, [box](bool enable) {
        if (!enable && box)
            box->setChecked(false);
    });
}

} // namespace Kiv
