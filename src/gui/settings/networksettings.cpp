#include "settings/networksettings.h"

#include "account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "folders/folderman.h"
#include "theme.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QRadioButton>
#include <QShowEvent>
#include <QSpacerItem>
#include <QSpinBox>
#include <QVBoxLayout>

namespace Kiv {

namespace {

template<typename T>
T *named(QWidget *parent, const char *name)
{
    auto *widget = new T(parent);
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// QUrl::host() gives IPv6 addresses without brackets, so both spellings of the loopback address count.
bool isLocalhost(const QString &host)
{
    return host == QLatin1String("localhost") || host.startsWith(QLatin1String("127.")) || host == QLatin1String("[::1]")
        || host == QLatin1String("::1");
}

} // namespace

struct NetworkSettings::Form
{
    QGroupBox *proxyGroupBox = nullptr;
    QRadioButton *noProxyRadioButton = nullptr;
    QRadioButton *systemProxyRadioButton = nullptr;
    QRadioButton *manualProxyRadioButton = nullptr;
    QButtonGroup *proxyButtonGroup = nullptr;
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

    QGroupBox *downloadBox = nullptr;
    QRadioButton *noDownloadLimitRadioButton = nullptr;
    QRadioButton *autoDownloadLimitRadioButton = nullptr;
    QRadioButton *downloadLimitRadioButton = nullptr;
    QSpinBox *downloadSpinBox = nullptr;
    QLabel *downloadSpinBoxLabel = nullptr;

    QGroupBox *uploadBox = nullptr;
    QRadioButton *noUploadLimitRadioButton = nullptr;
    QRadioButton *autoUploadLimitRadioButton = nullptr;
    QRadioButton *uploadLimitRadioButton = nullptr;
    QSpinBox *uploadSpinBox = nullptr;
    QLabel *uploadSpinBoxLabel = nullptr;

    void setupBandwidthBox(QGroupBox *box, QRadioButton *&none, QRadioButton *&automatic, QRadioButton *&limit,
        QSpinBox *&spinBox, QLabel *&unitLabel, const char *names[5])
    {
        auto *layout = new QVBoxLayout(box);
        none = named<QRadioButton>(box, names[0]);
        none->setChecked(true);
        layout->addWidget(none);
        automatic = named<QRadioButton>(box, names[1]);
        layout->addWidget(automatic);
        auto *row = new QHBoxLayout();
        limit = named<QRadioButton>(box, names[2]);
        row->addWidget(limit);
        spinBox = named<QSpinBox>(box, names[3]);
        row->addWidget(spinBox);
        unitLabel = named<QLabel>(box, names[4]);
        row->addWidget(unitLabel);
        row->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        layout->addLayout(row);
        QObject::connect(limit, &QAbstractButton::toggled, spinBox, &QWidget::setVisible);
        QObject::connect(limit, &QAbstractButton::toggled, unitLabel, &QWidget::setVisible);
    }

