/*
 * Runs the address step of the set-up: it tidies what the user types, asks for the server's
 * authentication type and picks the following page from the answer. The first validatePage() emits
 * determineAuthType and returns false; the reply arrives through setAuthType() or
 * setErrorString(), and the validatePage() after a known type lets the wizard move on.
 * _authTypeKnown and _checking carry this state, and an edited address discards the known type. A
 * failed https check can open a dialog that leads back into the same check with plain http or a
 * client certificate.
 */
#include "fenwoldsetuppage.h"

#include "account/account.h"
#include "config/theme.h"
#include "ui_fenwoldsetuppage.h"
#include "widgets/qprogressindicator.h"
#include "widgets/wizardutils.h"
#include "wizard/addcertificatedialog.h"
#include "wizard/fenwoldconnectionmethoddialog.h"
#include "wizard/setupwizardcontext.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QSslCertificate>
#include <QSslKey>

namespace Kiv {

namespace {
// The application logo shown above the address.
QPixmap wizardApplicationLogo()
{
    return Theme::instance()->applicationIcon().pixmap(QSize(128, 128));
}
} // namespace

// The context's dialog() must already exist here, because the slotUrlChanged() call below reaches
// for one of its buttons.
FenwoldSetupPage::FenwoldSetupPage(SetupWizardContext *context)
    : QWizardPage()
    , _ui(std::make_unique<::Ui::FenwoldSetupPage>())
    , _progressIndicator(new QProgressIndicator(this))
    , _context(context)
{
    _ui->setupUi(this);

    Theme *theme = Theme::instance();
    _ui->serverAddressDescriptionLabel->setText(tr("The link to your %1 web interface when you open it in the browser.",
        "%1 will be replaced with the application name")
                                                    .arg(theme->appNameGUI()));

    // Four cases follow: no preset address gives a free field with the theme's postfix; a forced
    // list gives only the combo box; a single forced address shows the field locked; a preset that
    // is not forced stays editable as a suggestion.
    if (theme->overrideServerUrl().isEmpty()) {
        _ui->comboBox->hide();
        _ui->leUrl->setPostfix(theme->wizardUrlPostfix());
    } else if (theme->multipleOverrideServers() && theme->forceOverrideServerUrl()) {
        _ui->leUrl->hide();
        // In this mode the preset is a JSON array of objects with "name" and "url". Text that does
        // not parse yields an empty array, so the box stays empty and isComplete() keeps Next
        // disabled.
        const auto servers = QJsonDocument::fromJson(theme->overrideServerUrl().toUtf8()).array();
        for (const auto &entry : servers) {
            const auto server = entry.toObject();
            _ui->comboBox->addItem(server.value(QStringLiteral("name")).toString(),
                server.value(QStringLiteral("url")).toString());
        }
    } else if (theme->forceOverrideServerUrl()) {
        _ui->comboBox->hide();
        _ui->leUrl->setEnabled(false);
    } else {
        _ui->comboBox->hide();
    }

    // The asterisk marks the field as mandatory and is not part of its name: other code reads and
    // sets it as "FWUrl". Since isComplete() is overridden, that method decides about Next.
    registerField(QStringLiteral("FWUrl*"), _ui->leUrl);

    // The hidden spinner keeps its space, so the page does not jump when a check starts or ends.
    QSizePolicy spinnerPolicy = _progressIndicator->sizePolicy();
    spinnerPolicy.setRetainSizeWhenHidden(true);
    _progressIndicator->setSizePolicy(spinnerPolicy);
    _ui->progressLayout->addWidget(_progressIndicator);
    stopSpinner();

    setupCustomization();

    // Called by hand before the signal is connected, to set the first button state. The page does
    // not belong to a wizard yet, which is why the slot tests wizard().
    slotUrlChanged(QString());
    connect(_ui->leUrl, &QLineEdit::textChanged, this, &FenwoldSetupPage::slotUrlChanged);
    connect(_ui->leUrl, &QLineEdit::editingFinished, this, &FenwoldSetupPage::slotUrlEditFinished);

    _addCertificateDialog = new AddCertificateDialog(this);
    connect(_addCertificateDialog, &QDialog::accepted, this, &FenwoldSetupPage::slotCertificateAccepted);
}

FenwoldSetupPage::~FenwoldSetupPage() = default;

void FenwoldSetupPage::setupCustomization()
{
    WizardUtils::setupThemeMedia(_ui->topLabel, _ui->bottomLabel);

    QPalette pal = _ui->leUrl->palette();
    // Black on white is set for all three groups, so the address stays readable in a dark style
    // and also when the field is locked.
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Text, Qt::black);
        pal.setColor(group, QPalette::Base, Qt::white);
    }
    _ui->leUrl->setPalette(pal);
}

