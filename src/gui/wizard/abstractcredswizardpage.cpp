#include "abstractcredswizardpage.h"

#include "fenwoldwizard.h"

namespace Kiv {

int AbstractCredentialsWizardPage::nextId() const
{
    const auto *fenwoldWizard = qobject_cast<const FenwoldWizard *>(wizard());
    if (fenwoldWizard && fenwoldWizard->needToAcceptTermsOfService())
        return PageTermsOfService;
    return PageAdvancedSetup;
}

} // namespace Kiv
