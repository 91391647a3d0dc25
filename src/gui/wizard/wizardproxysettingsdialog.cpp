#include "wizardproxysettingsdialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QPushButton>
#include <QRadioButton>
#include <QSpacerItem>
#include <QSpinBox>
#include <QVBoxLayout>

namespace Kiv {

namespace {
const QString missingInputStyle = QStringLiteral("border: 1px solid red");

QString formText(const char *text)
{
    return QCoreApplication::translate("ProxySettings", text);
}
} // namespace

bool WizardProxySettingsDialog::WizardProxySettings::operator==(const WizardProxySettings &other) const
{
    return user == other.user && password == other.password && host == other.host && port == other.port
        && noAuthentication == other.noAuthentication && type == other.type;
}

struct WizardProxySettingsDialog::Form
{
    QGroupBox *proxyGroupBox = nullptr;
    QRadioButton *noProxyRadioButton = nullptr;
    QRadioButton *systemProxyRadioButton = nullptr;
    QRadioButton *manualProxyRadioButton = nullptr;
    QWidget *manualSettings = nullptr;
    QComboBox *typeComboBox = nullptr;
    QLabel *hostLabel = nullptr;
    QLineEdit *hostLineEdit = nullptr;
    QSpinBox *portSpinBox = nullptr;
    QCheckBox *authRequiredcheckBox = nullptr;
    QWidget *authWidgets = nullptr;
    QLineEdit *userLineEdit = nullptr;
    QLineEdit *passwordLineEdit = nullptr;
    QLabel *labelLocalhost = nullptr;
    QDialogButtonBox *buttonBox = nullptr;

    void setupUi(QDialog *dialog)
    {
        if (dialog->objectName().isEmpty())
            dialog->setObjectName(QStringLiteral("ProxySettings"));
        dialog->resize(481, 296);

        auto *gridLayout3 = new QGridLayout(dialog);
        gridLayout3->setObjectName(QStringLiteral("gridLayout_3"));

        proxyGroupBox = new QGroupBox(dialog);
        proxyGroupBox->setObjectName(QStringLiteral("proxyGroupBox"));
        auto *gridLayout2 = new QGridLayout(proxyGroupBox);
        gridLayout2->setObjectName(QStringLiteral("gridLayout_2"));

        noProxyRadioButton = new QRadioButton(proxyGroupBox);
        noProxyRadioButton->setObjectName(QStringLiteral("noProxyRadioButton"));
        noProxyRadioButton->setChecked(true);
        gridLayout2->addWidget(noProxyRadioButton, 0, 0);

        systemProxyRadioButton = new QRadioButton(proxyGroupBox);
        systemProxyRadioButton->setObjectName(QStringLiteral("systemProxyRadioButton"));
        gridLayout2->addWidget(systemProxyRadioButton, 1, 0);

        manualProxyRadioButton = new QRadioButton(proxyGroupBox);
        manualProxyRadioButton->setObjectName(QStringLiteral("manualProxyRadioButton"));
        gridLayout2->addWidget(manualProxyRadioButton, 2, 0);
        gridLayout2->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 2, 2);

        auto *horizontalLayout9 = new QHBoxLayout;
        horizontalLayout9->setObjectName(QStringLiteral("horizontalLayout_9"));
        manualSettings = new QWidget(proxyGroupBox);
        manualSettings->setObjectName(QStringLiteral("manualSettings"));
        manualSettings->setEnabled(true);
        horizontalLayout9->addWidget(manualSettings);
        horizontalLayout9->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        gridLayout2->addLayout(horizontalLayout9, 3, 0, 1, 3);
        gridLayout2->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 4, 0);

        auto *verticalLayout2 = new QVBoxLayout(manualSettings);
        verticalLayout2->setObjectName(QStringLiteral("verticalLayout_2"));
        QMargins margins = verticalLayout2->contentsMargins();
        margins.setRight(0);
        verticalLayout2->setContentsMargins(margins);

