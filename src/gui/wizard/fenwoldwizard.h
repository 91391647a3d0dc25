#pragma once

#include "account/account.h"
#include "network/determineauthtypejob.h"
#include "vfs.h"
#include "wizard/wizardproxysettingsdialog.h"

#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QWizard>

#include <functional>

namespace Kiv {

class AbstractCredentials;
class AbstractCredentialsWizardPage;
class FenwoldAdvancedSetupPage;
class FenwoldHttpCredsPage;
class FenwoldSetupPage;
class Flow2AuthCredsPage;
class FolderMan;
class TermsOfServiceWizardPage;
class WebViewPage;
class WelcomePage;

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

/// The window of the account setup wizard. It holds the pages, forwards their requests as its own
/// signals to the controller (FenwoldSetupWizard) and keeps what controller and pages share: the
/// account being set up, the client certificate, the chosen credentials page and the terms flag.
/// The controller creates, opens and deletes the window; the window never ends itself.
///
/// Besides these members the window carries the dynamic property "localFolder" and the wizard
/// fields "FWUrl" and "FWSyncFromScratch". The last page asks `folderMan` (not owned, may be null)
/// about the local folder.
class FenwoldWizard : public QWizard {
    Q_OBJECT

public:
    explicit FenwoldWizard(const FolderMan *folderMan, QWidget *parent = nullptr);
    ~FenwoldWizard() override;

    /// The controller ends the dialog.
    using QWizard::done;

    AccountPtr account() const { return _account; }
    void setAccount(const AccountPtr &account) { _account = account; }
    /// New credentials from the chosen credentials page (the caller owns them), or null.
    AbstractCredentials *credentials() const;
    void setServerUrl(const QString &url);
    /// The wizard field "FWUrl" with whitespace simplified.
    QString serverUrlText() const;
    QString localFolder() const;
    QStringList selectiveSyncBlackList() const;
    bool useVirtualFiles() const;
    bool confirmBigFolders() const;
    bool loginFlowV2Forced() const { return _loginFlowV2Forced; }
    bool needToAcceptTermsOfService() const { return _needToAcceptTermsOfService; }
    void setNeedToAcceptTermsOfService(bool need) { _needToAcceptTermsOfService = need; }
    /// Shows the message on the current page where it can show one; retryHttpOnly lets the server
    /// page offer a retry over plain HTTP.
    void displayError(const QString &message, bool retryHttpOnly);
    void centreOnScreen();
    /// Makes the basic credentials page the credentials page (when the browser login fails).
    void useBasicCredentials();
    void customizeStyle();

    FenwoldSetupPage *serverPage() const { return _setupPage; }
    FenwoldHttpCredsPage *httpCredsPage() const { return _httpCredsPage; }
    Flow2AuthCredsPage *flow2CredsPage() const { return _flow2CredsPage; }
    WebViewPage *webViewPage() const { return _webViewPage; }
    TermsOfServiceWizardPage *termsOfServicePage() const { return _termsOfServicePage; }
    FenwoldAdvancedSetupPage *advancedSetupPage() const { return _advancedSetupPage; }
    WelcomePage *welcomePage() const { return _welcomePage; }

    static void raiseToFront(QWidget *widget);
    /// Asks whether the experimental virtual-files mode may be switched on and gives the answer to
    /// callback: at once with the placeholder mode, after the user's choice otherwise.
    static void confirmExperimentalVirtualFiles(QWidget *receiver, const std::function<void(bool enable)> &callback);
    /// The same for a given mode rather than the best available one.
    static void confirmExperimentalVirtualFiles(QWidget *receiver, const std::function<void(bool enable)> &callback,
        Vfs::Mode mode);

    // Client certificate chosen on the server page.
    QByteArray certificateBundle;
    QByteArray certificateBundlePassword;
    QSslKey clientKey;
    QSslCertificate clientCertificate = QSslCertificate(QByteArray(), QSsl::Pem);
    QList<QSslCertificate> caCertificates;

signals:
    void determineAuthType(const QUrl &serverURL,
        const Kiv::WizardProxySettingsDialog::WizardProxySettings &proxySettings);
    void connectToFWUrl(const QString &url);
    void createLocalAndRemoteFolders(const QString &localFolder, const QString &remoteFolder);
    void basicSetupFinished(int result);
    void skipFolderConfiguration();
    void styleChanged();
    void onActivate();
    void wizardClosed();

public slots:
    void setAuthType(Kiv::DetermineAuthTypeJob::AuthType type);
    void setRemoteFolder(const QString &remoteFolder);
    void appendToConfigurationLog(const QString &msg);
    void slotCurrentPageChanged(int id);
    void successfulStep();
    void slotCustomButtonClicked(int which);
    void adjustWizardSize();

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QList<QSize> pageSizeHints();

    AccountPtr _account;
    WelcomePage *_welcomePage = nullptr;
    FenwoldSetupPage *_setupPage = nullptr;
    FenwoldHttpCredsPage *_httpCredsPage = nullptr;
    Flow2AuthCredsPage *_flow2CredsPage = nullptr;
    FenwoldAdvancedSetupPage *_advancedSetupPage = nullptr;
    TermsOfServiceWizardPage *_termsOfServicePage = nullptr;
    WebViewPage *_webViewPage = nullptr;
    AbstractCredentialsWizardPage *_credentialsPage = nullptr;
    bool _loginFlowV2Forced = false;
    bool _needToAcceptTermsOfService = false;
};

} // namespace Kiv
