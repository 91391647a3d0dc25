/*
 * Puts a login flow on screen and passes its outcome on. The buttons call into the current
 * Flow2Auth, whose status signals drive the label, the spinner and whether the buttons can be
 * pressed, and whose result is shown and then re-emitted as authResult(). Starting a flow first
 * detaches the previous one, so only one flow at a time is connected. The skip count ties the
 * status texts to the buttons: while it is above zero, countdown texts are held back and
 * stopSpinner leaves the buttons disabled.
 */
#include "creds/flow2authwidget.h"

#include "ui_flow2authwidget.h"

#include "config/theme.h"
#include "widgets/qprogressindicator.h"
#include "widgets/wizardutils.h"

#include <QPixmap>
#include <QPushButton>

namespace Kiv {

namespace {
const QString ellipsis = QString(QChar(0x2026));
} // namespace

Flow2AuthWidget::Flow2AuthWidget(QWidget *parent)
    : QWidget(parent)
    , _progressIndi(new QProgressIndicator(this))
    , _ui(std::make_unique<Ui::Flow2AuthWidget>())
{
    _statusUpdateSkipCount = 0;
    _ui->setupUi(this);

    WizardUtils::setupErrorLabel(_ui->errorLabel);
    _ui->errorLabel->setTextFormat(Qt::RichText);

    connect(_ui->openLinkButton, &QPushButton::clicked, this, &Flow2AuthWidget::slotOpenBrowser);
    connect(_ui->copyLinkButton, &QPushButton::clicked, this, &Flow2AuthWidget::slotCopyLinkToClipboard);

    // A busy bar with no range runs as an endless indicator.
    QSizePolicy sizePolicy = _progressIndi->sizePolicy();
    // Keeps the indicator's place reserved while it is hidden, so the layout does not jump each
    // time it comes and goes.
    sizePolicy.setRetainSizeWhenHidden(true);
    _progressIndi->setSizePolicy(sizePolicy);
    _ui->progressLayout->addWidget(_progressIndi);

    // Has to follow setupUi() and the reset of the skip count, as it touches the labels and
    // derives the button state from that count.
    stopSpinner(false);
    customizeStyle();
}

Flow2AuthWidget::~Flow2AuthWidget()
{
    // Deleted here because the clean-up of child objects runs only after _ui and the other members
    // are gone. Without a flow the pointer is null and nothing happens.
    delete _asyncAuth.data();
}

void Flow2AuthWidget::startFlow2Auth(Account *account)
{
    // The call may come from a handler of the old flow's own signal: delete it later.
    if (_asyncAuth) {
        Flow2Auth *oldAuth = _asyncAuth.data();
        _asyncAuth.clear();
        // Both directions are cut: pollNow() towards the old flow, and the old flow's signals
        // towards this widget. Until it is deleted it can no longer change what is shown.
        disconnect(this, nullptr, oldAuth, nullptr);
        oldAuth->disconnect(this);
        oldAuth->deleteLater();
    }

    _statusUpdateSkipCount = 0;

    if (!account)
        return;

    _account = account;
    _asyncAuth = new Flow2Auth(_account, this);
    // Queued, so the slot and whoever receives authResult() run after the flow has finished its
    // own handler and may replace or delete it. Status changes arrive directly and keep step with
    // the flow.
    connect(_asyncAuth.data(), &Flow2Auth::result, this, &Flow2AuthWidget::slotAuthResult, Qt::QueuedConnection);
    connect(_asyncAuth.data(), &Flow2Auth::statusChanged, this, &Flow2AuthWidget::slotStatusChanged);
    connect(this, &Flow2AuthWidget::pollNow, _asyncAuth.data(), &Flow2Auth::slotPollNow);
    _asyncAuth->openBrowser();
}

void Flow2AuthWidget::resetFlow2Auth(Account *account)
{
    startFlow2Auth(account);
}

// The spinner is stopped for every outcome, which also hides the status label. After NotSupported
// the flow goes on polling, and its next countdown step brings the label back.
void Flow2AuthWidget::slotAuthResult(Flow2Auth::Result r, const QString &errorString, const QString &user,
    const QString &appPassword)
{
    stopSpinner(false);

    switch (r) {
    case Flow2Auth::NotSupported:
        _ui->errorLabel->setText(tr("Unable to open the Browser, please copy the link to your Browser."));
        _ui->errorLabel->show();
        break;
    case Flow2Auth::Error:
        _ui->errorLabel->setText(errorString);
        _ui->errorLabel->show();
        break;
    case Flow2Auth::LoggedIn:
        _ui->errorLabel->hide();
        break;
    }

    emit authResult(r, errorString, user, appPassword);
}

void Flow2AuthWidget::slotPollNow()
{
    emit pollNow();
}

void Flow2AuthWidget::slotStatusChanged(Flow2Auth::PollStatus status, int secondsLeft)
{
    switch (status) {
    case Flow2Auth::StatusPollCountdown:
        if (_statusUpdateSkipCount > 0) {
            _statusUpdateSkipCount--;
            break;
        }
        _ui->statusLabel->setText(
            tr("Waiting for authorization") + ellipsis + QStringLiteral(" (%1)").arg(secondsLeft));
        stopSpinner(true);
        break;
    case Flow2Auth::StatusPollNow:
        _statusUpdateSkipCount = 0;
        _ui->statusLabel->setText(tr("Polling for authorization") + ellipsis);
        startSpinner();
        break;
    case Flow2Auth::StatusFetchToken:
        _statusUpdateSkipCount = 0;
        _ui->statusLabel->setText(tr("Starting authorization") + ellipsis);
        startSpinner();
        break;
    case Flow2Auth::StatusCopyLinkToClipboard:
        _ui->statusLabel->setText(tr("Link copied to clipboard."));
        // Lets the copied-link text stand for a while. The next three countdown steps only lower
        // the count, 3 to 2 to 1 to 0; the fourth shows the countdown again and enables the
        // buttons. A poll or a new token request ends the wait early by setting the count to 0.
        _statusUpdateSkipCount = 3;
        stopSpinner(true);
        break;
    }
}

void Flow2AuthWidget::startSpinner()
{
    _ui->progressLayout->setEnabled(true);
    _ui->statusLabel->setVisible(true);
    _progressIndi->setVisible(true);
    _progressIndi->startAnimation();
    _ui->openLinkButton->setEnabled(false);
    _ui->copyLinkButton->setEnabled(false);
}

void Flow2AuthWidget::stopSpinner(bool showStatusLabel)
{
    _ui->progressLayout->setEnabled(false);
    _ui->statusLabel->setVisible(showStatusLabel);
    _progressIndi->stopAnimation();
    _progressIndi->setVisible(false);
    _ui->openLinkButton->setEnabled(_statusUpdateSkipCount == 0);
    _ui->copyLinkButton->setEnabled(_statusUpdateSkipCount == 0);
}

void Flow2AuthWidget::slotOpenBrowser()
{
    _ui->errorLabel->hide();
    if (_asyncAuth)
        _asyncAuth->openBrowser();
}

void Flow2AuthWidget::slotCopyLinkToClipboard()
{
    _ui->errorLabel->hide();
    if (_asyncAuth)
        _asyncAuth->copyLinkToClipboard();
}

void Flow2AuthWidget::slotStyleChanged()
{
    customizeStyle();
}

void Flow2AuthWidget::customizeStyle()
{
    setLogo();

    // The indicator takes white on a dark window and black on a light one, so this has to run
    // again whenever the palette changes.
    QPalette spinnerPalette = _progressIndi->palette();
    const bool dark = Theme::isDarkColor(palette().window().color());
    spinnerPalette.setColor(QPalette::Highlight, dark ? Qt::white : Qt::black);
    _progressIndi->setPalette(spinnerPalette);

    _ui->openLinkButton->setText(tr("Open Browser"));
    _ui->copyLinkButton->setText(tr("Copy Link"));

    WizardUtils::dimHintLabel(_ui->statusLabel);
}

void Flow2AuthWidget::setLogo()
{
    // The branded picture lives with the theme's other pictures; a bare file name would be looked
    // up in the working directory.
    const QString fileName = Theme::instance()->isBranded()
        ? Theme::hidpiFileName(Theme::instance()->themePrefix() + QStringLiteral("colored/external.png"), this)
        : Theme::hidpiFileName(QStringLiteral(":/client/theme/colored/external.png"), this);
    _ui->logoLabel->setPixmap(QPixmap(fileName));
}

} // namespace Kiv
