#pragma once

#include <QSize>
#include <QString>
#include <QWidget>

#include <memory>

class QProgressBar;
class QUrl;
class QVBoxLayout;

namespace Kiv {

class WebViewBackend;

/// An embedded browser for the server's login page. The page runs in a private (off-the-record)
/// profile of its own; when the server has finished the login it navigates to a URL of the scheme
/// "cv", "cv://login/server:<url>&user:<name>&password:<app password>", which the view catches
/// instead of loading and reports with urlCatched.
///
/// The web engine is loaded on first use (setUrl), from the module "vandra_webview" in the
/// program's plug-in folder; the program must set Qt::AA_ShareOpenGLContexts before it creates the
/// application object.
class WebView : public QWidget {
    Q_OBJECT

public:
    /// The values a login-result URL carries.
    struct LoginResult {
        QString server;
        QString user;
        QString password;
    };

    explicit WebView(QWidget *parent = nullptr);
    ~WebView() override;

    /// Test seam: the folder the module is loaded from (empty: the program's plug-in folder).
    static void setModuleDirectory(const QString &path);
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

private:
    bool loadBackend();
    void slotResizeToContents(const QSize &size);
    void slotLoginResult(const QUrl &url);

    QProgressBar *_progressBar = nullptr;
    QVBoxLayout *_layout = nullptr;
    QSize _size;
    bool _resizedToContents = false;
    std::unique_ptr<WebViewBackend> _backend;
};

} // namespace Kiv
