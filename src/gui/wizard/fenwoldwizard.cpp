/*
 * Shows the pages of the account set-up in one window and re-emits their requests as its own
 * signals, so whoever drives the set-up connects to the window alone. Answers come back through
 * setAuthType, which picks the page that supplies the credentials and moves on, displayError,
 * which puts a message on the current page, and successfulStep, which marks the current page and
 * then advances or ends. The result leaves through basicSetupFinished, fed by the dialog's
 * finished signal or, after the last page, by successfulStep itself. Style and activation changes
 * of the window are passed down to the pages that need them.
 */
#include "fenwoldwizard.h"

#include "config/configfile.h"
#include "config/theme.h"
#include "vfspluginloader.h"
#include "widgets/guiutility.h"
#include "wizard/fenwoldadvancedsetuppage.h"
#include "wizard/fenwoldhttpcredspage.h"
#include "wizard/fenwoldsetuppage.h"
#include "wizard/flow2authcredspage.h"
#include "wizard/termsofservicewizardpage.h"
#include "wizard/webviewpage.h"
#include "wizard/welcomepage.h"
#include "wizard/wizardlogging.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

namespace Kiv {

// The threshold is info, so the qCDebug lines below, including the set-up log, stay silent unless
// logging rules switch the category to debug.
Q_LOGGING_CATEGORY(lcWizard, "corvane.gui.wizard", QtInfoMsg)

FenwoldWizard::FenwoldWizard(const FolderMan *folderMan, QWidget *parent)
    : QWizard(parent)
    , _welcomePage(new WelcomePage(this))
    , _setupPage(new FenwoldSetupPage(this))
    , _httpCredsPage(new FenwoldHttpCredsPage(this))
    , _flow2CredsPage(new Flow2AuthCredsPage(this))
    , _advancedSetupPage(new FenwoldAdvancedSetupPage(this, folderMan))
    , _termsOfServicePage(new TermsOfServiceWizardPage(this))
    , _webViewPage(new WebViewPage(this))
{
    // Read once per window: page registration, setAuthType and successfulStep all depend on this
    // flag and must agree for the window's whole life.
    _loginFlowV2Forced = ConfigFile().forceLoginV2();
    _needToAcceptTermsOfService = false;

    setObjectName(QStringLiteral("fenwoldWizard"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    setPage(PageWelcome, _welcomePage);
    setPage(PageServer, _setupPage);
    setPage(PageBasicCredentials, _httpCredsPage);
    setPage(PageLoginFlowV2, _flow2CredsPage);
    setPage(PageTermsOfService, _termsOfServicePage);
    setPage(PageAdvancedSetup, _advancedSetupPage);
    // When the flow is forced, PageWebView has no registered page, so navigation cannot reach it
    // and pageIds() leaves it out.
    if (!_loginFlowV2Forced)
        setPage(PageWebView, _webViewPage);
    else
        _webViewPage->setParent(this); // owned all the same

    // Covers the ways out that end the dialog, such as Cancel or closing the window;
    // successfulStep cuts this connection before it reports success itself.
    connect(this, &QDialog::finished, this, &FenwoldWizard::basicSetupFinished);
    connect(this, &QWizard::currentIdChanged, this, &FenwoldWizard::slotCurrentPageChanged);
    connect(_setupPage, &FenwoldSetupPage::determineAuthType, this, &FenwoldWizard::determineAuthType);
    connect(_httpCredsPage, &FenwoldHttpCredsPage::connectToFWUrl, this, &FenwoldWizard::connectToFWUrl);
    connect(_flow2CredsPage, &Flow2AuthCredsPage::connectToFWUrl, this, &FenwoldWizard::connectToFWUrl);
    if (!_loginFlowV2Forced)
        connect(_webViewPage, &WebViewPage::connectToFWUrl, this, &FenwoldWizard::connectToFWUrl);
    connect(_advancedSetupPage, &FenwoldAdvancedSetupPage::createLocalAndRemoteFolders, this,
        &FenwoldWizard::createLocalAndRemoteFolders);
    connect(this, &QWizard::customButtonClicked, this, &FenwoldWizard::slotCustomButtonClicked);

    setWindowTitle(tr("Add %1 account").arg(Theme::instance()->appNameGUI()));
    setWizardStyle(QWizard::ModernStyle);
    setOption(QWizard::NoBackButtonOnStartPage);
    // The built-in Cancel is off because CustomButton2 takes its place, and slotCurrentPageChanged
    // puts that one on the advanced page only.
    setOption(QWizard::NoCancelButton);
    setButtonText(QWizard::CustomButton1, tr("Skip folders configuration"));
    setButtonText(QWizard::CustomButton2, tr("Cancel"));
    setButtonText(QWizard::CustomButton3, tr("Proxy Settings"));
    setButtonText(QWizard::NextButton, tr("Next"));
    setButtonText(QWizard::BackButton, tr("Back"));

    // Pages without a Next button must not make the others jump.
    QSizePolicy nextPolicy = button(QWizard::NextButton)->sizePolicy();
    nextPolicy.setRetainSizeWhenHidden(true);
    // sizePolicy() returned a copy, so the change takes effect only once it is set back on the
    // button.
    button(QWizard::NextButton)->setSizePolicy(nextPolicy);

    connect(this, &FenwoldWizard::styleChanged, _setupPage, &FenwoldSetupPage::slotStyleChanged);
    connect(this, &FenwoldWizard::styleChanged, _advancedSetupPage, &FenwoldAdvancedSetupPage::slotStyleChanged);
    connect(this, &FenwoldWizard::styleChanged, _flow2CredsPage, &Flow2AuthCredsPage::slotStyleChanged);
    connect(this, &FenwoldWizard::styleChanged, _termsOfServicePage, &TermsOfServiceWizardPage::styleChanged);

    customizeStyle();

    // Coming back to the window, for instance from a browser, triggers a poll at once. Both pages
    // get the signal, whichever page is showing.
    connect(this, &FenwoldWizard::onActivate, _flow2CredsPage, &Flow2AuthCredsPage::slotPollNow);
    connect(this, &FenwoldWizard::onActivate, _termsOfServicePage, &TermsOfServiceWizardPage::slotPollNow);

    // Size first, then position: centring computes the corner from the window's final width and
    // height.
    adjustWizardSize();
    centreOnScreen();
}

FenwoldWizard::~FenwoldWizard() = default;

AbstractCredentials *FenwoldWizard::credentials() const
{
    // Null as long as no page has been chosen by setAuthType or useBasicCredentials, so callers
    // must check the result.
    return _credentialsPage ? _credentialsPage->getCredentials() : nullptr;
}

void FenwoldWizard::setServerUrl(const QString &url)
{
    _setupPage->setServerUrl(url);
}

QString FenwoldWizard::serverUrlText() const
{
    // simplified() trims the ends and collapses inner whitespace to single spaces: "  a   b "
    // becomes "a b".
    return field(QStringLiteral("FWUrl")).toString().simplified();
}

QStringList FenwoldWizard::selectiveSyncBlackList() const
{
    return _advancedSetupPage->blackList();
}

bool FenwoldWizard::useVirtualFiles() const
{
    return _advancedSetupPage->useVirtualFiles();
}

bool FenwoldWizard::confirmBigFolders() const
{
    return _advancedSetupPage->confirmBigFolders();
}

// Types other than the two browser flows end up on the user name and password page. A web view
// request falls back to the login flow page when that flow is forced, since the web view is then
// not registered.
void FenwoldWizard::setAuthType(DetermineAuthTypeJob::AuthType type)
{
    _setupPage->setAuthType(type);
    if (type == DetermineAuthTypeJob::LoginFlowV2)
        _credentialsPage = _flow2CredsPage;
    else if (type == DetermineAuthTypeJob::WebViewFlow)
        _credentialsPage = _loginFlowV2Forced ? static_cast<AbstractCredentialsWizardPage *>(_flow2CredsPage)
                                              : _webViewPage;
    else
        _credentialsPage = _httpCredsPage;
    // Last on purpose: by the time the next page is entered, credentials() already answers from
    // the chosen page.
    next();
}

void FenwoldWizard::useBasicCredentials()
{
    // Changes only the source of credentials(); unlike setAuthType it leaves the current page as
    // it is.
    _credentialsPage = _httpCredsPage;
}

void FenwoldWizard::setRemoteFolder(const QString &remoteFolder)
{
    _advancedSetupPage->setRemoteFolder(remoteFolder);
}

void FenwoldWizard::appendToConfigurationLog(const QString &msg)
{
    qCDebug(lcWizard) << "Setup-Log: " << msg;
}

void FenwoldWizard::slotCurrentPageChanged(int id)
{
    qCDebug(lcWizard) << "Current Wizard page changed to " << id;

    const auto setNextButtonAsDefault = [this] {
        // button() returns a QAbstractButton, but only a QPushButton can be the default, hence the
        // cast and the check.
        if (auto *nextButton = qobject_cast<QPushButton *>(button(QWizard::NextButton)))
            nextButton->setDefault(true);
    };

    switch (id) {
    case PageWelcome:
        setButtonLayout({QWizard::NextButton});
        // Next stays in the layout though hidden, and its size policy from the constructor keeps
        // its space, so the button row does not change height on the following page.
        button(QWizard::NextButton)->setVisible(false);
        _welcomePage->focusDefaultButton();
        break;
    case PageServer:
        setButtonLayout({QWizard::BackButton, QWizard::Stretch, QWizard::CustomButton3, QWizard::NextButton});
        setNextButtonAsDefault();
        break;
    case PageLoginFlowV2:
    case PageWebView:
    case PageTermsOfService:
        setButtonLayout({QWizard::BackButton, QWizard::Stretch});
        break;
    case PageAdvancedSetup:
        setButtonLayout({QWizard::CustomButton2, QWizard::Stretch, QWizard::CustomButton1, QWizard::FinishButton});
        setNextButtonAsDefault();
        break;
    case PageBasicCredentials:
    default:
        setButtonLayout({QWizard::BackButton, QWizard::Stretch, QWizard::NextButton});
        setNextButtonAsDefault();
        break;
    }
}

// Called when the work started from the current page has succeeded. Pages without a case of their
// own, such as the terms of service, need no marking and simply move on.
void FenwoldWizard::successfulStep()
{
    const int id = currentId();
    switch (id) {
    case PageServer:
        qCWarning(lcWizard) << "Should not happen at this stage.";
        break;
    case PageBasicCredentials:
        _httpCredsPage->setConnected();
        break;
    case PageLoginFlowV2:
        _flow2CredsPage->setConnected();
        break;
    case PageWebView:
        if (!_loginFlowV2Forced)
            _webViewPage->setConnected();
        break;
    case PageAdvancedSetup:
        _advancedSetupPage->markFoldersCreated();
        break;
    default:
        break;
    }

    Utility::raiseToForeground(this);
    // nextId() is -1 on the last page. There, success is reported directly instead of turning a
    // page.
    if (nextId() != -1) {
        next();
    } else {
        // Without this, closing the window afterwards would emit basicSetupFinished a second time
        // through the finished signal, possibly with Rejected after Accepted.
        disconnect(this, &QDialog::finished, this, &FenwoldWizard::basicSetupFinished);
        emit basicSetupFinished(QDialog::Accepted);
    }
}

void FenwoldWizard::slotCustomButtonClicked(int which)
{
    if (which == QWizard::CustomButton1) {
        // Only announces the wish; the window neither closes nor changes page here.
        emit skipFolderConfiguration();
    } else if (which == QWizard::CustomButton2) {
        // Cancel ends the set-up as closing the window does.
        reject();
    }
}

QList<QSize> FenwoldWizard::pageSizeHints()
{
    QList<QSize> hints;
    const auto ids = pageIds();
    for (const int pageId : ids) {
        QWizardPage *wizardPage = page(pageId);
        // Lets the page settle its layout before its hint is read.
        wizardPage->adjustSize();
        hints.append(wizardPage->sizeHint());
    }
    return hints;
}

void FenwoldWizard::adjustWizardSize()
{
    const auto hints = pageSizeHints();
    if (currentPage()) {
        resize(currentPage()->sizeHint());
        return;
    }
    // Before the first page is shown there is no current page, so the window takes the largest
    // width and the largest height separately: hints of 400x300 and 300x500 give 400x500.
    QSize largest(-1, -1);
    for (const QSize &hint : hints)
        largest = largest.expandedTo(hint);
    resize(largest);
}

// retryHttpOnly matters on the server page only. On pages without a case the call has no effect.
void FenwoldWizard::displayError(const QString &message, bool retryHttpOnly)
{
    switch (currentId()) {
    case PageServer:
        _setupPage->setErrorString(message, retryHttpOnly);
        break;
    case PageBasicCredentials:
        _httpCredsPage->setErrorString(message);
        break;
    case PageAdvancedSetup:
        _advancedSetupPage->setErrorString(message);
        break;
    default:
        break;
    }
}

void FenwoldWizard::centreOnScreen()
{
    QWidget *top = window();
    // Null when the window's corner lies outside every screen; the primary screen is then used,
    // and with no screen at all the window stays where it is.
    QScreen *screen = QGuiApplication::screenAt(top->pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect geometry = screen->geometry();
    // On a 1920x1080 screen at the origin, center() is (959, 539), so an 800x600 window goes to
    // (559, 239).
    top->move(geometry.center().x() - top->width() / 2, geometry.center().y() - top->height() / 2);
}

void FenwoldWizard::raiseWindow()
{
    raiseToFront(this);
}

void FenwoldWizard::askToEnableVirtualFiles(QWidget *receiver, const std::function<void(bool)> &callback)
{
    confirmExperimentalVirtualFiles(receiver, callback);
}

// Gives Base and Mid the window colour in all three colour groups, so input areas blend with the
// background. Running it again on its own result yields the same palette, which matters because
// changeEvent calls it on palette changes.
void FenwoldWizard::customizeStyle()
{
    QPalette pal = palette();
    const QColor windowColor = pal.color(QPalette::Window);
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setBrush(group, QPalette::Base, QBrush(windowColor));
        pal.setBrush(group, QPalette::Mid, QBrush(windowColor));
    }
    setPalette(pal);
}

void FenwoldWizard::raiseToFront(QWidget *widget)
{
    if (widget)
        Utility::raiseToForeground(widget->window());
}

void FenwoldWizard::confirmExperimentalVirtualFiles(QWidget *receiver, const std::function<void(bool)> &callback)
{
    confirmExperimentalVirtualFiles(receiver, callback, bestAvailableVfsMode());
}

// The callback may run before this returns: true for WindowsCfApi, false for modes other than
// WithSuffix. Only WithSuffix asks the user, and then the answer comes later, so callers must cope
// with both orders.
void FenwoldWizard::confirmExperimentalVirtualFiles(QWidget *receiver, const std::function<void(bool)> &callback,
    Vfs::Mode mode)
{
    if (mode == Vfs::WindowsCfApi) {
        callback(true);
        return;
    }
    if (mode != Vfs::WithSuffix) {
        // No virtual-files mode to switch on.
        callback(false);
        return;
    }

    const QString message = tr("When the \"virtual files\" mode is enabled no files will be downloaded initially. "
                               "Instead, a tiny \"%1\" file will be created for each file that exists on the server. "
                               "The contents can be downloaded by running these files or by using their context menu."
                               "\n\n"
                               "The virtual files mode is mutually exclusive with selective sync. "
                               "Currently unselected folders will be translated to online-only folders "
                               "and your selective sync settings will be reset."
                               "\n\n"
                               "Switching to this mode will abort any currently running synchronization."
                               "\n\n"
                               "This is a new, experimental mode. If you decide to use it, please report any "
                               "issues that come up.")
                                .arg(QStringLiteral(".vandra"));
    auto *box = new QMessageBox(QMessageBox::Warning, tr("Enable experimental feature?"), message,
        QMessageBox::NoButton, receiver);
    auto *enableButton = box->addButton(tr("Enable experimental placeholder mode"), QMessageBox::AcceptRole);
    box->addButton(tr("Stay safe"), QMessageBox::RejectRole);
    // Every way out of the box answers, and the box goes in every case.
    QObject::connect(box, &QDialog::finished, receiver, [box, enableButton, callback](int) {
        // Leaving by Escape or the close button does not count as the enable button either, so it
        // answers false.
        callback(box->clickedButton() == enableButton);
        // Deferred, because the box is still emitting its own signal at this point.
        box->deleteLater();
    });
    // open() returns at once, which is why the box lives on the heap and the answer travels
    // through the callback.
    box->open();
}

void FenwoldWizard::closeEvent(QCloseEvent *event)
{
    // Emitted before the base class handles the event, so listeners hear of it while the window is
    // still up.
    emit wizardClosed();
    QWizard::closeEvent(event);
}

void FenwoldWizard::changeEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
    case QEvent::ThemeChange:
        // The palette is updated before the signal goes out, so pages that restyle themselves
        // already see the new colours.
        customizeStyle();
        emit styleChanged();
        break;
    case QEvent::ActivationChange:
        // ActivationChange also arrives when the window loses focus; only gaining it should
        // trigger polling.
        if (isActiveWindow())
            emit onActivate();
        break;
    default:
        break;
    }
    QWizard::changeEvent(event);
}

} // namespace Kiv
