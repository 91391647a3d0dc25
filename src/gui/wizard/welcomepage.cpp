/*
 * Offers two ways into the setup, each a button that records the following page in _nextPage,
 * which nextId() then hands to QWizard. The login button leads to the server page; the hosted
 * service button also fills in the server address and the kind of login. Slides and arrow icons
 * are rebuilt each time the page is initialised, so they follow the palette of that moment.
 */
#include "welcomepage.h"

#include "account/account.h"
#include "config/theme.h"
#include "ui_welcomepage.h"
#include "wizard/setupwizardcontext.h"
#include "wizard/slideshow.h"

#include <QPixmap>

namespace Kiv {

namespace {
// The function-local static is built on first use and shared by the static getter and setter, so a
// changed address holds for each instance of the page.
QString &hostedServiceUrlSetting()
{
    static QString url = QStringLiteral("https://tolvo.vandra.example");
    return url;
}

// The slide pictures exist in colour only; they suit light and dark backgrounds alike.
QString slidePicturePath(const QString &name)
{
    return Theme::hidpiFileName(Theme::instance()->themePrefix() + QStringLiteral("colored/") + name);
}

// The arrows have to stand out from the window: white ones on a dark background, black ones on a
// light one.
QIcon arrowIcon(const QString &name, bool dark)
{
    return QIcon(
        Theme::instance()->themePrefix() + (dark ? QStringLiteral("white/") : QStringLiteral("black/")) + name);
}
} // namespace

WelcomePage::WelcomePage(SetupWizardContext *context)
    : QWizardPage()
    , _ui(std::make_unique<Ui::WelcomePage>())
    , _context(context)
{
    _ui->setupUi(this);
    connect(_ui->slideShow, &SlideShow::clicked, _ui->slideShow, &SlideShow::stopShow);
    connect(_ui->slideShowNextButton, &QPushButton::clicked, _ui->slideShow, &SlideShow::nextSlide);
    connect(_ui->slideShowPreviousButton, &QPushButton::clicked, _ui->slideShow, &SlideShow::prevSlide);
    setupHostedServiceButton();
    setupLoginButton();
    styleLoginButtons();
}

WelcomePage::~WelcomePage() = default;

QString WelcomePage::hostedServiceUrl()
{
    return hostedServiceUrlSetting();
}

void WelcomePage::setHostedServiceUrl(const QString &url)
{
    hostedServiceUrlSetting() = url;
}

void WelcomePage::initializePage()
{
    addSlides();
    styleLoginButtons();
}

// QWizard asks this when it moves forward, so a click handler has to set _nextPage before the
// wizard advances. Without a click it is still 1, the server page.
int WelcomePage::nextId() const
{
    return _nextPage;
}

// Being the default button makes it react to Enter in the dialog; the focus is set separately, for
// keyboard use and the visible focus mark.
void WelcomePage::focusDefaultButton()
{
    _ui->vandraTolvoButton->setDefault(true);
    _ui->vandraTolvoButton->setFocus(Qt::OtherFocusReason);
}

void WelcomePage::styleLoginButtons()
{
    // The colours are palette roles, not fixed values, so the buttons fit light and dark themes
    // with the same sheet.
    const QString style = QStringLiteral(
        "QPushButton {    padding: 8px 16px;    border: 1px solid palette(mid);    border-radius: 4px;"
        "    background-color: palette(button);}"
        "QPushButton:hover {    background-color: palette(light);}"
        "QPushButton:pressed {    background-color: palette(dark);}");
    _ui->vandraTolvoButton->setStyleSheet(style);
    _ui->loginButton->setStyleSheet(style);
}

void WelcomePage::addSlides()
{
    // Every initialisation (also after a restart of the wizard) starts from an empty show, so the
    // slides are never there twice.
    _ui->slideShow->reset();
    const QColor background = palette().window().color();
    const struct {
        const char *image;
        QString caption;
    } slides[] = {
        {"wizard-corvane.png", tr("Keep your data secure and under your control")},
        {"wizard-files.png", tr("Secure collaboration & file exchange")},
        {"wizard-groupware.png", tr("Easy-to-use web mail, calendaring & contacts")},
        {"wizard-confab.png", tr("Screensharing, online meetings & web conferences")},
    };
    for (const auto &slide : slides)
        _ui->slideShow->addSlide(QPixmap(slidePicturePath(QString::fromLatin1(slide.image))), slide.caption);

    const bool dark = Theme::isDarkColor(background);
    _ui->slideShowNextButton->setIcon(arrowIcon(QStringLiteral("control-next.svg"), dark));
    _ui->slideShowPreviousButton->setIcon(arrowIcon(QStringLiteral("control-prev.svg"), dark));
}

void WelcomePage::setupLoginButton()
{
    connect(_ui->loginButton, &QPushButton::clicked, this, [this] {
        // Must come before next(), which asks nextId() for its target at once.
        _nextPage = PageServer;
        _context->dialog()->next();
    });
}

void WelcomePage::setupHostedServiceButton()
{
    connect(_ui->vandraTolvoButton, &QPushButton::clicked, this, [this] {
        // Read at the time of the click, so a setHostedServiceUrl call made after the page was
        // built still counts.
        const QString url = hostedServiceUrl();
        _context->setServerUrl(url);
        // The context gets the address in any case; the account only if there is one already.
        if (const auto account = _context->account())
            account->setUrl(QUrl(url, QUrl::TolerantMode));
        // Chosen before the login type is announced, so nextId() already names the login page
        // should the wizard move on in response.
        _nextPage = PageLoginFlowV2;
        _context->setAuthType(DetermineAuthTypeJob::LoginFlowV2);
    });
}

} // namespace Kiv
