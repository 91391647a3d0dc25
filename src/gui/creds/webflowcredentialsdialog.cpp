/*
 * Lets the user sign in again to one account, through either a login widget or an embedded web
 * page, chosen once by the constructor's flag. Both routes end in urlCatched: the page's signal is
 * forwarded unchanged, the widget's result passes through slotFlow2AuthResult first. Window events
 * reach the widget as styleChanged and onActivate. Closing disposes of whichever login view
 * exists, so a closed dialog cannot be used for another login.
 */
#include "webflowcredentialsdialog.h"

#include "widgets/guiutility.h"
#include "creds/flow2authwidget.h"
#include "widgets/webview.h"
#include "widgets/wizardutils.h"

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>

namespace Kiv {

WebFlowCredentialsDialog::WebFlowCredentialsDialog(Account *account, bool useFlow2, QWidget *parent)
    : QDialog(parent)
    , _useFlow2(useFlow2)
{
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    _layout = new QVBoxLayout(this);
    // Read before the outer layout is zeroed and handed to the inner one, so the content keeps the
    // style's default distances without getting them twice.
    const int spacing = _layout->spacing();
    const QMargins margins = _layout->contentsMargins();
    _layout->setSpacing(0);
    _layout->setContentsMargins(0, 0, 0, 0);

    _containerLayout = new QVBoxLayout;
    _containerLayout->setSpacing(spacing);
    _containerLayout->setContentsMargins(margins);

    _infoLabel = new QLabel;
    _infoLabel->setTextFormat(Qt::PlainText);
    _infoLabel->setAlignment(Qt::AlignCenter);
    _containerLayout->addWidget(_infoLabel);

    if (_useFlow2) {
        _flow2AuthWidget = new Flow2AuthWidget;
        _containerLayout->addWidget(_flow2AuthWidget);

        connect(_flow2AuthWidget.data(), &Flow2AuthWidget::authResult, this,
            &WebFlowCredentialsDialog::slotFlow2AuthResult);
        // Restyle on palette changes; poll at once when the user comes back from the browser.
        connect(this, &WebFlowCredentialsDialog::styleChanged, _flow2AuthWidget.data(),
            &Flow2AuthWidget::slotStyleChanged);
        connect(this, &WebFlowCredentialsDialog::onActivate, _flow2AuthWidget.data(), &Flow2AuthWidget::slotPollNow);

        // Started only after the connections above, so that even a result reported at once reaches
        // the slot.
        _flow2AuthWidget->startFlow2Auth(account);
    } else {
        _webView = new WebView;
        // Stretch 1 against the labels' 0 gives the page the spare height.
        _containerLayout->addWidget(_webView, 1);
        connect(_webView.data(), &WebView::urlCatched, this, &WebFlowCredentialsDialog::urlCatched);
    }

    _errorLabel = new QLabel;
    _errorLabel->setTextFormat(Qt::PlainText);
    _containerLayout->addWidget(_errorLabel);
    WizardUtils::setupErrorLabel(_errorLabel);

    _layout->addLayout(_containerLayout);
    setLayout(_layout);
}

// Null in web view mode and again after closing, so callers must check.
Flow2AuthWidget *WebFlowCredentialsDialog::flow2AuthWidget() const
{
    return _flow2AuthWidget.data();
}

WebView *WebFlowCredentialsDialog::webView() const
{
    return _webView.data();
}

void WebFlowCredentialsDialog::setInfo(const QString &msg)
{
    _infoLabel->setText(msg);
}

void WebFlowCredentialsDialog::setUrl(const QUrl &url)
{
    // Without a web view, in widget mode or after closing, the URL is dropped.
    if (_webView)
        _webView->setUrl(url);
}

void WebFlowCredentialsDialog::slotFlow2AuthResult(Flow2Auth::Result r, const QString &errorString, const QString &user,
    const QString &appPassword)
{
    Q_UNUSED(errorString)
    if (r == Flow2Auth::LoggedIn) {
        // The widget reports no host, so receivers must cope with an empty one here.
        emit urlCatched(user, appPassword, QString());
    } else {
        // The widget shows the error; make sure the user sees it.
        slotShowSettingsDialog();
    }
}

void WebFlowCredentialsDialog::settingsWindowShown()
{
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (auto *dialog = qobject_cast<WebFlowCredentialsDialog *>(window))
            dialog->slotShowSettingsDialog();
    }
}

// The dialog is the context of the queued call, so the call is dropped if the dialog is destroyed
// first.
void WebFlowCredentialsDialog::slotShowSettingsDialog()
{
    // The settings window is active by now; come back in front of it once its activation is handled.
    QMetaObject::invokeMethod(
        this, [this] { Utility::raiseToForeground(this); }, Qt::QueuedConnection);
}

void WebFlowCredentialsDialog::closeEvent(QCloseEvent *e)
{
    Q_UNUSED(e)

    if (_webView) {
        // deleteLater keeps the view alive until control returns to the event loop, in case the
        // close was triggered from one of its own signals. Clearing the pointer at once makes a
        // second close skip this block.
        _webView->deleteLater();
        _webView.clear();
    }

    if (_flow2AuthWidget) {
        _flow2AuthWidget->resetFlow2Auth(nullptr);
        _flow2AuthWidget->deleteLater();
        _flow2AuthWidget.clear();
    }

    emit onClose();
}

void WebFlowCredentialsDialog::changeEvent(QEvent *e)
{
    switch (e->type()) {
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
    case QEvent::ThemeChange:
        emit styleChanged();
        break;
    case QEvent::ActivationChange:
        // This event comes on losing activation as well; only gaining it should trigger a poll.
        if (isActiveWindow())
            emit onActivate();
        break;
    default:
        break;
    }

    QDialog::changeEvent(e);
}

} // namespace Kiv