        auto *horizontalLayout10 = new QHBoxLayout;
        horizontalLayout10->setObjectName(QStringLiteral("horizontalLayout_10"));
        typeComboBox = new QComboBox(manualSettings);
        typeComboBox->setObjectName(QStringLiteral("typeComboBox"));
        horizontalLayout10->addWidget(typeComboBox);
        horizontalLayout10->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        verticalLayout2->addLayout(horizontalLayout10);

        auto *horizontalLayout3 = new QHBoxLayout;
        horizontalLayout3->setObjectName(QStringLiteral("horizontalLayout_3"));
        hostLabel = new QLabel(manualSettings);
        hostLabel->setObjectName(QStringLiteral("hostLabel"));
        horizontalLayout3->addWidget(hostLabel);
        hostLineEdit = new QLineEdit(manualSettings);
        hostLineEdit->setObjectName(QStringLiteral("hostLineEdit"));
        QSizePolicy hostPolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        hostPolicy.setHorizontalStretch(1);
        hostLineEdit->setSizePolicy(hostPolicy);
        horizontalLayout3->addWidget(hostLineEdit);
        auto *colon = new QLabel(manualSettings);
        colon->setObjectName(QStringLiteral("label"));
        colon->setText(QStringLiteral(":"));
        horizontalLayout3->addWidget(colon);
        portSpinBox = new QSpinBox(manualSettings);
        portSpinBox->setObjectName(QStringLiteral("portSpinBox"));
        portSpinBox->setMinimum(1);
        portSpinBox->setMaximum(65535);
        portSpinBox->setValue(8080);
        horizontalLayout3->addWidget(portSpinBox);
        verticalLayout2->addLayout(horizontalLayout3);

        authRequiredcheckBox = new QCheckBox(manualSettings);
        authRequiredcheckBox->setObjectName(QStringLiteral("authRequiredcheckBox"));
        authRequiredcheckBox->setEnabled(false);
        verticalLayout2->addWidget(authRequiredcheckBox);

        authWidgets = new QWidget(manualSettings);
        authWidgets->setObjectName(QStringLiteral("authWidgets"));
        auto *horizontalLayout4 = new QHBoxLayout(authWidgets);
        horizontalLayout4->setObjectName(QStringLiteral("horizontalLayout_4"));
        horizontalLayout4->setContentsMargins(0, 0, 0, 0);
        userLineEdit = new QLineEdit(authWidgets);
        userLineEdit->setObjectName(QStringLiteral("userLineEdit"));
        userLineEdit->setEnabled(false);
        horizontalLayout4->addWidget(userLineEdit);
        passwordLineEdit = new QLineEdit(authWidgets);
        passwordLineEdit->setObjectName(QStringLiteral("passwordLineEdit"));
        passwordLineEdit->setEnabled(false);
        passwordLineEdit->setEchoMode(QLineEdit::Password);
        horizontalLayout4->addWidget(passwordLineEdit);
        verticalLayout2->addWidget(authWidgets);

        labelLocalhost = new QLabel(manualSettings);
        labelLocalhost->setObjectName(QStringLiteral("labelLocalhost"));
        verticalLayout2->addWidget(labelLocalhost);

        gridLayout3->addWidget(proxyGroupBox, 0, 0);

        buttonBox = new QDialogButtonBox(dialog);
        buttonBox->setObjectName(QStringLiteral("buttonBox"));
        buttonBox->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        gridLayout3->addWidget(buttonBox, 1, 0);

        dialog->setWindowTitle(formText("Form"));
        proxyGroupBox->setTitle(formText("Proxy Settings"));
        noProxyRadioButton->setText(formText("No proxy"));
        systemProxyRadioButton->setText(formText("Use system proxy"));
        manualProxyRadioButton->setText(formText("Manually specify proxy"));
        hostLabel->setText(formText("Host"));
        authRequiredcheckBox->setText(formText("Proxy server requires authentication"));
        labelLocalhost->setText(formText("Note: proxy settings have no effects for accounts on localhost"));
    }
};

