#pragma once

#include "vfs.h"
#include "wizard/setupwizardcontext.h"
#include "wizard/wizardproxysettingsdialog.h"

#include <QList>
#include <QWizard>

#include <functional>

namespace Kiv {

class AbstractCredentialsWizardPage;
class FenwoldAdvancedSetupPage;
class FenwoldHttpCredsPage;
class FenwoldSetupPage;
class Flow2AuthCredsPage;
class FolderMan;
class TermsOfServiceWizardPage;
class WebViewPage;
class WelcomePage;

/// The window of the account setup wizard. It holds the pages, forwards their requests as its own
/// signals to the controller (FenwoldSetupWizard) and keeps what controller and pages share: the
/// account being set up, the client certificate, the chosen credentials page and the terms flag.
/// The pages reach it only as their SetupWizardContext.
/// The controller creates, opens and deletes the window; the window never ends itself.
///
/// Besides these members the window carries the wizard fields "FWUrl" and "FWSyncFromScratch". The last page asks
/// `folderMan` (not owned, may be null) about the local folder.
///
/// `Fenwold` is the older client this one continues; the set-up wizard's classes kept its name (the
/// README's code map lists the names that stayed).
class FenwoldWizard
    : public QWizard
    , public SetupWizardContext {
    Q_OBJECT

public:
    explicit FenwoldWizard(const FolderMan *folderMan, QWidget *parent = nullptr);
    ~FenwoldWizard() override;

    /// The controller ends the dialog.
    using QWizard::done;

    QWizard *dialog() override { return this; }
    AccountPtr account() const override { return _account; }
    void setAccount(const AccountPtr &account) { _account = account; }
    AbstractCredentials *credentials() const override;
    void setServerUrl(const QString &url) override;
    QString serverUrlText() const override;
    QString localFolder() const override { return _localFolder; }
    void setLocalFolder(const QString &folder) override { _localFolder = folder; }
    QStringList selectiveSyncBlackList() const;
    bool useVirtualFiles() const;
    bool confirmBigFolders() const;
    bool loginFlowV2Forced() const override { return _loginFlowV2Forced; }
    bool needToAcceptTermsOfService() const override { return _needToAcceptTermsOfService; }
    void setNeedToAcceptTermsOfService(bool need) { _needToAcceptTermsOfService = need; }
    /// Shows the message on the current page where it can show one; retryHttpOnly lets the server
    /// page offer a retry over plain HTTP.
    void displayError(const QString &message, bool retryHttpOnly);
    void centreOnScreen() override;
    void raiseWindow() override;
    void useBasicCredentials() override;
    void askToEnableVirtualFiles(QWidget *receiver, const std::function<void(bool enable)> &callback) override;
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
    void setAuthType(Kiv::DetermineAuthTypeJob::AuthType type) override;
    void setRemoteFolder(const QString &remoteFolder);
    void appendToConfigurationLog(const QString &msg);
    void slotCurrentPageChanged(int id);
    void successfulStep() override;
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
    QString _localFolder;
    bool _needToAcceptTermsOfService = false;
};

} // namespace Kiv
