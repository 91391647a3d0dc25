#pragma once

#include "wizard/wizardproxysettingsdialog.h"

#include <QMetaObject>
#include <QPointer>
#include <QWizardPage>

#include <memory>

class QProgressIndicator;

namespace Ui {
class FenwoldSetupPage;
}

namespace Kiv {

class AddCertificateDialog;
class FenwoldConnectionMethodDialog;
class SetupWizardContext;

/// Page 1 of the setup wizard: the server address (or one of the branding's servers), the proxy
/// settings and the client certificate. Next asks the controller for the server's authentication
/// type (determineAuthType) and keeps the wizard on the page until the type or an error comes back.
///
/// `Fenwold` is the older client this one continues; the set-up wizard's classes kept its name (the
/// README's code map lists the names that stayed).
class FenwoldSetupPage : public QWizardPage {
    Q_OBJECT

public:
    explicit FenwoldSetupPage(SetupWizardContext *context);
    ~FenwoldSetupPage() override;

    void initializePage() override;
    bool validatePage() override;
    bool isComplete() const override;
    int nextId() const override;

    void setServerUrl(const QString &url);
    void setAuthType(int type);
    QString url() const;
    bool isChecking() const { return _checking; }
    WizardProxySettingsDialog::WizardProxySettings proxySettings() const { return _proxySettings; }

signals:
    void determineAuthType(const QUrl &serverURL,
        const Kiv::WizardProxySettingsDialog::WizardProxySettings &proxySettings);

public slots:
    void setErrorString(const QString &error, bool retryHTTPonly);
    void startSpinner();
    void stopSpinner();
    void slotCertificateAccepted();
    void slotStyleChanged();
    void slotUrlChanged(const QString &url);
    void slotUrlEditFinished();
    void slotSetProxySettings();
    void setupCustomization();

private:
    void updateStyle();
    void connectionMethodChosen(int result, const QUrl &url);

    std::unique_ptr<::Ui::FenwoldSetupPage> _ui;
    QString _serverUrl;
    bool _authTypeKnown = false;
    bool _checking = false;
    int _authType = 2;
    QProgressIndicator *_progressIndicator;
    SetupWizardContext *_context;
    AddCertificateDialog *_addCertificateDialog = nullptr;
    QPointer<WizardProxySettingsDialog> _proxySettingsDialog;
    WizardProxySettingsDialog::WizardProxySettings _proxySettings;
    QMetaObject::Connection _proxyButtonConnection;
    QPointer<FenwoldConnectionMethodDialog> _connectionMethodDialog;
};

} // namespace Kiv