    void setupUi(QWidget *page)
    {
        if (page->objectName().isEmpty())
            page->setObjectName(QStringLiteral("Kiv__NetworkSettings"));
        page->setWindowTitle(QStringLiteral("Form"));
        page->setAutoFillBackground(true);

        auto *gridLayout_3 = new QGridLayout(page);
        gridLayout_3->setObjectName(QStringLiteral("gridLayout_3"));

        proxyGroupBox = named<QGroupBox>(page, "proxyGroupBox");
        auto *proxyLayout = new QVBoxLayout(proxyGroupBox);
        noProxyRadioButton = named<QRadioButton>(proxyGroupBox, "noProxyRadioButton");
        noProxyRadioButton->setChecked(true);
        proxyLayout->addWidget(noProxyRadioButton);
        systemProxyRadioButton = named<QRadioButton>(proxyGroupBox, "systemProxyRadioButton");
        proxyLayout->addWidget(systemProxyRadioButton);
        manualProxyRadioButton = named<QRadioButton>(proxyGroupBox, "manualProxyRadioButton");
        proxyLayout->addWidget(manualProxyRadioButton);
        proxyButtonGroup = new QButtonGroup(page);
        proxyButtonGroup->setObjectName(QStringLiteral("proxyButtonGroup"));
        proxyButtonGroup->addButton(noProxyRadioButton);
        proxyButtonGroup->addButton(systemProxyRadioButton);
        proxyButtonGroup->addButton(manualProxyRadioButton);

        manualSettings = named<QWidget>(proxyGroupBox, "manualSettings");
        auto *manualLayout = new QVBoxLayout(manualSettings);
        typeComboBox = named<QComboBox>(manualSettings, "typeComboBox");
        manualLayout->addWidget(typeComboBox);
        auto *hostRow = new QHBoxLayout();
        hostLabel = named<QLabel>(manualSettings, "hostLabel");
        hostRow->addWidget(hostLabel);
        hostLineEdit = named<QLineEdit>(manualSettings, "hostLineEdit");
        QSizePolicy hostPolicy = hostLineEdit->sizePolicy();
        hostPolicy.setHorizontalStretch(1);
        hostLineEdit->setSizePolicy(hostPolicy);
        hostRow->addWidget(hostLineEdit);
        auto *colon = named<QLabel>(manualSettings, "label");
        colon->setText(QStringLiteral(":"));
        hostRow->addWidget(colon);
        portSpinBox = named<QSpinBox>(manualSettings, "portSpinBox");
        portSpinBox->setRange(1, 65535);
        portSpinBox->setValue(8080);
        hostRow->addWidget(portSpinBox);
        manualLayout->addLayout(hostRow);
        authRequiredcheckBox = named<QCheckBox>(manualSettings, "authRequiredcheckBox");
        authRequiredcheckBox->setEnabled(false);
        manualLayout->addWidget(authRequiredcheckBox);
        authWidgets = named<QWidget>(manualSettings, "authWidgets");
        auto *authRow = new QHBoxLayout(authWidgets);
        authRow->setContentsMargins(0, 0, 0, 0);
        userLineEdit = named<QLineEdit>(authWidgets, "userLineEdit");
        userLineEdit->setEnabled(false);
        authRow->addWidget(userLineEdit);
        passwordLineEdit = named<QLineEdit>(authWidgets, "passwordLineEdit");
        passwordLineEdit->setEchoMode(QLineEdit::Password);
        passwordLineEdit->setEnabled(false);
        authRow->addWidget(passwordLineEdit);
        manualLayout->addWidget(authWidgets);
        labelLocalhost = named<QLabel>(manualSettings, "labelLocalhost");
        manualLayout->addWidget(labelLocalhost);
        proxyLayout->addWidget(manualSettings);
        gridLayout_3->addWidget(proxyGroupBox, 0, 0, 1, 2);

        downloadBox = named<QGroupBox>(page, "downloadBox");
        const char *downloadNames[5] = {"noDownloadLimitRadioButton", "autoDownloadLimitRadioButton",
            "downloadLimitRadioButton", "downloadSpinBox", "downloadSpinBoxLabel"};
        setupBandwidthBox(downloadBox, noDownloadLimitRadioButton, autoDownloadLimitRadioButton, downloadLimitRadioButton,
            downloadSpinBox, downloadSpinBoxLabel, downloadNames);
        downloadSpinBox->setMaximum(999999);
        downloadSpinBox->setValue(80);
        gridLayout_3->addWidget(downloadBox, 1, 0);

        uploadBox = named<QGroupBox>(page, "uploadBox");
        uploadBox->setFlat(false);
        const char *uploadNames[5] = {"noUploadLimitRadioButton", "autoUploadLimitRadioButton", "uploadLimitRadioButton",
            "uploadSpinBox", "uploadSpinBoxLabel"};
        setupBandwidthBox(uploadBox, noUploadLimitRadioButton, autoUploadLimitRadioButton, uploadLimitRadioButton,
            uploadSpinBox, uploadSpinBoxLabel, uploadNames);
        uploadSpinBox->setRange(1, 999999);
        uploadSpinBox->setValue(10);
        gridLayout_3->addWidget(uploadBox, 1, 1);

        gridLayout_3->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 2, 0);

