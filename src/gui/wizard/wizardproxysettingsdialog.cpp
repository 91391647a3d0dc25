/*
 * Lets the user pick a proxy and keeps a record that mirrors the form. Signals from the radio
 * buttons, check box, list and fields all lead to validateProxySettings, which re-reads the whole
 * form into _proxySettings, refreshes the red marks and the localhost label, and enables OK only
 * for usable input. Records coming from outside take the opposite way, through applyProxySettings
 * into the widgets, and end in the same validation. OK hands the record out by signal.
 */
#include "wizardproxysettingsdialog.h"

#include "ui_wizardproxysettingsdialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

namespace Kiv {

namespace {
// Put on a field to mark it as missing; the checks below take the mark away again with an empty
// style sheet.
const QString missingInputStyle = QStringLiteral("border: 1px solid red");
} // namespace

// All six fields count, so setProxySettings also treats a record that differs in nothing but the
// port as new.
bool WizardProxySettingsDialog::WizardProxySettings::operator==(const WizardProxySettings &other) const
{
    return user == other.user && password == other.password && host == other.host && port == other.port
        && noAuthentication == other.noAuthentication && type == other.type;
}

WizardProxySettingsDialog::WizardProxySettingsDialog(QUrl accountUrl, WizardProxySettings settings, QWidget *parent)
    : QDialog(parent)
    , _ui(std::make_unique<::Ui::ProxySettings>())
{
    _ui->setupUi(this);
    setWindowModality(Qt::WindowModal);
    //: Dialog window title for proxy settings
    setWindowTitle(tr("Proxy Settings"));

    _ui->hostLineEdit->setPlaceholderText(tr("Hostname of proxy server"));
    _ui->userLineEdit->setPlaceholderText(tr("Username for proxy server"));
    _ui->passwordLineEdit->setPlaceholderText(tr("Password for proxy server"));
    // A list reads its current entry as its name: what it chooses goes in the description.
    _ui->typeComboBox->setAccessibleDescription(tr("Proxy type"));
    _ui->hostLineEdit->setAccessibleName(tr("Proxy host"));
    _ui->portSpinBox->setAccessibleName(tr("Proxy port"));
    _ui->userLineEdit->setAccessibleName(tr("Proxy username"));
    _ui->passwordLineEdit->setAccessibleName(tr("Proxy password"));

    // Each entry carries its QNetworkProxy type as item data, which validateProxySettings reads
    // back. The type therefore doesn't depend on the position in the list; only the initial
    // choice, index 0, does.
    _ui->typeComboBox->addItem(tr("HTTP(S) proxy"), QNetworkProxy::HttpProxy);
    _ui->typeComboBox->addItem(tr("SOCKS5 proxy"), QNetworkProxy::Socks5Proxy);
    _ui->typeComboBox->setCurrentIndex(0);

    _ui->authRequiredcheckBox->setEnabled(true);
    _ui->userLineEdit->setEnabled(true);
    _ui->passwordLineEdit->setEnabled(true);
    // toggled is emitted on a change only, so the starting state has to be copied by hand before
    // the connection below takes over.
    _ui->authWidgets->setEnabled(_ui->authRequiredcheckBox->isChecked());

    connect(_ui->authRequiredcheckBox, &QAbstractButton::toggled, _ui->authWidgets, &QWidget::setEnabled);
    connect(_ui->manualProxyRadioButton, &QAbstractButton::toggled, _ui->manualSettings, &QWidget::setVisible);

    // Every radio button re-reads the form: going from "No proxy" to "Use system proxy" leaves the
    // manual button untouched, and the record must still say which one is chosen.
    connect(_ui->noProxyRadioButton, &QAbstractButton::toggled, this,
        &WizardProxySettingsDialog::validateProxySettings);
    connect(_ui->systemProxyRadioButton, &QAbstractButton::toggled, this,
        &WizardProxySettingsDialog::validateProxySettings);
    connect(_ui->manualProxyRadioButton, &QAbstractButton::toggled, this,
        &WizardProxySettingsDialog::validateProxySettings);
    connect(_ui->authRequiredcheckBox, &QAbstractButton::toggled, this,
        &WizardProxySettingsDialog::validateProxySettings);
    connect(_ui->typeComboBox, &QComboBox::currentIndexChanged, this,
        &WizardProxySettingsDialog::validateProxySettings);
    connect(_ui->hostLineEdit, &QLineEdit::textChanged, this, &WizardProxySettingsDialog::validateProxySettings);
    connect(_ui->userLineEdit, &QLineEdit::textChanged, this, &WizardProxySettingsDialog::validateProxySettings);
    connect(_ui->passwordLineEdit, &QLineEdit::textChanged, this, &WizardProxySettingsDialog::validateProxySettings);
    connect(_ui->portSpinBox, &QSpinBox::valueChanged, this, &WizardProxySettingsDialog::validateProxySettings);

    connect(_ui->buttonBox, &QDialogButtonBox::accepted, this, &WizardProxySettingsDialog::settingsDone);
    connect(_ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);

    setAccountUrl(accountUrl);
    // The form is filled directly, not through setProxySettings, which would return early for a
    // record equal to the defaults and leave no radio button chosen by it.
    _proxySettings = settings;
    applyProxySettings(settings);
}

WizardProxySettingsDialog::~WizardProxySettingsDialog() = default;

void WizardProxySettingsDialog::setAccountUrl(const QUrl &accountUrl)
{
    // The localhost label depends on the URL and the manual radio button; with the same URL there
    // is nothing to update.
    if (accountUrl == _accountUrl)
        return;
    _accountUrl = accountUrl;
    checkAccountLocalhost();
}

void WizardProxySettingsDialog::setProxySettings(const WizardProxySettings &settings)
{
    // The comparison is with what the form last said, not with the record passed last time: if the
    // user has edited the form since, the same record is applied again.
    if (settings == _proxySettings)
        return;
    _proxySettings = settings;
    applyProxySettings(settings);
}

void WizardProxySettingsDialog::applyProxySettings(const WizardProxySettings &settings)
{
    // Each setText below re-reads the form into _proxySettings, so work from the argument.
    if (!settings.user.isEmpty())
        _ui->userLineEdit->setText(settings.user);
    if (!settings.password.isEmpty())
        _ui->passwordLineEdit->setText(settings.password);
    if (!settings.host.isEmpty())
        _ui->hostLineEdit->setText(settings.host);
    // The flag is negative: 1 means no authentication and clears the box, while any other value
    // ticks it.
    _ui->authRequiredcheckBox->setChecked(settings.noAuthentication != 1);

    switch (settings.type) {
    case QNetworkProxy::DefaultProxy:
        _ui->systemProxyRadioButton->setChecked(true);
        _ui->systemProxyRadioButton->setFocus();
        _ui->manualSettings->setVisible(false);
        break;
    case QNetworkProxy::Socks5Proxy:
    case QNetworkProxy::HttpProxy:
        _ui->manualProxyRadioButton->setChecked(true);
        _ui->manualProxyRadioButton->setFocus();
        _ui->manualSettings->setVisible(true);
        break;
    case QNetworkProxy::NoProxy:
        _ui->noProxyRadioButton->setChecked(true);
        _ui->noProxyRadioButton->setFocus();
        _ui->manualSettings->setVisible(false);
        break;
    // Other proxy types have no radio button here, so the present choice stays.
    default:
        break;
    }

    // The setters above emit signals only where something changes. This call brings record, marks
    // and OK button up to date even if the form already looked as wanted.
    validateProxySettings();
}

void WizardProxySettingsDialog::checkEmptyProxyHost()
{
    // Visibility plays no part: an empty host is marked even while the manual settings are hidden,
    // so the mark is already there when they appear.
    const bool missing = _ui->hostLineEdit->isEnabled() && _ui->hostLineEdit->text().isEmpty();
    _ui->hostLineEdit->setStyleSheet(missing ? missingInputStyle : QString());
}

void WizardProxySettingsDialog::checkEmptyProxyCredentials()
{
    // Empty names and passwords are acceptable without authentication, so marks left from before
    // must go when the box is cleared.
    if (_ui->authRequiredcheckBox->isChecked()) {
        _ui->userLineEdit->setStyleSheet(_ui->userLineEdit->text().isEmpty() ? missingInputStyle : QString());
        _ui->passwordLineEdit->setStyleSheet(_ui->passwordLineEdit->text().isEmpty() ? missingInputStyle : QString());
    } else {
        _ui->userLineEdit->setStyleSheet(QString());
        _ui->passwordLineEdit->setStyleSheet(QString());
    }
}

void WizardProxySettingsDialog::checkAccountLocalhost()
{
    // QUrl returns an IPv6 host without its square brackets, which is why the comparison below is
    // with a bare ::1.
    const QString host = _accountUrl.host(QUrl::FullyDecoded);
    const bool local = host == QLatin1String("localhost") || host.startsWith(QLatin1String("127."))
        || host == QLatin1String("::1");
    _ui->labelLocalhost->setVisible(_ui->manualProxyRadioButton->isChecked() && local);
}

void WizardProxySettingsDialog::validateProxySettings()
{
    checkEmptyProxyHost();
    checkEmptyProxyCredentials();
    checkAccountLocalhost();

    _proxySettings.user = _ui->userLineEdit->text();
    _proxySettings.password = _ui->passwordLineEdit->text();
    _proxySettings.host = _ui->hostLineEdit->text();
    _proxySettings.port = static_cast<quint16>(_ui->portSpinBox->value());
    _proxySettings.noAuthentication = _ui->authRequiredcheckBox->isChecked() ? 0 : 1;
    // Starts from "no proxy, not valid", so OK stays disabled if none of the three radio buttons
    // is checked.
    _proxySettings.type = QNetworkProxy::NoProxy;
    _valid = false;

    if (_ui->noProxyRadioButton->isChecked()) {
        _valid = true;
        _proxySettings.type = QNetworkProxy::NoProxy;
    } else if (_ui->systemProxyRadioButton->isChecked()) {
        _valid = true;
        _proxySettings.type = QNetworkProxy::DefaultProxy;
    } else if (_ui->manualProxyRadioButton->isChecked()) {
        _proxySettings.type = _ui->typeComboBox->currentData().toInt();
        _valid = true;
        // Unfinished manual input is recorded as no proxy. With HTTP chosen, a host entered,
        // authentication ticked and no password, the type is first 3, then set back to 2, and
        // _valid ends false; the typed texts stay in the record.
        if (_proxySettings.host.isEmpty()) {
            _proxySettings.type = QNetworkProxy::NoProxy;
            _valid = false;
        }
        if (_ui->authRequiredcheckBox->isChecked()
            && (_proxySettings.user.isEmpty() || _proxySettings.password.isEmpty())) {
            _proxySettings.type = QNetworkProxy::NoProxy;
            _valid = false;
        }
    }

    _ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(_valid);
}

// Doesn't look at _valid itself but relies on OK being disabled for invalid input. The record goes
// out before accept(), so directly connected receivers have it before the dialog closes.
void WizardProxySettingsDialog::settingsDone()
{
    emit proxySettingsAccepted(_proxySettings);
    accept();
}

} // namespace Kiv
