/*
 * Wraps a browser view created by a separately loaded library in a plain widget with a thin
 * progress bar on top. setUrl triggers the loading: loadBackend obtains the factory, hands it
 * settings and callbacks, and places the returned view below the bar. From then on control comes
 * back through the callbacks: progress moves the bar, the first contents size becomes the minimum
 * size hint, and a login-result URL is split, checked against the backend's https state and
 * emitted as urlCatched.
 */
#include "widgets/webview.h"

#include "widgets/guiutility.h"
#include "utility.h"
#include "vfspluginloader.h"
#include "widgets/webviewbackend.h"

#include <QGridLayout>
#include <QLabel>
#include <QLibrary>
#include <QLocale>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QProgressBar>
#include <QVBoxLayout>

namespace Kiv {

namespace {
Q_LOGGING_CATEGORY(lcWizardWebiew, "corvane.gui.wizard.webview", QtInfoMsg)

QString &moduleDirectory()
{
    static QString directory;
    return directory;
}

// The module stays loaded for the rest of the process once a view needed it: the web engine cannot
// be unloaded. Null after a failed load, with the reason in *error.
CreateWebViewBackend backendFactory(QString *error)
{
    static QLibrary library;
    // Set only by a successful resolve, so after a failure the next call tries again, while a
    // success is reused by every later view.
    static CreateWebViewBackend factory = nullptr;
    if (factory)
        return factory;
    // Read on each attempt until one succeeds; after that a changed module directory has no
    // effect.
    const QString directory = moduleDirectory().isEmpty() ? vfsPluginDirectory() : moduleDirectory();
    // The name carries no file suffix because QLibrary tries the platform's own.
    library.setFileName(directory + QStringLiteral("/vandra_webview"));
    factory = reinterpret_cast<CreateWebViewBackend>(library.resolve(createWebViewBackendSymbol));
    if (!factory)
        *error = library.errorString();
    return factory;
}
} // namespace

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
    _layout = new QVBoxLayout;
    _layout->setObjectName(QStringLiteral("verticalLayout"));
    _layout->setSpacing(0);
    _progressBar = new QProgressBar(this);
    _progressBar->setObjectName(QStringLiteral("progressBar"));
    _progressBar->setMaximumHeight(5);
    _progressBar->setValue(0);
    _progressBar->setTextVisible(false);
    _progressBar->setAccessibleName(tr("Loading …"));
    _progressBar->setStyleSheet(
        QStringLiteral("QProgressBar::chunk {\n    background-color: rgba(0, 130, 201, 255);\n}"));
    _layout->addWidget(_progressBar);
    auto *resultLayout = new QHBoxLayout;
    resultLayout->setObjectName(QStringLiteral("resultLayout"));
    resultLayout->setSpacing(0);
    _layout->addLayout(resultLayout);
    gridLayout->addLayout(_layout, 1, 0, 1, 1);
}

// Defaulted here because the unique_ptr needs the complete WebViewBackend type, which the header
// only declares. The member is destroyed before the QWidget base deletes its children, so the
// backend can delete its page while the view and profile still exist.
WebView::~WebView() = default;

void WebView::setModuleDirectory(const QString &path)
{
    moduleDirectory() = path;
}

bool WebView::loadBackend()
{
    if (_backend)
        return true;
    QString error;
    const CreateWebViewBackend create = backendFactory(&error);
    if (!create) {
        qCWarning(lcWizardWebiew) << "Cannot load the web view module:" << error;
        auto *label
            = new QLabel(tr("The login page cannot be shown: the web view could not be loaded (%1).").arg(error), this);
        // The message takes the place the browser view would have had, with the loader's reason in
        // it.
        label->setWordWrap(true);
        _layout->addWidget(label, 1);
        return false;
    }

    WebViewBackend::Settings settings;
    settings.userAgent = QString::fromUtf8(Utility::userAgentString());
    settings.acceptLanguage = acceptLanguage(QLocale::system().name());
    WebViewBackend::Callbacks callbacks;
    callbacks.loginResult = [this](const QUrl &url) { slotLoginResult(url); };
    callbacks.loadProgress = [this](int progress) { _progressBar->setValue(progress); };
    callbacks.contentsSizeChanged = [this](const QSize &size) { slotResizeToContents(size); };
    callbacks.openExternally = [](const QUrl &url) { Utility::openBrowser(url); };
    _backend.reset(create(this, settings, callbacks));
    _layout->addWidget(_backend->widget(), 1);
    return true;
}

WebView::LoginResult WebView::parseLoginResultUrl(const QUrl &url)
{
    const QString path = url.path(QUrl::FullyDecoded).mid(1);
    const QStringList parts = path.split(QLatin1Char('&'));

    LoginResult result;
    // The parts may come in any order: unknown ones are skipped, the last of a repeated one wins
    // and a missing one stays empty. Each mid() offset is the length of its prefix, such as 7 for
    // "server:".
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
        // Plus signs are replaced before percent decoding, so a "%2B" in the text given here still
        // ends up as a plus and not as a space.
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
    // "de_DE" gives "de-DE,en,*" with English as the fallback; "en_US" gives "en-US,*", as English
    // is already named; the "C" locale names no language and gives "en,*".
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
    // When loading fails the URL is dropped; a later call tries the module again.
    if (loadBackend())
        _backend->setUrl(url);
}

QSize WebView::minimumSizeHint() const
{
    // Invalid until the first contents size arrives, which tells a layout that there is no minimum
    // yet.
    return _size;
}

void WebView::slotResizeToContents(const QSize &size)
{
    // Only the first page's size: the view keeps it when the page moves on.
    if (_resizedToContents)
        return;
    _resizedToContents = true;
    // The bar sits above the page, so its height is added: a 400x600 page under a 5 pixel bar asks
    // for 400x605. updateGeometry then makes the parent layout read the new hint.
    _size = QSize(size.width(), size.height() + _progressBar->height());
    updateGeometry();
}

void WebView::slotLoginResult(const QUrl &url)
{
    const LoginResult result = parseLoginResultUrl(url);
    qCInfo(lcWizardWebiew) << "Got user: " << result.user << ", server: " << result.server;
    const QString &host = result.server;
    // The credentials will go to the result's server: after an https login page it must be https
    // as well, as the browser login flow requires.
    if (_backend->enforcesHttps() && !host.startsWith(QLatin1String("https://"))) {
        qCWarning(lcWizardWebiew) << "Refusing a login result for a non-https server after an https login page";
        // Shown with open(), which returns at once, because this runs inside the backend's
        // callback; the box deletes itself when closed. The return below leaves urlCatched unsent.
        auto *box = new QMessageBox(QMessageBox::Warning, tr("Security warning"),
            tr("The server returned a login for a non-https address after an https login page. "
               "This might be a security issue. Please contact your administrator."),
            QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::ApplicationModal);
        box->open();
        return;
    }
    emit urlCatched(result.user, result.password, host);
}

} // namespace Kiv
