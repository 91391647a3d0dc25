#pragma once

#include "wizard/abstractcredswizardpage.h"

#include <QSize>

namespace Kiv {

class WebView;

/// Page 4 of the setup wizard: the server's login page in an embedded browser. The login result it
/// catches becomes web-login credentials for the controller (connectToFWUrl, then getCredentials).
class WebViewPage : public AbstractCredentialsWizardPage {
    Q_OBJECT

public:
    explicit WebViewPage(SetupWizardContext *context);
    ~WebViewPage() override;

    void initializePage() override;
    void cleanupPage() override;
    bool isComplete() const override;
    AbstractCredentials *getCredentials() const override;
    void setConnected();

    WebView *webView() const { return _webView; }

signals:
    void connectToFWUrl(const QString &url);

private slots:
    void urlCatched(const QString &user, const QString &pass, const QString &host);

private:
    bool tryToSetWizardSize(int width, int height);

    WebView *_webView;
    QString _user;
    QString _pass;
    QSize _originalWizardSize;
};

} // namespace Kiv
