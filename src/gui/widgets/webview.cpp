#include "widgets/webview.h"

#include "widgets/guiutility.h"
#include "utility.h"

#include <QGridLayout>
#include <QLocale>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QProgressBar>
#include <QVBoxLayout>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcWizardWebiew, "corvane.gui.wizard.webview", QtInfoMsg)

const QByteArray loginSchemeC = QByteArrayLiteral("cv");
} // namespace

/// Adds "OCS-APIREQUEST: true" to the requests the page itself starts (no initiator), so the
/// server answers the login page as for a client.
class WebViewPageUrlRequestInterceptor : public QWebEngineUrlRequestInterceptor
{
    Q_OBJECT

public:
    explicit WebViewPageUrlRequestInterceptor(QObject *parent = nullptr)
        : QWebEngineUrlRequestInterceptor(parent)
    {
    }

    void interceptRequest(QWebEngineUrlRequestInfo &info) override
    {
        if (info.initiator().isEmpty()) {
            info.setHttpHeader("OCS-APIREQUEST", "true");
            qCDebug(lcWizardWebiew) << info.requestMethod() << "add extra header" << "OCS-APIREQUEST";
        }
    }
};

/// Catches the login-result URL of the "cv" scheme. The request is left unanswered.
class WebViewPageUrlSchemeHandler : public QWebEngineUrlSchemeHandler
{
    Q_OBJECT

public:
    explicit WebViewPageUrlSchemeHandler(QObject *parent = nullptr)
        : QWebEngineUrlSchemeHandler(parent)
    {
    }

    void requestStarted(QWebEngineUrlRequestJob *request) override
    {
        const WebView::LoginResult result = WebView::parseLoginResultUrl(request->requestUrl());
        qCInfo(lcWizardWebiew) << "Got user: " << result.user << ", server: " << result.server;
        emit urlCatched(result.user, result.password, result.server);
    }

signals:
    void urlCatched(const QString &user, const QString &pass, const QString &host);
};

/// Opens pages meant for a new window in the system browser; never loads anything itself.
class ExternalWebEnginePage : public QWebEnginePage
{
    Q_OBJECT

public:
    ExternalWebEnginePage(QWebEngineProfile *profile, QObject *parent)
        : QWebEnginePage(profile, parent)
    {
    }

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override
    {
        Q_UNUSED(type)
        Q_UNUSED(isMainFrame)
        Utility::openBrowser(url);
        return false;
    }
};

/// The login page. After setUrl with an https URL, navigation leaves https only for "cv".
class WebEnginePage : public QWebEnginePage
{
    Q_OBJECT

public:
    explicit WebEnginePage(QWebEngineProfile *profile, QObject *parent = nullptr)
        : QWebEnginePage(profile, parent)
    {
        connect(this, &QWebEnginePage::certificateError, this, &WebEnginePage::slotCertificateError);
    }

    void setUrl(const QUrl &url)
    {
        QWebEnginePage::setUrl(url);
        _enforceHttps = url.scheme() == QLatin1String("https");
    }

    bool enforceHttps() const { return _enforceHttps; }

protected:
    QWebEnginePage *createWindow(WebWindowType type) override
    {
        Q_UNUSED(type)
        // Owned by this page, so no page outlives the profile it runs on.
        return new ExternalWebEnginePage(profile(), this);
    }

    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override
    {
        Q_UNUSED(type)
        Q_UNUSED(isMainFrame)
        if (!_enforceHttps)
            return true;
        if (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String(loginSchemeC))
            return true;

        qCWarning(lcWizardWebiew) << "Refusing a non-https navigation after an https login page";
        // Told without a nested event loop inside the engine's callback; the navigation is refused now.
        auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Security warning"),
            QStringLiteral("Can not follow non https link on a https website. This might be a security issue. "
                           "Please contact your administrator"),
            QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::ApplicationModal);
        box->open();
        return false;
    }

private:
    void slotCertificateError(const QWebEngineCertificateError &certificateError)
    {
        QWebEngineCertificateError error = certificateError;
        error.defer();

        auto *box = new QMessageBox;
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::ApplicationModal);
        box->setIcon(QMessageBox::Warning);
        box->setText(tr("Invalid certificate detected"));
        box->setInformativeText(
            tr("The host \"%1\" provided an invalid certificate. Continue?").arg(error.url().host(QUrl::FullyDecoded)));
        box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box->setDefaultButton(QMessageBox::No);
        connect(box, &QMessageBox::finished, this, [error, box](int) mutable {
            if (box->clickedButton() == box->button(QMessageBox::Yes))
                error.acceptCertificate();
            else
                error.rejectCertificate();
        });
        box->open();
    }

    bool _enforceHttps = false;
};

