#pragma once

#include <QString>

#include <functional>

class QSize;
class QUrl;
class QWidget;

namespace Kiv {

/// The web engine side of the login browser. It lives in a module of its own ("vandra_webview"),
/// loaded the first time a login page is shown, so that a start without a browser login never loads
/// the web engine. The module links Qt only; what it needs of the program comes in here.
class WebViewBackend {
public:
    struct Settings {
        QString userAgent;
        QString acceptLanguage;
    };

    struct Callbacks {
        /// A navigation to a login-result URL ("cv://login/..."), which is not followed.
        std::function<void(const QUrl &)> loginResult;
        std::function<void(int)> loadProgress;
        std::function<void(const QSize &)> contentsSizeChanged;
        /// A page meant for a new window.
        std::function<void(const QUrl &)> openExternally;
    };

    virtual ~WebViewBackend() = default;

    /// The view, a child of the parent given at creation.
    virtual QWidget *widget() const = 0;
    /// After an https URL only https navigation is followed.
    virtual void setUrl(const QUrl &url) = 0;
    virtual bool enforcesHttps() const = 0;
};

/// The module's one entry point, resolved by name.
using CreateWebViewBackend = WebViewBackend *(*)(QWidget *parent, const WebViewBackend::Settings &settings,
    const WebViewBackend::Callbacks &callbacks);
inline constexpr char createWebViewBackendSymbol[] = "vandraCreateWebViewBackend";

} // namespace Kiv
