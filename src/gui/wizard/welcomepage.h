#pragma once

#include <QWizardPage>

#include <memory>

namespace Kiv {

namespace Ui {
class WelcomePage;
}

class SetupWizardContext;

/// Page 0 of the setup wizard: a slide show and two ways on, the user's own server (page 1) or
/// the hosted service, which fills in its address and goes straight to the browser login (page 3).
class WelcomePage : public QWizardPage {
    Q_OBJECT

public:
    explicit WelcomePage(SetupWizardContext *context);
    ~WelcomePage() override;

    void initializePage() override;
    int nextId() const override;
    void focusDefaultButton();

    /// The fixed address of the hosted service behind "Log in to Tolvo.VANDRA".
    static QString hostedServiceUrl();
    static void setHostedServiceUrl(const QString &url);

private:
    void styleLoginButtons();
    void addSlides();
    void setupLoginButton();
    void setupHostedServiceButton();

    std::unique_ptr<Ui::WelcomePage> _ui;
    SetupWizardContext *_context;
    int _nextPage = 1;
};

} // namespace Kiv
