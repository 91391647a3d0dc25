/*
 * Declares a page that holds its form by pointer and rechecks the typed path in isComplete().
 */
#pragma once

#include "account/account.h"
#include "wizard/formatwarningswizardpage.h"

#include <memory>

namespace Kiv {

namespace Ui {
class FolderWizardSourcePage;
}

class FolderMan;

/// Page 0 of the add-folder wizard: the local folder (the field "sourceFolder").
class FolderWizardLocalPath : public FormatWarningsWizardPage {
    Q_OBJECT

public:
    // folderMan is used at once for the suggested path, so it must not be null.
    FolderWizardLocalPath(const AccountPtr &account, const FolderMan *folderMan);
    // Defined in the source file, where the form class is complete; unique_ptr needs that to
    // delete it.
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

} // namespace Kiv
