/*
 * Picks the page after a credential page by asking the context on each call, so the answer follows
 * its current state.
 */
#include "abstractcredswizardpage.h"

#include "wizard/setupwizardcontext.h"

namespace Kiv {

AbstractCredentialsWizardPage::AbstractCredentialsWizardPage(SetupWizardContext *context)
    : QWizardPage()
    , _context(context)
{
}

int AbstractCredentialsWizardPage::nextId() const
{
    if (_context->needToAcceptTermsOfService())
        return PageTermsOfService;
    return PageAdvancedSetup;
}

} // namespace Kiv