        proxyGroupBox->setTitle(NetworkSettings::tr("Proxy Settings"));
        noProxyRadioButton->setText(NetworkSettings::tr("No proxy"));
        systemProxyRadioButton->setText(NetworkSettings::tr("Use system proxy"));
        manualProxyRadioButton->setText(NetworkSettings::tr("Manually specify proxy"));
        hostLabel->setText(NetworkSettings::tr("Host"));
        authRequiredcheckBox->setText(NetworkSettings::tr("Proxy server requires authentication"));
        labelLocalhost->setText(NetworkSettings::tr("Note: proxy settings have no effects for accounts on localhost"));
        downloadBox->setTitle(NetworkSettings::tr("Download Bandwidth"));
        uploadBox->setTitle(NetworkSettings::tr("Upload Bandwidth"));
        for (QRadioButton *button : {noDownloadLimitRadioButton, noUploadLimitRadioButton})
            button->setText(NetworkSettings::tr("No limit"));
        for (QRadioButton *button : {autoDownloadLimitRadioButton, autoUploadLimitRadioButton}) {
            button->setText(NetworkSettings::tr("Limit automatically"));
            button->setToolTip(NetworkSettings::tr("Limit to 3/4 of estimated bandwidth"));
        }
        for (QRadioButton *button : {downloadLimitRadioButton, uploadLimitRadioButton})
            button->setText(NetworkSettings::tr("Limit to"));
        for (QLabel *unit : {downloadSpinBoxLabel, uploadSpinBoxLabel})
            unit->setText(NetworkSettings::tr("KBytes/s"));
    }
};

namespace {

void selectLimit(int setting, QRadioButton *none, QRadioButton *automatic, QRadioButton *limit)
{
    if (setting >= 1)
        limit->setChecked(true);
    else if (setting == 0)
        none->setChecked(true);
    else
        automatic->setChecked(true);
}

Account::AccountNetworkTransferLimitSetting limitSetting(const QRadioButton *none, const QRadioButton *limit)
{
    using Setting = Account::AccountNetworkTransferLimitSetting;
    if (limit->isChecked())
        return Setting::ManualLimit;
    if (none->isChecked())
        return Setting::NoLimit;
    return Setting::AutoLimit;
}

} // namespace

NetworkSettings::NetworkSettings(const AccountPtr &account, QWidget *parent)
    : QWidget(parent)
    , _ui(std::make_unique<Form>())
    , _account(account)
{
    _ui->setupUi(this);

    _ui->manualSettings->setVisible(_ui->manualProxyRadioButton->isChecked());
    _ui->proxyGroupBox->setVisible(true);

    _ui->hostLineEdit->setPlaceholderText(tr("Hostname of proxy server"));
    _ui->userLineEdit->setPlaceholderText(tr("Username for proxy server"));
    _ui->passwordLineEdit->setPlaceholderText(tr("Password for proxy server"));
    _ui->typeComboBox->addItem(tr("HTTP(S) proxy"), QNetworkProxy::HttpProxy);
    _ui->typeComboBox->addItem(tr("SOCKS5 proxy"), QNetworkProxy::Socks5Proxy);

    _ui->authRequiredcheckBox->setEnabled(true);
    _ui->userLineEdit->setEnabled(true);
    _ui->passwordLineEdit->setEnabled(true);
    _ui->authWidgets->setEnabled(_ui->authRequiredcheckBox->isChecked());
    connect(_ui->authRequiredcheckBox, &QAbstractButton::toggled, _ui->authWidgets, &QWidget::setEnabled);

    connect(_ui->manualProxyRadioButton, &QAbstractButton::toggled, _ui->manualSettings, &QWidget::setVisible);
    connect(_ui->manualProxyRadioButton, &QAbstractButton::toggled, this, &NetworkSettings::checkAccountLocalhost);

    loadProxyFromAccount();

    connect(_ui->typeComboBox, &QComboBox::currentIndexChanged, this, &NetworkSettings::saveProxySettings);
    connect(_ui->proxyButtonGroup, &QButtonGroup::buttonClicked, this, &NetworkSettings::saveProxySettings);
    connect(_ui->hostLineEdit, &QLineEdit::editingFinished, this, &NetworkSettings::saveProxySettings);
    connect(_ui->userLineEdit, &QLineEdit::editingFinished, this, &NetworkSettings::saveProxySettings);
    connect(_ui->passwordLineEdit, &QLineEdit::editingFinished, this, &NetworkSettings::saveProxySettings);
    connect(_ui->portSpinBox, &QAbstractSpinBox::editingFinished, this, &NetworkSettings::saveProxySettings);
    connect(_ui->authRequiredcheckBox, &QAbstractButton::toggled, this, &NetworkSettings::saveProxySettings);
    connect(_ui->hostLineEdit, &QLineEdit::textChanged, this, &NetworkSettings::checkEmptyProxyHost);

    checkEmptyProxyHost();
    checkAccountLocalhost();

    if (_account) {
        selectLimit(static_cast<int>(_account->downloadLimitSetting()), _ui->noDownloadLimitRadioButton,
            _ui->autoDownloadLimitRadioButton, _ui->downloadLimitRadioButton);
        selectLimit(static_cast<int>(_account->uploadLimitSetting()), _ui->noUploadLimitRadioButton,
            _ui->autoUploadLimitRadioButton, _ui->uploadLimitRadioButton);
        _ui->downloadSpinBox->setValue(static_cast<int>(_account->downloadLimit()));
        _ui->uploadSpinBox->setValue(static_cast<int>(_account->uploadLimit()));
    }
    _ui->downloadSpinBox->setVisible(_ui->downloadLimitRadioButton->isChecked());
    _ui->downloadSpinBoxLabel->setVisible(_ui->downloadLimitRadioButton->isChecked());
    _ui->uploadSpinBox->setVisible(_ui->uploadLimitRadioButton->isChecked());
    _ui->uploadSpinBoxLabel->setVisible(_ui->uploadLimitRadioButton->isChecked());

    for (QRadioButton *button : {_ui->uploadLimitRadioButton, _ui->noUploadLimitRadioButton,
             _ui->autoUploadLimitRadioButton, _ui->downloadLimitRadioButton, _ui->noDownloadLimitRadioButton,
             _ui->autoDownloadLimitRadioButton}) {
        connect(button, &QAbstractButton::clicked, this, &NetworkSettings::saveBWLimitSettings);
    }
    connect(_ui->uploadSpinBox, &QSpinBox::valueChanged, this, &NetworkSettings::saveBWLimitSettings);
    connect(_ui->downloadSpinBox, &QSpinBox::valueChanged, this, &NetworkSettings::saveBWLimitSettings);
}

NetworkSettings::~NetworkSettings() = default;

QSize NetworkSettings::sizeHint() const
{
    return {800, QWidget::sizeHint().height()};
}

void NetworkSettings::loadProxyFromAccount()
{
    if (Theme::instance()->forceSystemNetworkProxy()) {
        _ui->systemProxyRadioButton->setChecked(true);
        _ui->proxyGroupBox->setEnabled(false);
        return;
    }
    if (!_account)
        return;

    const int type = _account->proxyType();
    switch (type) {
    case QNetworkProxy::DefaultProxy:
        _ui->systemProxyRadioButton->setChecked(true);
        break;
    case QNetworkProxy::Socks5Proxy:
    case QNetworkProxy::HttpProxy:
        _ui->typeComboBox->setCurrentIndex(_ui->typeComboBox->findData(type));
        _ui->manualProxyRadioButton->setChecked(true);
        break;
    case QNetworkProxy::NoProxy:
        _ui->noProxyRadioButton->setChecked(true);
        break;
    default:
        break;
    }

    _ui->hostLineEdit->setText(_account->proxyHostName());
    const int port = _account->proxyPort();
    _ui->portSpinBox->setValue(port == 0 ? 8080 : port);
    _ui->authRequiredcheckBox->setChecked(_account->proxyNeedsAuth());
    _ui->userLineEdit->setText(_account->proxyUser());
    _ui->passwordLineEdit->setText(_account->proxyPassword());
}

void NetworkSettings::saveProxySettings()
{
    checkEmptyProxyHost();

    const QString user = _ui->userLineEdit->text();
    const QString password = _ui->passwordLineEdit->text();
    const QString host = _ui->hostLineEdit->text();
    const int port = _ui->portSpinBox->value();
    const bool needsAuth = _ui->authRequiredcheckBox->isChecked();

    auto type = QNetworkProxy::NoProxy;
    if (_ui->noProxyRadioButton->isChecked()) {
        type = QNetworkProxy::NoProxy;
    } else if (_ui->systemProxyRadioButton->isChecked()) {
        type = QNetworkProxy::DefaultProxy;
    } else if (_ui->manualProxyRadioButton->isChecked()) {
        // A manual proxy without a host cannot be used; store "no proxy" until one is typed.
        type = host.isEmpty() ? QNetworkProxy::NoProxy
                              : static_cast<QNetworkProxy::ProxyType>(_ui->typeComboBox->currentData().toInt());
    }

    if (!_account)
        return;

    _account->setProxySettings(type, host, port, needsAuth, user, password);
    auto *manager = AccountManager::instance();
    if (const auto state = manager->accountByUserId(_account->userIdAtHostWithPort()))
        state->restartConnectivityCheck();
    manager->saveAccount(_account);
}

void NetworkSettings::saveBWLimitSettings()
{
    const int downloadLimit = _ui->downloadSpinBox->value();
    const int uploadLimit = _ui->uploadSpinBox->value();

    if (_account) {
        _account->setDownloadLimitSetting(limitSetting(_ui->noDownloadLimitRadioButton, _ui->downloadLimitRadioButton));
        _account->setDownloadLimit(static_cast<unsigned int>(downloadLimit));
        _account->setUploadLimitSetting(limitSetting(_ui->noUploadLimitRadioButton, _ui->uploadLimitRadioButton));
        _account->setUploadLimit(static_cast<unsigned int>(uploadLimit));
        AccountManager::instance()->saveAccount(_account);
    }

    if (auto *folderMan = FolderMan::instance())
        folderMan->applyNetworkLimitsForAccount(_account);
}

void NetworkSettings::checkEmptyProxyHost()
{
    if (_ui->hostLineEdit->isEnabled() && _ui->hostLineEdit->text().isEmpty())
        _ui->hostLineEdit->setStyleSheet(QStringLiteral("border: 1px solid red"));
    else
        _ui->hostLineEdit->setStyleSheet(QString());
}

void NetworkSettings::checkAccountLocalhost()
{
    bool visible = false;
    if (_ui->manualProxyRadioButton->isChecked()) {
        const auto accounts = AccountManager::instance()->accounts();
        visible = std::any_of(accounts.cbegin(), accounts.cend(), [](const AccountStatePtr &state) {
            return state && state->account() && isLocalhost(state->account()->url().host(QUrl::FullyDecoded));
        });
    }
    _ui->labelLocalhost->setVisible(visible);
}

void NetworkSettings::showEvent(QShowEvent *event)
{
    if (!event->spontaneous() && _ui->manualProxyRadioButton->isChecked() && _ui->hostLineEdit->text().isEmpty()) {
        _ui->noProxyRadioButton->setChecked(true);
        checkEmptyProxyHost();
        saveProxySettings();
    }
    checkAccountLocalhost();
    QWidget::showEvent(event);
}

} // namespace Kiv