WizardProxySettingsDialog::WizardProxySettingsDialog(QUrl accountUrl, WizardProxySettings settings, QWidget *parent)
    : QDialog(parent)
    , _ui(std::make_unique<Form>())
{
    _ui->setupUi(this);
    setWindowModality(Qt::WindowModal);
    //: Dialog window title for proxy settings
    setWindowTitle(tr("Proxy Settings"));

    _ui->hostLineEdit->setPlaceholderText(tr("Hostname of proxy server"));
    _ui->userLineEdit->setPlaceholderText(tr("Username for proxy server"));
    _ui->passwordLineEdit->setPlaceholderText(tr("Password for proxy server"));

    _ui->typeComboBox->addItem(tr("HTTP(S) proxy"), QNetworkProxy::HttpProxy);
    _ui->typeComboBox->addItem(tr("SOCKS5 proxy"), QNetworkProxy::Socks5Proxy);
    _ui->typeComboBox->setCurrentIndex(0);

    _ui->authRequiredcheckBox->setEnabled(true);
    _ui->userLineEdit->setEnabled(true);
    _ui->passwordLineEdit->setEnabled(true);
    _ui->authWidgets->setEnabled(_ui->authRequiredcheckBox->isChecked());

    connect(_ui->authRequiredcheckBox, &QAbstractButton::toggled, _ui->authWidgets, &QWidget::setEnabled);
    connect(_ui->manualProxyRadioButton, &QAbstractButton::toggled, _ui->manualSettings, &QWidget::setVisible);

    // Every radio button re-reads the form: going from "No proxy" to "Use system proxy" leaves the
    // manual button untouched, and the record must still say which one is chosen.
    connect(_ui->noProxyRadioButton, &QAbstractButton::toggled, this, &WizardProxySettingsDialog::validateProxySettings);
    connect(_ui->systemProxyRadioButton, &QAbstractButton::toggled, this,
        &WizardProxySettingsDialog::validateProxySettings);
    connect(_ui->manualProxyRadioButton, &QAbstractButton::toggled, this,
        &WizardProxySettingsDialog::validateProxySettings);
    connect(_ui->authRequiredcheckBox, &QAbstractButton::toggled, this,
        &WizardProxySettingsDialog::validateProxySettings);
    connect(_ui->typeComboBox, &QComboBox::currentIndexChanged, this, &WizardProxySettingsDialog::validateProxySettings);
    connect(_ui->hostLineEdit, &QLineEdit::textChanged, this, &WizardProxySettingsDialog::validateProxySettings);
    connect(_ui->userLineEdit, &QLineEdit::textChanged, this, &WizardProxySettingsDialog::validateProxySettings);
    connect(_ui->passwordLineEdit, &QLineEdit::textChanged, this, &WizardProxySettingsDialog::validateProxySettings);
    connect(_ui->portSpinBox, &QSpinBox::valueChanged, this, &WizardProxySettingsDialog::validateProxySettings);

    connect(_ui->buttonBox, &QDialogButtonBox::accepted, this, &WizardProxySettingsDialog::settingsDone);
    connect(_ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);

    setAccountUrl(accountUrl);
    _proxySettings = settings;
    applyProxySettings(settings);
}

WizardProxySettingsDialog::~WizardProxySettingsDialog() = default;

void WizardProxySettingsDialog::setAccountUrl(const QUrl &accountUrl)
{
    if (accountUrl == _accountUrl)
        return;
    _accountUrl = accountUrl;
    checkAccountLocalhost();
}

void WizardProxySettingsDialog::setProxySettings(const WizardProxySettings &settings)
{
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
    default:
        break;
    }

    validateProxySettings();
}

void WizardProxySettingsDialog::checkEmptyProxyHost()
{
    const bool missing = _ui->hostLineEdit->isEnabled() && _ui->hostLineEdit->text().isEmpty();
    _ui->hostLineEdit->setStyleSheet(missing ? missingInputStyle : QString());
}

void WizardProxySettingsDialog::checkEmptyProxyCredentials()
{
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

void WizardProxySettingsDialog::settingsDone()
{
    emit proxySettingsAccepted(_proxySettings);
    accept();
}

} // namespace Kiv
