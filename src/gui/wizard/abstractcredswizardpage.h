#pragma once

#include <QWizardPage>

namespace Kiv {

class AbstractCredentials;
class SetupWizardContext;

/// Base of the setup wizard's credential pages (user name and password, browser login, web view).
/// After a credential page comes the terms-of-service page when the server still wants them
/// accepted, else the advanced set-up page. `context` (not owned) is the wizard that holds the page.
class AbstractCredentialsWizardPage : public QWizardPage {
    Q_OBJECT

public:
    explicit AbstractCredentialsWizardPage(SetupWizardContext *context);

    int nextId() const override;
    /// New credentials from what the page collected; the caller owns them.
    virtual AbstractCredentials *getCredentials() const = 0;

protected:
    SetupWizardContext *_context;
};

} // namespace Kiv
