/*
 * Collects a user name and password and has them tried before the wizard may go on. Both an
 * attempt to leave the page and an address that already contains a user name emit connectToFWUrl.
 * The receiver reports back through setConnected(), after which validatePage() passes, or through
 * setErrorString(). getCredentials() builds the credentials from the fields.
 */
#include "fenwoldhttpcredspage.h"

#include "account/account.h"
#include "config/theme.h"
#include "creds/httpcredentialsgui.h"
#include "ui_fenwoldhttpcredspage.h"
#include "widgets/qprogressindicator.h"
#include "widgets/wizardutils.h"
#include "wizard/setupwizardcontext.h"

#include <QGuiApplication>

namespace Kiv {

FenwoldHttpCredsPage::FenwoldHttpCredsPage(SetupWizardContext *context)
    : AbstractCredentialsWizardPage(context)
    , _ui(std::make_unique<::Ui::FenwoldHttpCredsPage>())
    , _progressIndi(new QProgressIndicator(this))
{
    _ui->setupUi(this);

    // The trailing star marks a field as mandatory for QWizardPage and is not part of its name.
    registerField(QStringLiteral("FWUser*"), _ui->leUsername);
    registerField(QStringLiteral("FWPasswd*"), _ui->lePassword);

    Theme *theme = Theme::instance();
    switch (theme->userIDType()) {
    case Theme::UserIDEmail:
        _ui->usernameLabel->setText(tr("&Email"));
        break;
    case Theme::UserIDCustom:
        _ui->usernameLabel->setText(theme->customUserID());
        break;
    default:
        break;
    }
    _ui->leUsername->setPlaceholderText(theme->userIDHint());

    setTitle(WizardUtils::titleHtmlTemplate().arg(tr("Connect to %1").arg(theme->appNameGUI())));
    setSubTitle(WizardUtils::subtitleHtmlTemplate().arg(tr("Enter user credentials")));

    _ui->resultLayout->addWidget(_progressIndi);
    stopSpinner();
    WizardUtils::setupThemeMedia(_ui->topLabel, _ui->bottomLabel);
}

FenwoldHttpCredsPage::~FenwoldHttpCredsPage() = default;

void FenwoldHttpCredsPage::initializePage()
{
    WizardUtils::setupErrorLabel(_ui->errorLabel);

    const auto account = _context->account();
    auto *httpCreds = account ? qobject_cast<HttpCredentials *>(account->credentials()) : nullptr;
    // Existing HTTP credentials supply only the user name; the password is left for the user to
    // enter. Other credential types fail the cast and are handled like an account without
    // credentials.
    if (httpCreds) {
        const QString user = httpCreds->fetchUser();
        if (!user.isEmpty())
            _ui->leUsername->setText(user);
    } else {
        QUrl url = account ? account->url() : QUrl();
        // The address may carry a user name and password typed by the user; they serve only to
        // fill in the fields, the account's URL never holds them.
        if (url.userName().isEmpty())
            url = QUrl(_context->serverUrlText(), QUrl::TolerantMode);
        const QString user = url.userName(QUrl::FullyDecoded);
        const QString password = url.password(QUrl::FullyDecoded);
        _ui->leUsername->setText(user);
        _ui->lePassword->setText(password);
        // A user name in the address starts the login at once, without a click.
        if (!user.isEmpty()) {
            _ui->errorLabel->setVisible(false);
            startSpinner();
            emit completeChanged();
            emit connectToFWUrl(field(QStringLiteral("FWUrl")).toString().simplified());
        }
    }
    const QString hint = account ? HttpCredentialsGui::appPasswordHintText(account.data()) : QString();
    _ui->tokenLabel->setText(hint);
    _ui->tokenLabel->setVisible(!hint.isEmpty());
    _ui->leUsername->setFocus(Qt::OtherFocusReason);
}

// QWizard calls this when the user goes back, so the password does not linger in the field.
void FenwoldHttpCredsPage::cleanupPage()
{
    _ui->leUsername->clear();
    _ui->lePassword->clear();
}

bool FenwoldHttpCredsPage::validatePage()
{
    if (_ui->leUsername->text().isEmpty())
        return false;

    // The first pass starts the login and keeps the page. Cookies are cleared so that an earlier
    // session does not travel along with the new login.
    if (!_connected) {
        _ui->errorLabel->setVisible(false);
        startSpinner();
        if (const auto account = _context->account())
            account->clearCookieJar();
        emit completeChanged();
        emit connectToFWUrl(field(QStringLiteral("FWUrl")).toString().simplified());
        return false;
    }

    // Resetting the flag makes a later visit to this page log in again.
    _connected = false;
    emit completeChanged();
    stopSpinner();
    return true;
}

// Only records the success; the wizard must be advanced again for validatePage() to see it.
void FenwoldHttpCredsPage::setConnected()
{
    _connected = true;
    stopSpinner();
}

// Ends the attempt without touching _connected, so after a failed login the next click tries
// again.
void FenwoldHttpCredsPage::setErrorString(const QString &error)
{
    if (error.isEmpty()) {
        _ui->errorLabel->setVisible(false);
    } else {
        _ui->errorLabel->setVisible(true);
        _ui->errorLabel->setText(error);
    }
    emit completeChanged();
    stopSpinner();
}

// Each call creates a new object without a parent, which the caller must delete. It also carries
// the client certificate bundle from the context.
AbstractCredentials *FenwoldHttpCredsPage::getCredentials() const
{
    return new HttpCredentialsGui(_ui->leUsername->text(), _ui->lePassword->text(), _context->certificateBundle,
        _context->certificateBundlePassword);
}

void FenwoldHttpCredsPage::slotStyleChanged()
{
    customizeStyle();
}

void FenwoldHttpCredsPage::customizeStyle()
{
    _progressIndi->setColor(QGuiApplication::palette().color(QPalette::Text));
}

void FenwoldHttpCredsPage::startSpinner()
{
    _ui->resultLayout->setEnabled(true);
    _progressIndi->setVisible(true);
    _progressIndi->startAnimation();
}

void FenwoldHttpCredsPage::stopSpinner()
{
    _ui->resultLayout->setEnabled(false);
    _progressIndi->setVisible(false);
    _progressIndi->stopAnimation();
}

} // namespace Kiv
