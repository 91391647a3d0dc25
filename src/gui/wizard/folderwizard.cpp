/*
 * Puts the add-folder pages together and keeps their layout large enough. The later pages receive
 * a pointer to the one shared choice object, while the source page supplies a field. The event
 * filter and the resize handler both reapply the title format to make the wizard lay itself out
 * again.
 */
#include "wizard/folderwizard.h"

#include "config/theme.h"
#include "wizard/folderwizardlocalpath.h"
#include "wizard/folderwizardremotepath.h"
#include "wizard/folderwizardselectivesync.h"

#include <QEvent>
#include <QResizeEvent>
#include <QTimer>

namespace Kiv {

FolderWizard::FolderWizard(AccountPtr account, const FolderMan *folderMan, QWidget *parent)
    : QWizard(parent)
{
    auto *localPath = new FolderWizardLocalPath(account, folderMan);
    auto *selectiveSync = new FolderWizardSelectiveSync(account, folderMan, &_choice);

    setWizardStyle(QWizard::ModernStyle);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    setPage(Page_Source, localPath);
    localPath->installEventFilter(this);
    // Without the target page the wizard goes from 0 straight to 2, since QWizard by default moves
    // to the next higher id.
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
        // A page whose layout does not trade width for height answers -1 and is left alone; one
        // that needs 300 but has 260 gets a minimum height of 300.
        const int height = page->heightForWidth(page->width());
        if (page->height() < height) {
            page->setMinimumSize(page->minimumSizeHint().width(), height);
            setTitleFormat(titleFormat());
        }
    }
}

} // namespace Kiv