void FenwoldSetupPage::slotUrlChanged(const QString &url)
{
    if (wizard()) {
        if (auto *nextButton = qobject_cast<QPushButton *>(wizard()->button(QWizard::NextButton)))
            nextButton->setDefault(true);
    }
    // A type found for the old address says nothing about the new one, so the next validatePage()
    // has to ask again.
    _authTypeKnown = false;

    QString newUrl = url;
    // Nine is the length of "index.php": "myhost/index.php" becomes "myhost/".
    if (url.endsWith(QLatin1String("index.php")))
        newUrl.chop(9);
    // An address copied from a WebDAV client is cut back to the server's base. With the DAV path
    // "/dav/", both "myhost/dav/" and "myhost/dav" become "myhost"; the second form is matched
    // after the path's own final slash is dropped.
    if (_context->account()) {
        QString webDavPath = _context->account()->davPath();
        if (url.endsWith(webDavPath))
            newUrl.chop(webDavPath.length());
        if (webDavPath.endsWith(QLatin1Char('/'))) {
            webDavPath.chop(1);
            if (url.endsWith(webDavPath))
                newUrl.chop(webDavPath.length());
        }
    }
    // setText() enters this slot again through textChanged. That ends by itself, because the text
    // gets shorter each time it is replaced.
    if (newUrl != url)
        _ui->leUrl->setText(newUrl);

    _context->dialog()->button(QWizard::CustomButton3)->setEnabled(!_ui->leUrl->textWithPostfix().isEmpty());
}

void FenwoldSetupPage::slotUrlEditFinished()
{
    const QString url = _ui->leUrl->textWithPostfix();
    // Without a scheme the address parses as relative, so "myhost/cloud" gets https in front. An
    // address typed with http keeps it.
    if (!url.isEmpty() && QUrl(url, QUrl::TolerantMode).isRelative()) {
        _ui->leUrl->setTextWithPostfix(QStringLiteral("https://") + url);
    }
}

bool FenwoldSetupPage::isComplete() const
{
    if (_checking)
        return false;
    if (!_ui->leUrl->text().isEmpty())
        return true;
    // Counts only for the forced server list; in the other modes the box is hidden and has no
    // entries.
    return !_ui->comboBox->currentData().toString().isEmpty();
}

void FenwoldSetupPage::initializePage()
{
    updateStyle();
    WizardUtils::setupErrorLabel(_ui->errorLabel);
    _authTypeKnown = false;
    _checking = false;

    if (auto *nextButton = qobject_cast<QPushButton *>(wizard()->button(QWizard::NextButton)))
        nextButton->setDefault(true);
    _ui->leUrl->setFocus();

    Theme *theme = Theme::instance();
    if (!theme->overrideServerUrl().isEmpty()) {
        // With one forced address there is nothing to enter, so the check starts at once. The
        // commit page bars the way back to it, and its button is relabelled to look like Next. The
        // children are hidden after validatePage(), which has just made the spinner visible.
        if (theme->forceOverrideServerUrl() && !theme->multipleOverrideServers()) {
            setCommitPage(true);
            setButtonText(QWizard::CommitButton, tr("&Next >"));
            validatePage();
            const auto children = findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
            for (QWidget *child : children)
                child->hide();
        } else if (!theme->forceOverrideServerUrl()) {
            wizard()->button(QWizard::NextButton)->setFocus();
        }
    }

    QAbstractButton *proxyButton = _context->dialog()->button(QWizard::CustomButton3);
    proxyButton->setEnabled(false);
    // This method runs each time the page is entered anew. Without dropping the earlier
    // connection, one click would call the slot several times.
    disconnect(_proxyButtonConnection);
    _proxyButtonConnection = connect(proxyButton, &QAbstractButton::clicked, this,
        &FenwoldSetupPage::slotSetProxySettings);
}

