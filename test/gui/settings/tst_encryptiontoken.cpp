// Setting up end-to-end encryption with a hardware token from the account page: the certificate
// chooser (QML) on a SoftHSM token, the PIN, and the bar's error when the token refuses it.

#include "settings/accountsettings.h"

#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "creds/httpcredentialsgui.h"
#include "encryption/clientsideencryption.h"
#include "encryption/clientsideencryptiontokenselector.h"
#include "encryptionpagefixture.h"
#include "fakee2eeserver.h"
#include "folders/folderman.h"
#include "qmlwarnings.h"
#include "services/accountfactory.h"
#include "settings/messagebar.h"
#include "softhsmtoken.h"
#include "testenv.h"
#include "tray/systray.h"
#include "tray/usermodel.h"

#include <QAction>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QtQml/QQmlExtensionPlugin>

// The import macro refers to the module's plugin class, so a statically linked QML module stays in
// the test binary. Without it the engine could not resolve the import used by the tests below.
Q_IMPORT_QML_PLUGIN(com_corvane_desktopclientPlugin)

using namespace Kiv;
using namespace Kiv::Test;

namespace {

// Finds the window among all top-level windows by its title and visibility. A hidden chooser
// counts as none, so a null result means closed as well as never opened.
QQuickWindow *chooser()
{
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        auto *quick = qobject_cast<QQuickWindow *>(window);
        if (quick && quick->isVisible()
            && quick->title() == QStringLiteral("Choose the certificate of your hardware token"))
            return quick;
    }
    return nullptr;
}

// QVERIFY in this helper returns from the helper alone: with a null item the test is marked
// failed, but the caller goes on. The click goes to the item's centre in scene coordinates, so a
// 100 by 40 item is hit at its own (50, 20).
void click(QQuickWindow *window, QQuickItem *item)
{
    QVERIFY(item);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
}

// Searches depth first through the visual children, because a view's delegates hang in the item
// tree and need not be QObject children of the list. The fingerprint must not be empty: an item
// without that property yields an empty array and would match at once.
QQuickItem *delegateFor(QQuickItem *item, const QByteArray &fingerprint)
{
    if (item->property("fingerprint").toByteArray() == fingerprint)
        return item;
    for (QQuickItem *child : item->childItems()) {
        if (QQuickItem *found = delegateFor(child, fingerprint))
            return found;
    }
    return nullptr;
}

} // namespace

class TestEncryptionToken : public QObject {
    Q_OBJECT

private:
    // Members are destroyed in reverse order, so the token goes before the environment whose
    // directory it was created in, and the folder manager before the account manager it points to.
    TestEnv _env;
    SoftHsmToken _token;
    std::unique_ptr<FakeE2eeServer> _server;
    AccountManager _accountManager;
    std::unique_ptr<FolderMan> _folderMan;
    // Holds a reference to the states that makeDevice() returns as raw pointers. Those pointers
    // can be used until cleanup() empties the list.
    QList<QExplicitlySharedDataPointer<PinnedAccountState>> _states;

    // Builds an account that is already connected, logged in as the fake server's user. The pages
    // under test therefore need no login of their own.
    PinnedAccountState *makeDevice(const QString &id)
    {
        AccountPtr account = AccountFactory::create();
        account->setId(id);
        account->setUrl(_server->url());
        account->setDavUser(_server->user());
        account->setCredentials(new FetchedCredentials<HttpCredentialsGui>(_server->user(), QStringLiteral("secret")));
        // Without this capability the account would not announce end-to-end encryption, which is
        // what the bar's setup actions are about.
        account->setCapabilities({{QStringLiteral("end-to-end-encryption"),
            QVariantMap{{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), QStringLiteral("1.0")}}}});
        QExplicitlySharedDataPointer<PinnedAccountState> state(new PinnedAccountState(account));
        state->set(AccountState::Connected);
        _states.append(state);
        return state.data();
    }

