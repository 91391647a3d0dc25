/*
 * Counts down to the next check with a one-second timer and shows the state through a label, a
 * spinner and two buttons. start() loads the countdown; when it runs out, the widget emits
 * pollNow() and ignores further ticks until restartCountdown() or start() clears _isBusy. Copying
 * the link borrows the same label for a notice, and _statusUpdateSkipCount holds the countdown
 * text back meanwhile.
 */
#include "termsofservicecheckwidget.h"

#include "config/configfile.h"
#include "config/theme.h"
#include "ui_termsofservicecheckwidget.h"
#include "widgets/qprogressindicator.h"
#include "widgets/wizardutils.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLoggingCategory>

namespace Kiv {

Q_LOGGING_CATEGORY(lcTermsOfServiceCheckWidget, "corvane.gui.wizard.termsofservicecheckwidget", QtInfoMsg)

namespace {
const QString ellipsis = QString(QChar(0x2026));
} // namespace

TermsOfServiceCheckWidget::TermsOfServiceCheckWidget(QWidget *parent)
    : QWidget(parent)
    , _ui(std::make_unique<Ui::TermsOfServiceCheckWidget>())
    , _progressIndi(new QProgressIndicator(this))
{
    _pollTimer.setInterval(1000);
    connect(&_pollTimer, &QTimer::timeout, this, &TermsOfServiceCheckWidget::slotPollTimerTimeout);

    _ui->setupUi(this);
    connect(_ui->openLinkButton, &QPushButton::clicked, this, &TermsOfServiceCheckWidget::slotOpenBrowser);
    connect(_ui->copyLinkButton, &QPushButton::clicked, this, &TermsOfServiceCheckWidget::slotCopyLinkToClipboard);

    // The hidden spinner keeps its space, so the layout does not jump when it comes and goes.
    QSizePolicy policy = _progressIndi->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    _progressIndi->setSizePolicy(policy);
    _ui->progressLayout->addWidget(_progressIndi);

    stopSpinner(false);
    customizeStyle();
}

TermsOfServiceCheckWidget::~TermsOfServiceCheckWidget() = default;

QString TermsOfServiceCheckWidget::statusText() const
{
    // isHidden() looks at the label's own flag, so the text is also returned while the page itself
    // is not on screen.
    return _ui->statusLabel->isHidden() ? QString() : _ui->statusLabel->text();
}

void TermsOfServiceCheckWidget::start()
{
    const int pollInterval = ConfigFile().remotePollInterval();
    qCInfo(lcTermsOfServiceCheckWidget) << "setting remote poll timer interval to" << pollInterval << "msec";
    // Whole seconds, rounded down: 30500 ms gives 30, and the thirtieth tick polls. Below 1000 ms
    // it is 0, so the next tick polls.
    _secondsInterval = pollInterval / 1000;
    _secondsLeft = _secondsInterval;
    _isBusy = false;
    _pollTimer.start();
    QDesktopServices::openUrl(_url);
}

void TermsOfServiceCheckWidget::restartCountdown()
{
    _secondsLeft = _secondsInterval;
    _isBusy = false;
    showCountdown();
}

void TermsOfServiceCheckWidget::slotPollTimerTimeout()
{
    if (_isBusy)
        return;
    _secondsLeft--;
    _isBusy = true;
    if (_secondsLeft <= 0) {
        // Ends a copy notice early, so that the countdown after this check shows at once and the
        // buttons come back.
        _statusUpdateSkipCount = 0;
        _ui->statusLabel->setText(tr("Polling") + ellipsis);
        startSpinner();
        emit pollNow();
        return;
    }
    showCountdown();
    _isBusy = false;
}

void TermsOfServiceCheckWidget::showCountdown()
{
    // Only the text waits, not the countdown: a link copied at 20 seconds left skips 19, 18 and
    // 17, and 16 is shown again.
    if (_statusUpdateSkipCount > 0) {
        _statusUpdateSkipCount--;
        return;
    }
    _ui->statusLabel->setText(
        tr("Waiting for terms to be accepted") + ellipsis + QStringLiteral(" (%1)").arg(_secondsLeft));
    stopSpinner(true);
}

void TermsOfServiceCheckWidget::slotOpenBrowser()
{
    QDesktopServices::openUrl(_url);
}

void TermsOfServiceCheckWidget::slotCopyLinkToClipboard()
{
    // Set before stopSpinner(), which reads it and keeps both buttons disabled until the notice
    // has run out.
    _statusUpdateSkipCount = 3;
    _ui->statusLabel->setText(tr("Link copied to clipboard."));
    stopSpinner(true);
    QGuiApplication::clipboard()->setText(_url.toString(QUrl::FullyEncoded));
}

void TermsOfServiceCheckWidget::slotStyleChanged()
{
    customizeStyle();
}

void TermsOfServiceCheckWidget::customizeStyle()
{
    setLogo();
    const QColor window = palette().color(QPalette::Window);
    // Picks the spinner colour that contrasts with the window, so it has to be chosen again after
    // a style change.
    _progressIndi->setColor(Theme::isDarkColor(window) ? Qt::white : Qt::black);
    _ui->openLinkButton->setText(tr("Open Browser"));
    _ui->copyLinkButton->setText(tr("Copy Link"));
    WizardUtils::dimHintLabel(_ui->statusLabel);
}

void TermsOfServiceCheckWidget::setLogo()
{
    const QString logoPath = Theme::instance()->isBranded()
        ? Theme::hidpiFileName(Theme::instance()->themePrefix() + QStringLiteral("colored/external.png"), this)
        : Theme::hidpiFileName(QStringLiteral(":/client/theme/colored/external.png"), this);
    _ui->logoLabel->setPixmap(QPixmap(logoPath));
}

void TermsOfServiceCheckWidget::startSpinner()
{
    _ui->progressLayout->setEnabled(true);
    _ui->statusLabel->setVisible(true);
    _progressIndi->setVisible(true);
    _progressIndi->startAnimation();
    // With the copy button off, its notice cannot replace the polling text during a check.
    _ui->openLinkButton->setEnabled(false);
    _ui->copyLinkButton->setEnabled(false);
}

void TermsOfServiceCheckWidget::stopSpinner(bool showStatusLabel)
{
    _ui->progressLayout->setEnabled(false);
    _ui->statusLabel->setVisible(showStatusLabel);
    _progressIndi->setVisible(false);
    _progressIndi->stopAnimation();
    _ui->openLinkButton->setEnabled(_statusUpdateSkipCount == 0);
    _ui->copyLinkButton->setEnabled(_statusUpdateSkipCount == 0);
}

} // namespace Kiv