// Depends only on _authType, whose initial value 2 leads to the basic credentials page until
// setAuthType() says otherwise.
int FenwoldSetupPage::nextId() const
{
    switch (_authType) {
    case 0:
    case 2:
        return PageBasicCredentials;
    case 1:
        return _context->loginFlowV2Forced() ? PageLoginFlowV2 : PageWebView;
    default:
        return PageLoginFlowV2;
    }
}

QString FenwoldSetupPage::url() const
{
    Theme *theme = Theme::instance();
    if (theme->multipleOverrideServers() && theme->forceOverrideServerUrl())
        return _ui->comboBox->currentData().toString();
    return _ui->leUrl->textWithPostfix().simplified();
}

// Works in two rounds. While the type is unknown it starts the check and returns false, which
// keeps the wizard here; once setAuthType() has stored an answer, the next call returns true.
bool FenwoldSetupPage::validatePage()
{
    if (_authTypeKnown) {
        stopSpinner();
        _checking = false;
        emit completeChanged();
        return true;
    }

    slotUrlEditFinished();
    const QUrl url = QUrl::fromUserInput(this->url());
    // The host is tested separately because a URL, such as one for a local file, can be valid
    // without having one.
    if (!url.isValid() || url.host(QUrl::FullyDecoded).isEmpty()) {
        setErrorString(tr("Server address does not seem to be valid"), false);
        return false;
    }

    // Has to come before the next two lines: setErrorString() also clears _checking and stops the
    // spinner.
    setErrorString(QString(), false);
    _checking = true;
    startSpinner();
    emit completeChanged();
    emit determineAuthType(url, _proxySettings);
    return false;
}

void FenwoldSetupPage::setServerUrl(const QString &url)
{
    _serverUrl = url;
    if (_serverUrl.isEmpty())
        _ui->leUrl->clear();
    else
        _ui->leUrl->setText(_serverUrl);
}

void FenwoldSetupPage::setAuthType(int type)
{
    // _checking stays true here; the following validatePage() clears it and moves on.
    _authTypeKnown = true;
    _authType = type;
    stopSpinner();
}

void FenwoldSetupPage::setErrorString(const QString &error, bool retryHTTPonly)
{
    if (error.isEmpty()) {
        _ui->errorLabel->setVisible(false);
    } else {
        if (retryHTTPonly) {
            const QUrl url = QUrl::fromUserInput(this->url());
            // Only an https address has plain http to fall back to. The lambda keeps its own copy
            // of the address, so the choice applies to the one that failed, whatever the field
            // holds by then.
            if (url.scheme() == QLatin1String("https")) {
                // Asked without a nested event loop: the choice is carried out when the dialog ends.
                delete _connectionMethodDialog.data();
                _connectionMethodDialog = new FenwoldConnectionMethodDialog;
                _connectionMethodDialog->setAttribute(Qt::WA_DeleteOnClose);
                _connectionMethodDialog->setUrl(url);
                connect(_connectionMethodDialog.data(), &QDialog::finished, this,
                    [this, url](int result) { connectionMethodChosen(result, url); });
                _connectionMethodDialog->open();
            }
        }
        _ui->errorLabel->setVisible(true);
        _ui->errorLabel->setText(error);
    }
    _checking = false;
    emit completeChanged();
    stopSpinner();
}

