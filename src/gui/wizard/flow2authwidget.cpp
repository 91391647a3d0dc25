/*
 * Shows the state of a browser login and owns the object that carries it out. startFlow2Auth()
 * replaces a running flow with a new one, whose status signals drive the label, the spinner and
 * the two link buttons, and whose result is shown and then passed on as authResult. A small
 * counter links copying the link with the countdown: while it is above zero, the copy message
 * stays and the buttons stay off. Without a flow the button slots only hide the error text.
 */
#include "flow2authwidget.h"

#include "qprogressindicator.h"
#include "theme.h"
#include "wizardutils.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace Kiv {

namespace {
const QString ellipsis = QString(QChar(0x2026));
} // namespace

Flow2AuthWidget::Flow2AuthWidget(QWidget *parent)
    : QWidget(parent)
    , _progressIndi(new QProgressIndicator(this))
{
    // stopSpinner() below reads this count: at zero both link buttons start out enabled.
    _statusUpdateSkipCount = 0;
    setupUi();

    WizardUtils::setupErrorLabel(_errorLabel);
    _errorLabel->setTextFormat(Qt::RichText);

    connect(_openLinkButton, &QPushButton::clicked, this, &Flow2AuthWidget::slotOpenBrowser);
    connect(_copyLinkButton, &QPushButton::clicked, this, &Flow2AuthWidget::slotCopyLinkToClipboard);

    // A busy bar with no range runs as an endless indicator.
    QSizePolicy sizePolicy = _progressIndi->sizePolicy();
    // The hidden spinner keeps its place, so the labels and buttons around it do not jump when it
    // comes and goes.
    sizePolicy.setRetainSizeWhenHidden(true);
    _progressIndi->setSizePolicy(sizePolicy);
    _progressLayout->addWidget(_progressIndi);

    stopSpinner(false);
    customizeStyle();
}

Flow2AuthWidget::~Flow2AuthWidget()
{
    // Ends the flow while this widget is still whole, rather than later with its other children;
    // without a flow the pointer is null and delete does nothing.
    delete _asyncAuth.data();
}

void Flow2AuthWidget::setupUi()
{
    setObjectName(QStringLiteral("Flow2AuthWidget"));
    resize(597, 387);
    setSizePolicy(QSizePolicy::Minimum, QSizePolicy::MinimumExpanding);
    setMinimumSize(500, 280);
    setWindowTitle(tr("Browser Authentication"));

    auto *outer = new QVBoxLayout(this);
    outer->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));

    auto *inner = new QVBoxLayout;
    _logoLabel = new QLabel(QStringLiteral("Logo"), this);
    _logoLabel->setObjectName(QStringLiteral("logoLabel"));
    _logoLabel->setAlignment(Qt::AlignCenter);
    inner->addWidget(_logoLabel);
    inner->addItem(new QSpacerItem(20, 32, QSizePolicy::Minimum, QSizePolicy::Fixed));

    _label = new QLabel(tr("Switch to your browser to connect your account"), this);
    _label->setObjectName(QStringLiteral("label"));
    QFont font = _label->font();
    font.setPointSize(12);
    font.setWeight(QFont::Bold);
    _label->setFont(font);
    _label->setAlignment(Qt::AlignCenter);
    _label->setWordWrap(true);
    inner->addWidget(_label);
    inner->addItem(new QSpacerItem(20, 8, QSizePolicy::Minimum, QSizePolicy::Fixed));

    _statusLabel = new QLabel(QStringLiteral("Status"), this);
    _statusLabel->setObjectName(QStringLiteral("statusLabel"));
    _statusLabel->setAlignment(Qt::AlignCenter);
    _statusLabel->setMargin(0);
    _statusLabel->hide();
    inner->addWidget(_statusLabel);
    inner->addItem(new QSpacerItem(20, 32, QSizePolicy::Minimum, QSizePolicy::Fixed));

    _progressLayout = new QHBoxLayout;
    _progressLayout->setObjectName(QStringLiteral("progressLayout"));
    inner->addLayout(_progressLayout);
    inner->addItem(new QSpacerItem(20, 64, QSizePolicy::Minimum, QSizePolicy::Fixed));

    // The buttons get no text here; customizeStyle() sets it and must run before they are shown.
    auto makeButton = [this](const QString &name) {
        auto *button = new QPushButton(this);
        button->setObjectName(name);
        QFont buttonFont = button->font();
        buttonFont.setPointSize(9);
        button->setFont(buttonFont);
        button->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
        button->setAutoDefault(true);
        button->setDefault(false);
        return button;
    };
    _copyLinkButton = makeButton(QStringLiteral("copyLinkButton"));
    _openLinkButton = makeButton(QStringLiteral("openLinkButton"));
    auto *buttonRow = new QHBoxLayout;
    buttonRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    buttonRow->addWidget(_copyLinkButton);
    buttonRow->addWidget(_openLinkButton);
    buttonRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    inner->addLayout(buttonRow);

    _errorLabel = new QLabel(tr("An error occurred while connecting. Please try again."), this);
    _errorLabel->setObjectName(QStringLiteral("errorLabel"));
    _errorLabel->setAlignment(Qt::AlignCenter);
    inner->addWidget(_errorLabel);

    outer->addLayout(inner);
    outer->addItem(new QSpacerItem(20, 60, QSizePolicy::Minimum, QSizePolicy::Expanding));
}

