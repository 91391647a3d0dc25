/*
 * Shows the server's login page in a web view that fills the wizard page, and turns the login it
 * catches into credentials. Entering the page builds the login address, loads it and tries to
 * enlarge the wizard; cleanupPage restores the size. When the view reports a login, urlCatched
 * stores user and password before it emits connectToFWUrl, so a getCredentials call made from then
 * on finds them.
 */
#include "webviewpage.h"

#include "account/account.h"
#include "creds/webflowcredentials.h"
#include "utility.h"
#include "widgets/webview.h"
#include "wizard/setupwizardcontext.h"

#include <QGuiApplication>
#include <QLoggingCategory>
#include <QScreen>
#include <QVBoxLayout>

namespace Kiv {

Q_LOGGING_CATEGORY(lcWizardWebiewPage, "corvane.gui.wizard.webviewpage", QtInfoMsg)

WebViewPage::WebViewPage(SetupWizardContext *context)
    : AbstractCredentialsWizardPage(context)
    , _webView(new WebView(this))
{
    qCInfo(lcWizardWebiewPage) << "Time for a webview!";
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_webView, 1);
    connect(_webView, &WebView::urlCatched, this, &WebViewPage::urlCatched);
}

WebViewPage::~WebViewPage() = default;

void WebViewPage::initializePage()
{
    // trailingSlashPath comes first because the login path is appended without a slash of its own.
    QString url = Utility::trailingSlashPath(_context->serverUrlText()) + QStringLiteral("index.php/login/flow");
    const QUrl loginUrl(url, QUrl::TolerantMode);
    qCInfo(lcWizardWebiewPage) << "Url to auth at: " << loginUrl.adjusted(QUrl::RemoveUserInfo).toString();
    _webView->setUrl(loginUrl.adjusted(QUrl::RemoveUserInfo));

    _originalWizardSize = _context->dialog()->size();
    const int width = _originalWizardSize.width();
    const int height = _originalWizardSize.height();
    // Double size is tried first, then one and a half times. A 600x500 wizard becomes 1200x1000 on
    // a 1920x1080 screen but 900x750 on a 1366x768 one; if neither fits, size and position stay as
    // they are.
    if (tryToSetWizardSize(width * 2, height * 2)
        || tryToSetWizardSize(static_cast<int>(width * 1.5), static_cast<int>(height * 1.5))) {
        _context->centreOnScreen();
    }
}

bool WebViewPage::tryToSetWizardSize(int width, int height)
{
    QWidget *top = _context->dialog()->window();
    QScreen *screen = QGuiApplication::screenAt(top->pos());
    // screenAt finds no screen when the window's corner lies outside them all, for instance after
    // dragging it past an edge.
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return false;
    const QRect geometry = screen->geometry();
    if (width < geometry.width() && height < geometry.height()) {
        _context->dialog()->resize(width, height);
        return true;
    }
    return false;
}

void WebViewPage::cleanupPage()
{
    _context->dialog()->resize(_originalWizardSize);
    _context->centreOnScreen();
}

// QWizard keeps its forward button disabled while this is false, so going on depends on the caught
// login instead.
bool WebViewPage::isComplete() const
{
    return false;
}

// Makes a new object on each call from the last caught login; before one was caught, user and
// password are empty.
AbstractCredentials *WebViewPage::getCredentials() const
{
    return new WebFlowCredentials(_user, _pass, _context->clientCertificate, _context->clientKey);
}

void WebViewPage::setConnected()
{
    qCInfo(lcWizardWebiewPage) << "YAY! we are connected!";
}

void WebViewPage::urlCatched(const QString &user, const QString &pass, const QString &host)
{
    qCInfo(lcWizardWebiewPage) << "Got user: " << user << ", server: " << host;
    _user = user;
    _pass = pass;
    const QUrl hostUrl(host);
    // Set before the signal below, so that its receivers find the account already pointing at the
    // caught host.
    _context->account()->setUrl(hostUrl.adjusted(QUrl::RemoveUserInfo));
    qCInfo(lcWizardWebiewPage)
        << "URL: " << QUrl(_context->serverUrlText(), QUrl::TolerantMode).adjusted(QUrl::RemoveUserInfo).toString();
    emit connectToFWUrl(host);
}

} // namespace Kiv
