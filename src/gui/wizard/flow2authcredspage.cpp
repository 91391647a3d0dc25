/*
 * Runs the browser login as a wizard page. Entering the page starts a flow in the embedded widget;
 * its result either stores a login name and app password and asks for a connection, or reveals the
 * button that leads to the password page. The credentials object is built from the stored pair on
 * request, so it is of use only after a successful result. Going back ends the flow and forgets
 * the pair.
 */
#include "flow2authcredspage.h"

#include "account/account.h"
#include "creds/credentialsfactory.h"
#include "creds/flow2authwidget.h"
#include "creds/webflowcredentials.h"
#include "wizard/setupwizardcontext.h"

#include <QPushButton>
#include <QVBoxLayout>

namespace Kiv {

Flow2AuthCredsPage::Flow2AuthCredsPage(SetupWizardContext *context)
    : AbstractCredentialsWizardPage(context)
    , _flow2AuthWidget(new Flow2AuthWidget)
    , _basicCredentialsButton(new QPushButton(tr("Log in with user name and password instead")))
{
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(_flow2AuthWidget);
    // When the browser login fails (a server without it answers 404), the user may still sign in
    // with a user name and password.
    _basicCredentialsButton->setObjectName(QStringLiteral("basicCredentialsButton"));
    _basicCredentialsButton->setVisible(false);
    layout->addWidget(_basicCredentialsButton, 0, Qt::AlignHCenter);
    connect(_basicCredentialsButton, &QPushButton::clicked, this, &Flow2AuthCredsPage::useBasicCredentials);

    connect(_flow2AuthWidget, &Flow2AuthWidget::authResult, this, &Flow2AuthCredsPage::slotFlow2AuthResult);
    connect(this, &Flow2AuthCredsPage::styleChanged, _flow2AuthWidget, &Flow2AuthWidget::slotStyleChanged);
    connect(this, &Flow2AuthCredsPage::pollNow, _flow2AuthWidget, &Flow2AuthWidget::slotPollNow);
}

void Flow2AuthCredsPage::initializePage()
{
    const auto account = _context->account();
    // Replaces the credentials an earlier attempt may have left on the account before the flow
    // starts to use it.
    account->setCredentials(CredentialsFactory::create(QStringLiteral("http")));
    _useBasicCredentials = false;
    _basicCredentialsButton->setVisible(false);
    _flow2AuthWidget->startFlow2Auth(account.data());
    _flow2AuthWidget->slotStyleChanged();
}

// The flag has to be set before next(): the wizard then asks nextId() for the page to open, and
// completeChanged lets it read isComplete() again.
void Flow2AuthCredsPage::useBasicCredentials()
{
    _flow2AuthWidget->resetFlow2Auth(nullptr);
    _useBasicCredentials = true;
    _context->useBasicCredentials();
    emit completeChanged();
    _context->dialog()->next();
}

int Flow2AuthCredsPage::nextId() const
{
    return _useBasicCredentials ? PageBasicCredentials : AbstractCredentialsWizardPage::nextId();
}

void Flow2AuthCredsPage::cleanupPage()
{
    wizard()->show();
    _flow2AuthWidget->resetFlow2Auth(nullptr);
    _useBasicCredentials = false;
    _basicCredentialsButton->setVisible(false);
    _user.clear();
    _appPassword.clear();
}

void Flow2AuthCredsPage::slotFlow2AuthResult(Flow2Auth::Result result, const QString &errorString, const QString &user,
    const QString &appPassword)
{
    Q_UNUSED(errorString)
    switch (result) {
    case Flow2Auth::NotSupported:
    case Flow2Auth::Error:
        _basicCredentialsButton->setVisible(true);
        // wizard() is null as long as the page belongs to no wizard.
        if (wizard())
            wizard()->show();
        break;
    case Flow2Auth::LoggedIn: {
        // Stored before the signal goes out, because its receiver may call getCredentials() while
        // handling it.
        _user = user;
        _appPassword = appPassword;
        emit connectToFWUrl(_context->account()->url().toString());
        break;
    }
    }
}

bool Flow2AuthCredsPage::isComplete() const
{
    // Only the password fallback opens the Next button; a browser login moves on through
    // connectToFWUrl instead.
    return _useBasicCredentials;
}

AbstractCredentials *Flow2AuthCredsPage::getCredentials() const
{
    return new WebFlowCredentials(_user, _appPassword, _context->clientCertificate, _context->clientKey,
        _context->caCertificates);
}

void Flow2AuthCredsPage::setConnected()
{
    _context->raiseWindow();
}

void Flow2AuthCredsPage::slotPollNow()
{
    emit pollNow();
}

void Flow2AuthCredsPage::slotStyleChanged()
{
    emit styleChanged();
}

} // namespace Kiv
