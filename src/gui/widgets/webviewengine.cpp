// The web engine side of the login browser, built as the module "vandra_webview" (see webviewbackend.h).

#include "webviewbackend.h"

#include <QLoggingCategory>
#include <QMessageBox>
#include <QSize>
#include <QSizeF>
#include <QUrl>
#include <QWebEngineCertificateError>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcWizardWebiew, "corvane.gui.wizard.webview", QtInfoMsg)

const QLatin1String loginSchemeC("cv");

/// Schemes the engine loads itself; it hands any other to the desktop.
bool isWebScheme(const QString &scheme)
{
    static const QStringList webSchemes{QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("about"),
        QStringLiteral("data"), QStringLiteral("blob")};
    return webSchemes.contains(scheme);
}
} // namespace

/// Adds "OCS-APIREQUEST: true" to the requests the page itself starts (no initiator), so the
/// server answers the login page as for a client.
class WebViewPageUrlRequestInterceptor : public QWebEngineUrlRequestInterceptor {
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
            qCDebug(lcWizardWebiew) << info.requestMethod() << "add extra header"
                                    << "OCS-APIREQUEST";
        }
    }
};

/// Opens pages meant for a new window in the system browser; never loads anything itself.
class ExternalWebEnginePage : public QWebEnginePage {
    Q_OBJECT

public:
    ExternalWebEnginePage(QWebEngineProfile *profile, std::function<void(const QUrl &)> open, QObject *parent)
        : QWebEnginePage(profile, parent)
        , _open(std::move(open))
    {
    }

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override
    {
        Q_UNUSED(type)
        Q_UNUSED(isMainFrame)
        if (_open)
            _open(url);
        return false;
    }

private:
    std::function<void(const QUrl &)> _open;
};

/// The login page. After setUrl with an https URL, navigation leaves https only for a login result.
/// A login result ("cv" URL) is caught here, among the navigation requests, and never followed: the
/// scheme is unknown to the engine, which asks before it would hand such a URL to the desktop.
class WebEnginePage : public QWebEnginePage {
    Q_OBJECT

public:
    WebEnginePage(QWebEngineProfile *profile, const WebViewBackend::Callbacks &callbacks, QObject *parent = nullptr)
        : QWebEnginePage(profile, parent)
        , _callbacks(callbacks)
    {
        // The server ends the login with a redirect, not a click: it must reach acceptNavigationRequest.
        settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::AllowAllUnknownUrlSchemes);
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
        return new ExternalWebEnginePage(profile(), _callbacks.openExternally, this);
    }

    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override
    {
        Q_UNUSED(isMainFrame)
        if (url.scheme() == loginSchemeC) {
            if (_callbacks.loginResult)
                _callbacks.loginResult(url);
            return false;
        }
        if (!isWebScheme(url.scheme())) {
            // The engine would hand any other scheme to the desktop: only a click of the user may.
            if (type == NavigationTypeLinkClicked && _callbacks.openExternally)
                _callbacks.openExternally(url);
            else
                qCWarning(lcWizardWebiew) << "Refusing a navigation to a" << url.scheme() << "link without a click";
            return false;
        }
        if (!_enforceHttps || url.scheme() == QLatin1String("https"))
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

    WebViewBackend::Callbacks _callbacks;
    bool _enforceHttps = false;
};

namespace {

/// The page runs in a private (off-the-record) profile of its own.
class WebEngineBackend : public WebViewBackend {
public:
    WebEngineBackend(QWidget *parent, const Settings &settings, const Callbacks &callbacks)
        : _webview(new QWebEngineView(parent))
        , _profile(new QWebEngineProfile(_webview))
        , _interceptor(new WebViewPageUrlRequestInterceptor(_webview))
    {
        _profile->setHttpUserAgent(settings.userAgent);
        QWebEngineProfile::defaultProfile()->setHttpUserAgent(settings.userAgent);
        _profile->setUrlRequestInterceptor(_interceptor);
        _profile->setHttpAcceptLanguage(settings.acceptLanguage);
        _page = new WebEnginePage(_profile, callbacks);
        _webview->setPage(_page);

        if (callbacks.loadProgress)
            QObject::connect(_webview, &QWebEngineView::loadProgress, _webview, callbacks.loadProgress);
        if (callbacks.contentsSizeChanged) {
            QObject::connect(_page, &QWebEnginePage::contentsSizeChanged, _webview,
                [report = callbacks.contentsSizeChanged](const QSizeF &size) { report(size.toSize()); });
        }
    }

    ~WebEngineBackend() override
    {
        // The page must go before the profile it runs on (a child of the view).
        delete _page;
    }

    QWidget *widget() const override { return _webview; }
    void setUrl(const QUrl &url) override { _page->setUrl(url); }
    bool enforcesHttps() const override { return _page->enforceHttps(); }

private:
    QWebEngineView *_webview;
    QWebEngineProfile *_profile;
    WebViewPageUrlRequestInterceptor *_interceptor;
    WebEnginePage *_page = nullptr;
};

} // namespace

} // namespace Kiv

extern "C" Q_DECL_EXPORT Kiv::WebViewBackend *vandraCreateWebViewBackend(QWidget *parent,
    const Kiv::WebViewBackend::Settings &settings, const Kiv::WebViewBackend::Callbacks &callbacks)
{
    return new Kiv::WebEngineBackend(parent, settings, callbacks);
}

#include "webviewengine.moc"
