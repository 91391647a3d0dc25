#pragma once

#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <memory>

class QProgressIndicator;

namespace Kiv {

namespace Ui {
class TermsOfServiceCheckWidget;
}

/// What the terms-of-service page shows: it opens the server in the browser, counts down to the
/// next check once a second and asks for a check (pollNow) when the countdown has run out.
class TermsOfServiceCheckWidget : public QWidget {
    Q_OBJECT

public:
    explicit TermsOfServiceCheckWidget(QWidget *parent = nullptr);
    ~TermsOfServiceCheckWidget() override;

    void setUrl(const QUrl &url) { _url = url; }
    /// Starts the countdown and opens the address in the browser.
    void start();
    /// A full countdown from the poll interval, after a check that did not end the waiting.
    void restartCountdown();
    QString statusText() const;

signals:
    void pollNow();

public slots:
    void slotStyleChanged();
    void slotPollTimerTimeout();
    void slotOpenBrowser();
    void slotCopyLinkToClipboard();

private:
    void customizeStyle();
    void setLogo();
    void showCountdown();
    void startSpinner();
    void stopSpinner(bool showStatusLabel);

    std::unique_ptr<Ui::TermsOfServiceCheckWidget> _ui;
    QUrl _url;
    QTimer _pollTimer;
    QProgressIndicator *_progressIndi;
    int _statusUpdateSkipCount = 0;
    qint64 _secondsLeft = 0;
    qint64 _secondsInterval = 0;
    bool _isBusy = false;
};

} // namespace Kiv
