/*
 * Edits one account's proxy and transfer limits, writing each change straight to the account and
 * then saving it through the account manager. The constructor fills the widgets first and connects
 * the save slots afterwards, because a save reads the whole form and would otherwise store
 * half-loaded values. Proxy edits also restart the connectivity check, while limit edits are
 * passed to the folder manager. Without an account the form keeps its defaults and nothing is
 * saved. Two hints, the red host border and the localhost label, are refreshed alongside.
 */
#include "settings/networksettings.h"

#include "ui_networksettings.h"

#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "config/theme.h"
#include "folders/folderman.h"

#include <QComboBox>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QRadioButton>
#include <QShowEvent>
#include <QSpinBox>

namespace Kiv {

namespace {

// QUrl::host() gives IPv6 addresses without brackets, so both spellings of the loopback address count.
bool isLocalhost(const QString &host)
{
    return host == QLatin1String("localhost") || host.startsWith(QLatin1String("127."))
        || host == QLatin1String("[::1]") || host == QLatin1String("::1");
}

// Maps a stored limit setting to its radio button: 1 or more selects the manual limit, 0 no limit,
// and a negative value the automatic one. limitSetting goes the other way, from buttons to
// setting.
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

NetworkSettings::NetworkSettings(const AccountPtr &account, AccountManager *accountManager, FolderMan *folderMan,
    QWidget *parent)
    : QWidget(parent)
    , _ui(std::make_unique<Ui::NetworkSettings>())
    , _account(account)
    , _accountManager(accountManager)
    , _folderMan(folderMan)
{
    _ui->setupUi(this);

    _ui->manualSettings->setVisible(_ui->manualProxyRadioButton->isChecked());
    _ui->proxyGroupBox->setVisible(true);

    _ui->hostLineEdit->setPlaceholderText(tr("Hostname of proxy server"));
    _ui->userLineEdit->setPlaceholderText(tr("Username for proxy server"));
    _ui->passwordLineEdit->setPlaceholderText(tr("Password for proxy server"));
    // A list reads its current entry as its name: what it chooses goes in the description.
    _ui->typeComboBox->setAccessibleDescription(tr("Proxy type"));
    _ui->hostLineEdit->setAccessibleName(tr("Proxy host"));
    _ui->portSpinBox->setAccessibleName(tr("Proxy port"));
    _ui->userLineEdit->setAccessibleName(tr("Proxy username"));
    _ui->passwordLineEdit->setAccessibleName(tr("Proxy password"));
    _ui->typeComboBox->addItem(tr("HTTP(S) proxy"), QNetworkProxy::HttpProxy);
    _ui->typeComboBox->addItem(tr("SOCKS5 proxy"), QNetworkProxy::Socks5Proxy);

    _ui->authRequiredcheckBox->setEnabled(true);
    _ui->userLineEdit->setEnabled(true);
    _ui->passwordLineEdit->setEnabled(true);
    _ui->authWidgets->setEnabled(_ui->authRequiredcheckBox->isChecked());
    connect(_ui->authRequiredcheckBox, &QAbstractButton::toggled, _ui->authWidgets, &QWidget::setEnabled);

    // Connected before loadProxyFromAccount, so that selecting the manual button while loading
    // already reveals its fields.
    connect(_ui->manualProxyRadioButton, &QAbstractButton::toggled, _ui->manualSettings, &QWidget::setVisible);
    connect(_ui->manualProxyRadioButton, &QAbstractButton::toggled, this, &NetworkSettings::checkAccountLocalhost);

    loadProxyFromAccount();

    // From here on edits are saved. Text fields and the port save on editingFinished rather than
    // at each keystroke, so a half-typed host is not stored and does not restart the connectivity
    // check; the empty-host mark alone follows textChanged.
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
        // Set before valueChanged is connected below; otherwise loading the download value would
        // save the upload spin box's default over the account's limit.
        _ui->downloadSpinBox->setValue(static_cast<int>(_account->downloadLimit()));
        _ui->uploadSpinBox->setValue(static_cast<int>(_account->uploadLimit()));
    }
    _ui->downloadSpinBox->setVisible(_ui->downloadLimitRadioButton->isChecked());
    _ui->downloadSpinBoxLabel->setVisible(_ui->downloadLimitRadioButton->isChecked());
    _ui->uploadSpinBox->setVisible(_ui->uploadLimitRadioButton->isChecked());
    _ui->uploadSpinBoxLabel->setVisible(_ui->uploadLimitRadioButton->isChecked());

