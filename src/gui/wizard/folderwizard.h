#pragma once

#include "account/account.h"
#include "wizard/folderwizardchoice.h"

#include <QWizard>

namespace Kiv {

class FolderMan;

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
