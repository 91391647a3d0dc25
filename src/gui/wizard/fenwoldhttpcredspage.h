#pragma once

#include "wizard/abstractcredswizardpage.h"

#include <memory>

class QProgressIndicator;

namespace Ui {
class FenwoldHttpCredsPage;
}

namespace Kiv {

class SetupWizardContext;

/// Page 2 of the setup wizard: user name and password for basic authentication. Next first asks
/// the controller to test the credentials (connectToFWUrl) and moves on only after its success.
///
/// `Fenwold` is the older client this one continues; the set-up wizard's classes kept its name (the
/// README's code map lists the names that stayed).
class FenwoldHttpCredsPage : public AbstractCredentialsWizardPage {
    Q_OBJECT

public:
    explicit FenwoldHttpCredsPage(SetupWizardContext *context);
    ~FenwoldHttpCredsPage() override;

    AbstractCredentials *getCredentials() const override;
    void initializePage() override;
    void cleanupPage() override;
    bool validatePage() override;
    void setConnected();
    void setErrorString(const QString &error);

signals:
    void connectToFWUrl(const QString &url);

public slots:
    void slotStyleChanged();

private:
    void startSpinner();
    void stopSpinner();
    void customizeStyle();

    std::unique_ptr<::Ui::FenwoldHttpCredsPage> _ui;
    bool _connected = false;
    QProgressIndicator *_progressIndi;
};

} // namespace Kiv