WebView::WebView(QWidget *parent)
    : QWidget(parent)
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("WebView"));
    resize(800, 700);
    setSizePolicy(QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred));
    setMinimumSize(0, 0);
    setWindowTitle(QStringLiteral("Form"));

    auto *gridLayout = new QGridLayout(this);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    gridLayout->setContentsMargins(0, 0, 0, 0);
    auto *verticalLayout = new QVBoxLayout;
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(0);
    _progressBar = new QProgressBar(this);
    _progressBar->setObjectName(QStringLiteral("progressBar"));
    _progressBar->setMaximumHeight(5);
    _progressBar->setValue(0);
    _progressBar->setTextVisible(false);
    _progressBar->setStyleSheet(QStringLiteral("QProgressBar::chunk {\n    background-color: rgba(0, 130, 201, 255);\n}"));
    verticalLayout->addWidget(_progressBar);
    auto *resultLayout = new QHBoxLayout;
    resultLayout->setObjectName(QStringLiteral("resultLayout"));
    resultLayout->setSpacing(0);
    verticalLayout->addLayout(resultLayout);
    gridLayout->addLayout(verticalLayout, 1, 0, 1, 1);

    if (QWebEngineUrlScheme::schemeByName(loginSchemeC).name().isEmpty())
        qCWarning(lcWizardWebiew) << "The login result scheme was not registered before the application started";

    _webview = new QWebEngineView(this);
    _profile = new QWebEngineProfile(this);
    _page = new WebEnginePage(_profile);
    _interceptor = new WebViewPageUrlRequestInterceptor(this);
    _schemeHandler = new WebViewPageUrlSchemeHandler(this);

    const QString userAgent = QString::fromUtf8(Utility::userAgentString());
    _profile->setHttpUserAgent(userAgent);
    QWebEngineProfile::defaultProfile()->setHttpUserAgent(userAgent);
    _profile->setUrlRequestInterceptor(_interceptor);
    _profile->installUrlSchemeHandler(loginSchemeC, _schemeHandler);
    _profile->setHttpAcceptLanguage(acceptLanguage(QLocale::system().name()));

    _webview->setPage(_page);
    verticalLayout->addWidget(_webview, 1);

    connect(_webview, &QWebEngineView::loadProgress, _progressBar, &QProgressBar::setValue);
    connect(_schemeHandler, &WebViewPageUrlSchemeHandler::urlCatched, this, &WebView::slotLoginResult);
    connect(_page, &QWebEnginePage::contentsSizeChanged, this, &WebView::slotResizeToContents);
}

WebView::~WebView()
{
    // The page must go before the profile it runs on.
    delete _page;
}

void WebView::registerUrlScheme()
{
    if (!QWebEngineUrlScheme::schemeByName(loginSchemeC).name().isEmpty())
        return;
    QWebEngineUrlScheme scheme(loginSchemeC);
    QWebEngineUrlScheme::registerScheme(scheme);
}

WebView::LoginResult WebView::parseLoginResultUrl(const QUrl &url)
{
    const QString path = url.path(QUrl::FullyDecoded).mid(1);
    const QStringList parts = path.split(QLatin1Char('&'));

    LoginResult result;
    for (const QString &part : parts) {
        if (part.startsWith(QLatin1String("server:")))
            result.server = part.mid(7);
        else if (part.startsWith(QLatin1String("user:")))
            result.user = part.mid(5);
        else if (part.startsWith(QLatin1String("password:")))
            result.password = part.mid(9);
    }

    qCDebug(lcWizardWebiew) << "Got raw user from request path: " << result.user;

    auto decode = [](QString text) {
        text.replace(QLatin1Char('+'), QLatin1Char(' '));
        return QUrl::fromPercentEncoding(text.toUtf8());
    };
    result.user = decode(result.user);
    result.password = decode(result.password);

    if (!result.server.startsWith(QLatin1String("http://")) && !result.server.startsWith(QLatin1String("https://")))
        result.server = QStringLiteral("https://") + result.server;
    return result;
}

QString WebView::acceptLanguage(const QString &localeName)
{
    QString name = localeName;
    name.replace(QLatin1Char('_'), QLatin1Char('-'));
    if (name == QLatin1String("C"))
        return QStringLiteral("en,*");
    if (name.startsWith(QLatin1String("en-")))
        return name + QStringLiteral(",*");
    return name + QStringLiteral(",en,*");
}

void WebView::setUrl(const QUrl &url)
{
    _page->setUrl(url);
}

QSize WebView::minimumSizeHint() const
{
    return _size;
}

void WebView::slotResizeToContents(const QSizeF &size)
{
    const QSize contentSize = size.toSize();
    _size = QSize(contentSize.width(), contentSize.height() + _progressBar->height());
    updateGeometry();
    disconnect(_page, &QWebEnginePage::contentsSizeChanged, this, &WebView::slotResizeToContents);
}

void WebView::slotLoginResult(const QString &user, const QString &pass, const QString &host)
{
    // The credentials will go to the result's server: after an https login page it must be https
    // as well, as the browser login flow requires.
    if (_page->enforceHttps() && !host.startsWith(QLatin1String("https://"))) {
        qCWarning(lcWizardWebiew) << "Refusing a login result for a non-https server after an https login page";
        auto *box = new QMessageBox(QMessageBox::Warning, tr("Security warning"),
            tr("The server returned a login for a non-https address after an https login page. "
               "This might be a security issue. Please contact your administrator."),
            QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::ApplicationModal);
        box->open();
        return;
    }
    emit urlCatched(user, pass, host);
}

} // namespace Kiv

#include "webview.moc"
