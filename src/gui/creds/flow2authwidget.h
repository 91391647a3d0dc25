#pragma once

#include "creds/flow2auth.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class QProgressIndicator;

namespace Kiv {

namespace Ui {
class Flow2AuthWidget;
}

class Account;

/// Drives one login flow v2 (Flow2Auth) with "Open Browser" and "Copy Link" buttons and shows its
/// progress. Used by the setup wizard's login page and by the re-authentication dialog. The widget
/// owns its current flow; each startFlow2Auth replaces it.
class Flow2AuthWidget : public QWidget {
    Q_OBJECT

public:
    explicit Flow2AuthWidget(QWidget *parent = nullptr);
    ~Flow2AuthWidget() override;

    void startFlow2Auth(Account *account);
    void resetFlow2Auth(Account *account);

    /// The running flow, or null.
    Flow2Auth *flow() const { return _asyncAuth; }

signals:
    void authResult(Kiv::Flow2Auth::Result result, const QString &errorString, const QString &user,
        const QString &appPassword);
    void pollNow();

public slots:
    void slotAuthResult(Kiv::Flow2Auth::Result result, const QString &errorString, const QString &user,
        const QString &appPassword);
    void slotPollNow();
    void slotStatusChanged(Kiv::Flow2Auth::PollStatus status, int secondsLeft);
    void slotStyleChanged();

private slots:
    void slotOpenBrowser();
    void slotCopyLinkToClipboard();

private:
    void startSpinner();
    void stopSpinner(bool showStatusLabel);
    void customizeStyle();
    void setLogo();

    Account *_account = nullptr;
    QPointer<Flow2Auth> _asyncAuth;
    QProgressIndicator *_progressIndi = nullptr;
    int _statusUpdateSkipCount = 0;

    std::unique_ptr<Ui::Flow2AuthWidget> _ui;
};

} // namespace Kiv