private slots:
    // Runs once for the whole class, so the token and the server are shared: whatever one test
    // leaves on them is still there for the next.
    void initTestCase()
    {
        // create() reports failure through its text, and an empty string means that the token is
        // ready.
        const QString error = _token.create(_env.makeDir(QStringLiteral("softhsm")));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        _server = std::make_unique<FakeE2eeServer>();
        QVERIFY(_server->listen());
        _folderMan = std::make_unique<FolderMan>(&_accountManager);
        UserModel::instance()->setManagers(&_accountManager, _folderMan.get());
        Systray::instance()->setManagers(&_accountManager, _folderMan.get());
        Systray::instance()->setTrayEngine(new QQmlApplicationEngine(this));
    }

    void cleanup()
    {
        // The accounts go, and with their token sessions the token's login.
        _states.clear();
    }

    void init()
    {
        // Any warning of the QML engine (binding loops, type errors, missing types) fails.
        failOnQmlWarnings();
    }

    /// QML reaches the selector's type, but only through objects the program hands it.
    void selectorTypeIsUncreatable()
    {
        QQmlComponent component(Systray::instance()->trayEngine());
        component.setData("import QtQuick\nimport com.corvane.desktopclient\nClientSideEncryptionTokenSelector {}",
            QUrl(QStringLiteral("qrc:/selector.qml")));
        QVERIFY(component.isError());
        QVERIFY2(component.errorString().contains(QLatin1String("Access to the certificate selector")),
            qPrintable(component.errorString()));
    }

    /// Choosing the certificate in the window sets the account up with the token.
    void chooseCertificateAndSetUp()
    {
        PinnedAccountState *state = makeDevice(QStringLiteral("chooser"));
        ClientSideEncryption *e2e = state->account()->e2e();
        int asked = 0;
        // The prompt belongs to the class, not to one account, and has to be in place before setup
        // asks for a PIN. The counter shows later that one PIN entry was enough for the whole
        // setup.
        ClientSideEncryption::setPinPrompt(
            [&asked](QObject *, const QString &label, std::function<void(const QString &)> answer) {
                ++asked;
                QCOMPARE(label, SoftHsmToken::label());
                answer(SoftHsmToken::pin());
            });
        AccountSettings page(state, &_accountManager, _folderMan.get());
        page.show();
        QCOMPARE(actionIds(bar(page)),
            (QStringList{QStringLiteral("setup_encryption"), QStringLiteral("setup_encryption_token")}));

        // The spy exists before the action is triggered, because the search starts inside
        // trigger(): its count is compared below without waiting.
        QSignalSpy searching(e2e, &ClientSideEncryption::startingDiscoveryEncryptionUsbToken);
        trigger(bar(page), QStringLiteral("setup_encryption_token"));
        QQuickWindow *window = chooser();
        QVERIFY(window);
        // A QPointer turns null when its object is destroyed. It can tell a deleted window from a
        // hidden one, which chooser() cannot.
        const QPointer<QQuickWindow> chooserWindow(window);
        QCOMPARE(searching.size(), 1);
        auto *list = window->findChild<QQuickItem *>(QStringLiteral("certificateList"));
        QVERIFY(list);
        QTRY_COMPARE(list->property("count").toInt(), 2);
        auto *use = window->findChild<QQuickItem *>(QStringLiteral("useCertificateButton"));
        QVERIFY(!use->isEnabled());
        // The count comes from the model and may be right before the delegate exists as an item,
        // so the delegate is waited for separately.
        QTRY_VERIFY(delegateFor(list, _token.fingerprint));
        click(window, delegateFor(list, _token.fingerprint));
        QVERIFY(use->isEnabled());
        // A picture is saved only if the variable names a directory; an ordinary run skips this
        // step.
        if (!qEnvironmentVariableIsEmpty("VANDRA_TEST_SCREENSHOTS"))
            window->grabWindow().save(
                qEnvironmentVariable("VANDRA_TEST_SCREENSHOTS") + QStringLiteral("/token-chooser.png"));

        // The spy has to be there before the click, or a quick finish could be missed.
        QSignalSpy finished(e2e, &ClientSideEncryption::initializationFinished);
        click(window, use);
        // The chosen fingerprint is stored during the click itself, while the key setup goes on in
        // the event loop and may take up to a minute.
        QCOMPARE(state->account()->encryptionCertificateFingerprint(), _token.fingerprint);
        QVERIFY(finished.wait(60000));
        QVERIFY(e2e->isInitialized());
        QVERIFY(e2e->usesToken());
        QCOMPARE(asked, 1);
        QTRY_VERIFY(!chooser());
        // Done with, the window is deleted, not only hidden.
        QTRY_VERIFY(!chooserWindow);
        QCOMPARE(bar(page)->messageType(), MessageBar::Positive);
        // No mnemonic with a token.
        QCOMPARE(actionIds(bar(page)), QStringList{QStringLiteral("forget_encryption")});
    }

    /// A PIN the token refuses is shown on the bar; nothing is set up.
    void refusedPinShowsOnTheBar()
    {
        PinnedAccountState *state = makeDevice(QStringLiteral("refused"));
        // With the certificate already stored, the plain setup action can be used below and no
        // chooser is needed.
        state->account()->setEncryptionCertificateFingerprint(_token.fingerprint);
        ClientSideEncryption::setPinPrompt([](QObject *, const QString &, std::function<void(const QString &)> answer) {
            answer(QStringLiteral("000000"));
        });
        ClientSideEncryption *e2e = state->account()->e2e();
        // Showing the page leads to a first initialization of its own. It is waited for here, so
        // that the second spy sees the result of the triggered setup and not this one.
        QSignalSpy firstLook(e2e, &ClientSideEncryption::initializationFinished);
        AccountSettings page(state, &_accountManager, _folderMan.get());
        page.show();
        QVERIFY(firstLook.wait(60000));
        QSignalSpy finished(e2e, &ClientSideEncryption::initializationFinished);
        trigger(bar(page), QStringLiteral("setup_encryption"));
        QVERIFY(finished.wait(60000));
        // The state is compared as well as the text, so another error that happens to reach the
        // bar does not pass for a refused PIN.
        QCOMPARE(e2e->state(), ClientSideEncryption::State::WrongPin);
        QCOMPARE(bar(page)->messageType(), MessageBar::Error);
        QCOMPARE(bar(page)->text(), QStringLiteral("The PIN of the hardware token is wrong."));
        QVERIFY(bar(page)->isVisible());
    }
};

QTEST_MAIN(TestEncryptionToken)
#include "tst_encryptiontoken.moc"
