#pragma once

#include <QDialog>
#include <QMetaType>
#include <QString>
#include <QUrl>

#include <memory>

namespace Ui {
class ProxySettings;
}

namespace Kiv {

/// The setup wizard's proxy choice: none, the system's, or a manual HTTP(S) or SOCKS5 proxy. The
/// dialog emits proxySettingsAccepted with the record on OK; it writes nothing anywhere itself. The
/// caller keeps one dialog and reopens it, so the fields keep what the user last entered.
class WizardProxySettingsDialog : public QDialog {
    Q_OBJECT

public:
    /// `type` is a QNetworkProxy::ProxyType value: 0 system proxy, 1 SOCKS5, 2 no proxy, 3 HTTP(S).
    /// The port starts at 8080, the value the dialog's port field starts with.
    struct WizardProxySettings {
        QString user;
        QString password;
        QString host;
        quint16 port = 8080;
        int noAuthentication = 1;
        int type = 2;

        bool operator==(const WizardProxySettings &other) const;
        bool operator!=(const WizardProxySettings &other) const { return !(*this == other); }
    };

    /// The given record is applied to the form at once (a record equal to the defaults too), so a
    /// new dialog always opens consistent: the record's radio choice checked, the manual settings
    /// shown only for a manual proxy, and OK enabled only for valid settings.
    WizardProxySettingsDialog(QUrl accountUrl, WizardProxySettings settings, QWidget *parent = nullptr);
    ~WizardProxySettingsDialog() override;

    void setAccountUrl(const QUrl &accountUrl);
    /// Applies a record that differs from the stored one: its non-empty texts, its authentication
    /// flag and its radio choice. The port and the proxy kind list keep what they show.
    void setProxySettings(const WizardProxySettings &settings);
    /// The settings as last read from the form.
    WizardProxySettings proxySettings() const { return _proxySettings; }

signals:
    void proxySettingsAccepted(const Kiv::WizardProxySettingsDialog::WizardProxySettings &proxySettings);

public slots:
    void checkEmptyProxyHost();
    void checkEmptyProxyCredentials();
    void checkAccountLocalhost();
    void validateProxySettings();
    void settingsDone();

private:
    void applyProxySettings(const WizardProxySettings &settings);

    std::unique_ptr<::Ui::ProxySettings> _ui;
    QUrl _accountUrl;
    bool _valid = false;
    WizardProxySettings _proxySettings;
};

} // namespace Kiv

Q_DECLARE_METATYPE(Kiv::WizardProxySettingsDialog::WizardProxySettings)
