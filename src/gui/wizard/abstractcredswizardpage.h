#pragma once

#include <QWizardPage>

namespace Kiv {

class AbstractCredentials;

/// Base of the setup wizard's credential pages (user name and password, browser login, web view).
/// After a credential page comes the terms-of-service page when the server still wants them
/// accepted, else the advanced set-up page.
class AbstractCredentialsWizardPage : public QWizardPage {
    Q_OBJECT

public:
    using QWizardPage::QWizardPage;

    int nextId() const override;
    /// New credentials from what the page collected; the caller owns them.
    virtual AbstractCredentials *getCredentials() const = 0;
};

} // namespace Kiv