// Null only ends the running flow; an account ends it and starts another, so at most one flow is
// connected at a time.
void Flow2AuthWidget::startFlow2Auth(Account *account)
{
    // The call may come from a handler of the old flow's own signal: delete it later.
    if (_asyncAuth) {
        Flow2Auth *oldAuth = _asyncAuth.data();
        // The pointer is cleared and the signals are cut in both directions first: until
        // deleteLater() takes effect the old object still exists and should no longer be polled or
        // report new states.
        _asyncAuth.clear();
        disconnect(this, nullptr, oldAuth, nullptr);
        oldAuth->disconnect(this);
        oldAuth->deleteLater();
    }

    // A count left from a copied link would swallow the first countdown texts of the new flow.
    _statusUpdateSkipCount = 0;

    if (!account)
        return;

    _account = account;
    _asyncAuth = new Flow2Auth(_account, this);
    // Queued, so the handlers run after the flow has returned from emitting; they may replace or
    // delete it.
    connect(_asyncAuth.data(), &Flow2Auth::result, this, &Flow2AuthWidget::slotAuthResult, Qt::QueuedConnection);
    connect(_asyncAuth.data(), &Flow2Auth::statusChanged, this, &Flow2AuthWidget::slotStatusChanged);
    connect(this, &Flow2AuthWidget::pollNow, _asyncAuth.data(), &Flow2Auth::slotPollNow);
    // Comes after the connections, so no signal sent while the browser is opened gets lost.
    _asyncAuth->openBrowser();
}

void Flow2AuthWidget::resetFlow2Auth(Account *account)
{
    startFlow2Auth(account);
}

void Flow2AuthWidget::slotAuthResult(Flow2Auth::Result r, const QString &errorString, const QString &user,
    const QString &appPassword)
{
    // The display is settled before authResult goes out, since its receiver may end or restart the
    // flow at once.
    stopSpinner(false);

    switch (r) {
    case Flow2Auth::NotSupported:
        _errorLabel->setText(tr("Unable to open the Browser, please copy the link to your Browser."));
        _errorLabel->show();
        break;
    case Flow2Auth::Error:
        _errorLabel->setText(errorString);
        _errorLabel->show();
        break;
    case Flow2Auth::LoggedIn:
        _errorLabel->hide();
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
        // Copying the link sets the count to 3: the next three countdown signals only lower it to
        // 2, 1 and 0, and the fourth replaces the message and enables the buttons again. A poll or
        // token fetch ends the wait early.
        if (_statusUpdateSkipCount > 0) {
            _statusUpdateSkipCount--;
            break;
        }
        _statusLabel->setText(tr("Waiting for authorization") + ellipsis + QStringLiteral(" (%1)").arg(secondsLeft));
        stopSpinner(true);
        break;
    case Flow2Auth::StatusPollNow:
        _statusUpdateSkipCount = 0;
        _statusLabel->setText(tr("Polling for authorization") + ellipsis);
        startSpinner();
        break;
    case Flow2Auth::StatusFetchToken:
        _statusUpdateSkipCount = 0;
        _statusLabel->setText(tr("Starting authorization") + ellipsis);
        startSpinner();
        break;
    case Flow2Auth::StatusCopyLinkToClipboard:
        _statusLabel->setText(tr("Link copied to clipboard."));
        // Set before stopSpinner(), which then finds 3 and leaves both buttons disabled while the
        // message shows.
        _statusUpdateSkipCount = 3;
        stopSpinner(true);
        break;
    }
}

void Flow2AuthWidget::startSpinner()
{
    _progressLayout->setEnabled(true);
    _statusLabel->setVisible(true);
    _progressIndi->setVisible(true);
    _progressIndi->startAnimation();
    _openLinkButton->setEnabled(false);
    _copyLinkButton->setEnabled(false);
}

void Flow2AuthWidget::stopSpinner(bool showStatusLabel)
{
    _progressLayout->setEnabled(false);
    _statusLabel->setVisible(showStatusLabel);
    _progressIndi->stopAnimation();
    _progressIndi->setVisible(false);
    // Stopping the spinner does not by itself enable the buttons; that waits until the copy
    // message has run its time.
    _openLinkButton->setEnabled(_statusUpdateSkipCount == 0);
    _copyLinkButton->setEnabled(_statusUpdateSkipCount == 0);
}

void Flow2AuthWidget::slotOpenBrowser()
{
    _errorLabel->hide();
    // No flow exists before the first start or after a reset with null.
    if (_asyncAuth)
        _asyncAuth->openBrowser();
}

void Flow2AuthWidget::slotCopyLinkToClipboard()
{
    _errorLabel->hide();
    if (_asyncAuth)
        _asyncAuth->copyLinkToClipboard();
}

void Flow2AuthWidget::slotStyleChanged()
{
    customizeStyle();
}

// Runs at construction and again from slotStyleChanged(), because the logo and the spinner colour
// depend on the current theme or palette.
void Flow2AuthWidget::customizeStyle()
{
    setLogo();

    QPalette spinnerPalette = _progressIndi->palette();
    const bool dark = Theme::isDarkColor(palette().window().color());
    spinnerPalette.setColor(QPalette::Highlight, dark ? Qt::white : Qt::black);
    _progressIndi->setPalette(spinnerPalette);

    _openLinkButton->setText(tr("Open Browser"));
    _copyLinkButton->setText(tr("Copy Link"));

    WizardUtils::dimHintLabel(_statusLabel);
}

void Flow2AuthWidget::setLogo()
{
    // The branded picture lives with the theme's other pictures; a bare file name would be looked
    // up in the working directory.
    const QString fileName = Theme::instance()->isBranded()
        ? Theme::hidpiFileName(Theme::instance()->themePrefix() + QStringLiteral("colored/external.png"), this)
        : Theme::hidpiFileName(QStringLiteral(":/client/theme/colored/external.png"), this);
    _logoLabel->setPixmap(QPixmap(fileName));
}

} // namespace Kiv
