#pragma once

#include <QPointer>
#include <QWizardPage>

namespace Kiv {

class SetupWizardContext;
class TermsOfServiceChecker;
class TermsOfServiceCheckWidget;

/// Page 5 of the setup wizard: the user accepts the server's terms of service in the browser while
/// the page asks the server again and again whether they are signed; once they are, the wizard
/// moves on to the advanced set-up page. The wizard asks it to poll at once (slotPollNow) when the
/// window comes back to the front.
class TermsOfServiceWizardPage : public QWizardPage {
    Q_OBJECT

public:
    explicit TermsOfServiceWizardPage(SetupWizardContext *context);
    ~TermsOfServiceWizardPage() override;

    void initializePage() override;
    void cleanupPage() override;
    bool isComplete() const override;
    int nextId() const override;

    TermsOfServiceCheckWidget *checkWidget() const { return _termsOfServiceCheckWidget; }

signals:
    void styleChanged();

public slots:
    void slotPollNow();
    void termsOfServiceChecked();

private:
    void endChecks();

    SetupWizardContext *_context;
    QPointer<TermsOfServiceChecker> _termsOfServiceChecker;
    TermsOfServiceCheckWidget *_termsOfServiceCheckWidget;
};

} // namespace Kiv
