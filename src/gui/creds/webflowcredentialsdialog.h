#pragma once

#include "creds/flow2auth.h"

#include <QDialog>
#include <QPointer>

class QLabel;
class QUrl;
class QVBoxLayout;

namespace Kiv {

class Account;
class Flow2AuthWidget;
class WebView;

/// The window in which the user signs in again to an account whose web-flow credentials were
/// refused or are missing: the login flow v2 widget or, for servers with their own login page,
/// the embedded web view. Reports the login with urlCatched; stores nothing itself.
class WebFlowCredentialsDialog : public QDialog {
    Q_OBJECT

public:
    WebFlowCredentialsDialog(Account *account, bool useFlow2, QWidget *parent = nullptr);

    void setInfo(const QString &msg);
    void setUrl(const QUrl &url);

    Flow2AuthWidget *flow2AuthWidget() const;
    WebView *webView() const;

    /// The settings window came up: every open dialog comes back in front of it (slotShowSettingsDialog).
    /// The application connects its isShowingSettingsDialog here.
    static void settingsWindowShown();

signals:
    void urlCatched(const QString &user, const QString &pass, const QString &host);
    void styleChanged();
    void onActivate();
    void onClose();

public slots:
    void slotFlow2AuthResult(Kiv::Flow2Auth::Result result, const QString &errorString, const QString &user,
        const QString &appPassword);
    void slotShowSettingsDialog();

protected:
    void closeEvent(QCloseEvent *e) override;
    void changeEvent(QEvent *e) override;

private:
    bool _useFlow2;
    QPointer<Flow2AuthWidget> _flow2AuthWidget;
    QPointer<WebView> _webView;
    QLabel *_errorLabel = nullptr;
    QLabel *_infoLabel = nullptr;
    QVBoxLayout *_layout = nullptr;
    QVBoxLayout *_containerLayout = nullptr;
};

} // namespace Kiv
