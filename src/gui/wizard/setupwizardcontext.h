#pragma once

#include "account/account.h"
#include "network/determineauthtypejob.h"

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>

#include <functional>

class QWidget;
class QWizard;

namespace Kiv {

class AbstractCredentials;

/// Page ids of the account setup wizard.
enum WizardPageId {
    PageWelcome = 0,
    PageServer = 1,
    PageBasicCredentials = 2,
    PageLoginFlowV2 = 3,
    PageWebView = 4,
    PageTermsOfService = 5,
    PageAdvancedSetup = 6,
};

/// What the pages of the account setup wizard use of the wizard that holds them. The wizard
/// implements it and hands it to each page it makes, so the pages do not know the wizard's class.
class SetupWizardContext {
public:
    virtual ~SetupWizardContext() = default;

    /// The wizard window itself: its buttons, size and navigation.
    virtual QWizard *dialog() = 0;

    /// The local folder the set-up will sync, absolute; the last page suggests and changes it.
    virtual QString localFolder() const = 0;
    virtual void setLocalFolder(const QString &folder) = 0;

    virtual AccountPtr account() const = 0;
    /// New credentials from the chosen credentials page (the caller owns them), or null.
    virtual AbstractCredentials *credentials() const = 0;
    virtual void setServerUrl(const QString &url) = 0;
    /// The wizard field "FWUrl" with whitespace simplified.
    virtual QString serverUrlText() const = 0;
    virtual bool loginFlowV2Forced() const = 0;
    virtual bool needToAcceptTermsOfService() const = 0;
    /// Chooses the credentials page for the type and moves on to it.
    virtual void setAuthType(Kiv::DetermineAuthTypeJob::AuthType type) = 0;
    /// Makes the basic credentials page the credentials page (when the browser login fails).
    virtual void useBasicCredentials() = 0;
    /// The current page's step succeeded: on to the next page, or the end of the basic set-up.
    virtual void successfulStep() = 0;
    virtual void centreOnScreen() = 0;
    /// Brings the wizard window to the front.
    virtual void raiseWindow() = 0;
    /// Asks whether the experimental virtual-files mode may be switched on and gives the answer to
    /// callback.
    virtual void askToEnableVirtualFiles(QWidget *receiver, const std::function<void(bool enable)> &callback) = 0;

    // Client certificate chosen on the server page.
    QByteArray certificateBundle;
    QByteArray certificateBundlePassword;
    QSslKey clientKey;
    QSslCertificate clientCertificate = QSslCertificate(QByteArray(), QSsl::Pem);
    QList<QSslCertificate> caCertificates;
};

} // namespace Kiv