void FenwoldSetupPage::connectionMethodChosen(int result, const QUrl &url)
{
    switch (result) {
    case FenwoldConnectionMethodDialog::NoTLS: {
        QUrl httpUrl = url;
        httpUrl.setScheme(QStringLiteral("http"));
        // Changing the text resets _authTypeKnown through slotUrlChanged(), so next() runs a full
        // check of the http address instead of passing straight through.
        _ui->leUrl->setTextWithPostfix(httpUrl.toString());
        if (wizard())
            wizard()->next();
        break;
    }
    case FenwoldConnectionMethodDialog::ClientSideTLS:
        _addCertificateDialog->show();
        break;
    default:
        break;
    }
}

void FenwoldSetupPage::startSpinner()
{
    _ui->progressLayout->setEnabled(true);
    _progressIndicator->setVisible(true);
    _progressIndicator->startAnimation();
}

void FenwoldSetupPage::stopSpinner()
{
    _ui->progressLayout->setEnabled(false);
    _progressIndicator->setVisible(false);
    _progressIndicator->stopAnimation();
}

void FenwoldSetupPage::slotCertificateAccepted()
{
    QFile certFile(_addCertificateDialog->certificatePath());
    QByteArray certData;
    // A file that cannot be opened leaves certData empty; the import then fails and the user gets
    // the same message as for a wrong password.
    if (certFile.open(QIODevice::ReadOnly))
        certData = certFile.readAll();
    const QByteArray password = _addCertificateDialog->certificatePassword().toLocal8Bit();

    QBuffer buffer(&certData);
    buffer.open(QIODevice::ReadOnly);
    QSslKey key;
    QSslCertificate certificate;
    QList<QSslCertificate> caCertificates;
    if (QSslCertificate::importPkcs12(&buffer, &key, &certificate, &caCertificates, password)) {
        _context->clientKey = key;
        _context->clientCertificate = certificate;
        _context->caCertificates = caCertificates;
        // The raw bundle and its password are kept beside the parsed key and certificates, and
        // must come from the same import.
        _context->certificateBundle = certData;
        _context->certificateBundlePassword = password;
        _addCertificateDialog->reset();
        validatePage();
    } else {
        _addCertificateDialog->showErrorMessage(tr("Could not load certificate. Maybe wrong password?"));
        _addCertificateDialog->show();
    }
}

void FenwoldSetupPage::slotStyleChanged()
{
    updateStyle();
}

void FenwoldSetupPage::updateStyle()
{
    _ui->logoLabel->setPixmap(wizardApplicationLogo());
    const QColor window = palette().color(QPalette::Window);
    _progressIndicator->setColor(Theme::isDarkColor(window) ? Qt::white : Qt::black);
    WizardUtils::dimHintLabel(_ui->serverAddressDescriptionLabel);
}

void FenwoldSetupPage::slotSetProxySettings()
{
    const QUrl accountUrl = QUrl::fromUserInput(_ui->leUrl->textWithPostfix());
    // The dialog is reused and refreshed with the current address and settings. Its signal is
    // connected only on creation, so settings are taken over once per acceptance. They take effect
    // with the next determineAuthType.
    if (_proxySettingsDialog) {
        _proxySettingsDialog->setAccountUrl(accountUrl);
        _proxySettingsDialog->setProxySettings(_proxySettings);
    } else {
        _proxySettingsDialog = new WizardProxySettingsDialog(accountUrl, _proxySettings, this);
        connect(_proxySettingsDialog.data(), &WizardProxySettingsDialog::proxySettingsAccepted, this,
            [this](const WizardProxySettingsDialog::WizardProxySettings &settings) { _proxySettings = settings; });
    }
    _proxySettingsDialog->open();
}

} // namespace Kiv