    for (QRadioButton *button :
        {_ui->uploadLimitRadioButton, _ui->noUploadLimitRadioButton, _ui->autoUploadLimitRadioButton,
            _ui->downloadLimitRadioButton, _ui->noDownloadLimitRadioButton, _ui->autoDownloadLimitRadioButton}) {
        // clicked fires only for the user's choice, while toggled would also fire for the button
        // that loses the check and save twice.
        connect(button, &QAbstractButton::clicked, this, &NetworkSettings::saveBWLimitSettings);
    }
    connect(_ui->uploadSpinBox, &QSpinBox::valueChanged, this, &NetworkSettings::saveBWLimitSettings);
    connect(_ui->downloadSpinBox, &QSpinBox::valueChanged, this, &NetworkSettings::saveBWLimitSettings);
}

NetworkSettings::~NetworkSettings() = default;

// Asks for a width of 800, whatever the contents need, and leaves the height to the layout.
QSize NetworkSettings::sizeHint() const
{
    return {800, QWidget::sizeHint().height()};
}

void NetworkSettings::loadProxyFromAccount()
{
    // With a forced system proxy the account's values are not loaded; disabling the group keeps
    // the user from changing, and thereby saving, them.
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
    // A port of 0 is shown as 8080, which the next save then stores; a stored 3128 stays 3128.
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
    // The new proxy is tried at once if the manager has a state for this account; without one the
    // settings are still saved below.
    if (const auto state = _accountManager->accountByUserId(_account->userIdAtHostWithPort()))
        state->restartConnectivityCheck();
    _accountManager->saveAccount(_account);
}

// Reads all controls and stores both directions each time, whichever control changed. The limit
// value is kept even when the manual limit is not selected, so it is there again if the user
// returns to it.
void NetworkSettings::saveBWLimitSettings()
{
    const int downloadLimit = _ui->downloadSpinBox->value();
    const int uploadLimit = _ui->uploadSpinBox->value();

    if (_account) {
        _account->setDownloadLimitSetting(limitSetting(_ui->noDownloadLimitRadioButton, _ui->downloadLimitRadioButton));
        _account->setDownloadLimit(static_cast<unsigned int>(downloadLimit));
        _account->setUploadLimitSetting(limitSetting(_ui->noUploadLimitRadioButton, _ui->uploadLimitRadioButton));
        _account->setUploadLimit(static_cast<unsigned int>(uploadLimit));
        _accountManager->saveAccount(_account);
    }

    if (_folderMan)
        _folderMan->applyNetworkLimitsForAccount(_account);
}

void NetworkSettings::checkEmptyProxyHost()
{
    // A disabled field is never marked, since the user could not fill it in.
    if (_ui->hostLineEdit->isEnabled() && _ui->hostLineEdit->text().isEmpty())
        _ui->hostLineEdit->setStyleSheet(QStringLiteral("border: 1px solid red"));
    else
        _ui->hostLineEdit->setStyleSheet(QString());
}

void NetworkSettings::checkAccountLocalhost()
{
    bool visible = false;
    if (_ui->manualProxyRadioButton->isChecked()) {
        const auto accounts = _accountManager->accounts();
        visible = std::any_of(accounts.cbegin(), accounts.cend(), [](const AccountStatePtr &state) {
            return state && state->account() && isLocalhost(state->account()->url().host(QUrl::FullyDecoded));
        });
    }
    _ui->labelLocalhost->setVisible(visible);
}

void NetworkSettings::showEvent(QShowEvent *event)
{
    // A manual choice left without a host falls back to no proxy when the application shows the
    // page. Spontaneous show events come from the window system, for example on restoring a
    // minimised window, and must not undo a choice the user is still filling in. setChecked does
    // not emit buttonClicked, so the save is called explicitly.
    if (!event->spontaneous() && _ui->manualProxyRadioButton->isChecked() && _ui->hostLineEdit->text().isEmpty()) {
        _ui->noProxyRadioButton->setChecked(true);
        checkEmptyProxyHost();
        saveProxySettings();
    }
    checkAccountLocalhost();
    QWidget::showEvent(event);
}

} // namespace Kiv
