#pragma once

#include "account/account.h"
#include "wizard/folderwizardchoice.h"
#include "wizard/formatwarningswizardpage.h"

#include <QWizard>
#include <QWizardPage>

#include <memory>

class QCheckBox;

namespace Kiv {

namespace Ui {
class FolderWizardSourcePage;
}

class FolderMan;
class SelectiveSyncWidget;

/// Page 0: the local folder ("sourceFolder").
class FolderWizardLocalPath : public FormatWarningsWizardPage {
    Q_OBJECT

public:
    FolderWizardLocalPath(const AccountPtr &account, const FolderMan *folderMan);
    ~FolderWizardLocalPath() override;

    void initializePage() override;
    void cleanupPage() override;
    bool isComplete() const override;

protected:
    void changeEvent(QEvent *event) override;

protected slots:
    void slotChooseLocalFolder();

private:
    QUrl serverUrl() const;

    std::unique_ptr<Ui::FolderWizardSourcePage> _ui;
    AccountPtr _account;
    const FolderMan *_folderMan;
};

/// Page 2: what to synchronise, as a selective-sync tree or virtual files.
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

/// Adds a sync folder to an existing account: local folder, remote folder, what to sync. The
/// answers stay on the wizard: the field "sourceFolder" and choice(). Deletes itself when closed if its opener says so.
/// `folderMan` (not owned) checks the chosen folders against the configured ones.
class FolderWizard : public QWizard {
    Q_OBJECT

public:
    enum PageId {
        Page_Source = 0,
        Page_Target = 1,
        Page_SelectiveSync = 2,
    };

    FolderWizard(AccountPtr account, const FolderMan *folderMan, QWidget *parent = nullptr);
    ~FolderWizard() override;

    const FolderWizardChoice &choice() const { return _choice; }

    bool eventFilter(QObject *watched, QEvent *event) override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    FolderWizardChoice _choice;
};

} // namespace Kiv
