#pragma once

#include <QSize>
#include <QString>
#include <QWidget>

class QProgressBar;
class QSizeF;
class QUrl;
class QWebEngineProfile;
class QWebEngineView;

namespace Kiv {

class WebEnginePage;
class WebViewPageUrlRequestInterceptor;
class WebViewPageUrlSchemeHandler;

/// An embedded browser for the server's login page. The page runs in a private (off-the-record)
/// profile of its own; when the server has finished the login it navigates to a URL of the scheme
/// "cv", "cv://login/server:<url>&user:<name>&password:<app password>", which the view catches
/// instead of loading and reports with urlCatched.
///
/// The scheme must be known to the web engine before it starts: the program calls
/// registerUrlScheme() once before it creates the application object.
class WebView : public QWidget
{
    Q_OBJECT

public:
    /// The values a login-result URL carries.
    struct LoginResult
    {
        QString server;
        QString user;
        QString password;
    };

    explicit WebView(QWidget *parent = nullptr);
    ~WebView() override;

    /// Registers the "cv" scheme with the web engine. Call once, before the application object.
    static void registerUrlScheme();
    /// Splits a login-result URL into its server, user and password.
    static LoginResult parseLoginResultUrl(const QUrl &url);
    /// The Accept-Language value for a locale name such as "de_DE".
    static QString acceptLanguage(const QString &localeName);

    /// Loads the login page. After an https page only https and "cv" navigation is followed, and
    /// a login result must name an https server.
    void setUrl(const QUrl &url);

    QSize minimumSizeHint() const override;

signals:
    void urlCatched(const QString &user, const QString &pass, const QString &host);

private slots:
    void slotResizeToContents(const QSizeF &size);

private:
    void slotLoginResult(const QString &user, const QString &pass, const QString &host);

    QProgressBar *_progressBar = nullptr;
    QSize _size;
    QWebEngineView *_webview = nullptr;
    QWebEngineProfile *_profile = nullptr;
    WebEnginePage *_page = nullptr;
    WebViewPageUrlRequestInterceptor *_interceptor = nullptr;
    WebViewPageUrlSchemeHandler *_schemeHandler = nullptr;
};

} // namespace Kiv
