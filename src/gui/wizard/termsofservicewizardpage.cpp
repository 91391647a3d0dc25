/*
 * Ties the countdown widget to the server check. initializePage() makes a checker and starts the
 * widget; pollNow() starts the checker, whose done() leads either to a new countdown or to success
 * reported to the wizard context. The checker is dropped by endChecks(), so the slots test it for
 * null.
 */
#include "termsofservicewizardpage.h"

#include "account/account.h"
#include "accounts/termsofservicechecker.h"
#include "wizard/setupwizardcontext.h"
#include "wizard/termsofservicecheckwidget.h"

#include <QVBoxLayout>

namespace Kiv {

TermsOfServiceWizardPage::TermsOfServiceWizardPage(SetupWizardContext *context)
    : QWizardPage()
    , _context(context)
    , _termsOfServiceCheckWidget(new TermsOfServiceCheckWidget)
{
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(_termsOfServiceCheckWidget);
    connect(this, &TermsOfServiceWizardPage::styleChanged, _termsOfServiceCheckWidget,
        &TermsOfServiceCheckWidget::slotStyleChanged);
    connect(_termsOfServiceCheckWidget, &TermsOfServiceCheckWidget::pollNow, this,
        &TermsOfServiceWizardPage::slotPollNow);
}

TermsOfServiceWizardPage::~TermsOfServiceWizardPage() = default;

void TermsOfServiceWizardPage::initializePage()
{
    const auto account = _context->account();
    _termsOfServiceChecker = new TermsOfServiceChecker(account, this);
    connect(_termsOfServiceChecker.data(), &TermsOfServiceChecker::done, this,
        &TermsOfServiceWizardPage::termsOfServiceChecked);
    // The address must be set before start(), which opens it in the browser at once.
    _termsOfServiceCheckWidget->setUrl(account->url());
    _termsOfServiceCheckWidget->slotStyleChanged();
    _termsOfServiceCheckWidget->start();
}

void TermsOfServiceWizardPage::cleanupPage()
{
    endChecks();
}

void TermsOfServiceWizardPage::endChecks()
{
    // Deletion is deferred because this can run inside the checker's own done() signal.
    if (_termsOfServiceChecker)
        _termsOfServiceChecker->deleteLater();
    _termsOfServiceChecker = nullptr;
}

void TermsOfServiceWizardPage::slotPollNow()
{
    // The widget's timer is not stopped by endChecks(), so a poll can still arrive when there is
    // no checker.
    if (_termsOfServiceChecker)
        _termsOfServiceChecker->start();
}

void TermsOfServiceWizardPage::termsOfServiceChecked()
{
    // A check without an answer neither signs the terms nor ends the waiting: the countdown starts
    // over, so the page never hangs on a request that failed.
    if (!_termsOfServiceChecker || !_termsOfServiceChecker->lastCheckAnswered()
        || _termsOfServiceChecker->needToSign()) {
        _termsOfServiceCheckWidget->restartCountdown();
        return;
    }
    endChecks();
    _context->successfulStep();
}

bool TermsOfServiceWizardPage::isComplete() const
{
    // Keeps the Next button disabled; the page moves on through successfulStep().
    return false;
}

int TermsOfServiceWizardPage::nextId() const
{
    // PageAdvancedSetup in WizardPageId; the two must stay equal.
    return 6;
}

} // namespace Kiv
