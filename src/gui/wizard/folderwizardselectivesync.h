#pragma once

#include "account/account.h"
#include "wizard/folderwizardchoice.h"

#include <QWizardPage>

class QCheckBox;

namespace Kiv {

class FolderMan;
class SelectiveSyncWidget;

/// Page 2 of the add-folder wizard: what to synchronise, as a selective-sync tree or virtual files.
class FolderWizardSelectiveSync : public QWizardPage {
    Q_OBJECT

public:
    /// choice (not owned) is the wizard's; the page reads the target path and sets the rest.
    FolderWizardSelectiveSync(const AccountPtr &account, const FolderMan *folderMan, FolderWizardChoice *choice);
    ~FolderWizardSelectiveSync() override;

    void initializePage() override;
    void cleanupPage() override;
    bool validatePage() override;

    SelectiveSyncWidget *selectiveSyncWidget() const { return _selectiveSync; }
    /// The virtual-files box; null when the option is not offered.
    QCheckBox *virtualFilesCheckBox() const { return _virtualFilesCheckBox; }

private slots:
    void virtualFilesCheckboxClicked();

private:
    QString virtualFilesText() const;

    SelectiveSyncWidget *_selectiveSync;
    QCheckBox *_virtualFilesCheckBox = nullptr;
    FolderWizardChoice *_choice;
};

} // namespace Kiv
