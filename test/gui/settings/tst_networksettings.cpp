/*
 * Checks an account's network settings page in both directions: what the form shows for given
 * proxy and bandwidth values, and what clicks and edits write to the account and the
 * configuration. Widgets are reached by object name through child() and radio(), and stored values
 * through saved(), which needs the account's id for its key. Tests therefore set the id and the
 * starting values before they construct the page. Accounts go through registerAccount() where a
 * test counts connection checks or needs several accounts known to the manager; the others work
 * without an account state.
 */
#include "settings/networksettings.h"

#include "accessibletree.h"
#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "config/configfile.h"
#include "pinnedaccountstate.h"
#include "testaccount.h"
#include "testenv.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QRadioButton>
#include <QSettings>
#include <QSpinBox>
#include <QTest>

using namespace Kiv;
using namespace Kiv::Test;

using Setting = Account::AccountNetworkTransferLimitSetting;

namespace {

// Never returns null: a wrong name or type ends the whole run through qFatal(), which prints the
// name. Callers can therefore use the result directly, and ask for plain QWidget where the exact
// type does not matter.
template <typename T>
T *child(QWidget *page, const char *name)
{
    auto *widget = page->findChild<T *>(QString::fromLatin1(name));
    if (!widget)
        qFatal("no widget %s", name);
    return widget;
}

QRadioButton *radio(QWidget *page, const char *name)
{
    return child<QRadioButton>(page, name);
}

// What saveAccount wrote for the account, read straight from the configuration file.
QVariant saved(const AccountPtr &account, const char *key)
{
    // Account id "0" and key "networkProxyType" give "Accounts/0/networkProxyType". A key that was
    // never written yields an invalid QVariant, which the tests use to show that loading a page
    // stores nothing.
    QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
    return settings.value(QStringLiteral("Accounts/%1/%2").arg(account->id(), QString::fromLatin1(key)));
}

} // namespace

class TestNetworkSettings : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestEnv> _env;
    AccountManager _accountManager;

    // Gives the manager a state for the account and returns it so that a test can count its
    // connection checks. The counter is reset last, so checks caused by registering are left out.
    PinnedAccountState *registerAccount(const AccountPtr &account)
    {
        auto *state = new PinnedAccountState(account);
        _accountManager.registerAccountState(state);
        state->resetChecks();
        return state;
    }

private slots:
    void init()
    {
        _env = std::make_unique<TestEnv>();
        QVERIFY(_env->isValid());
        // The page saves into the configuration file, so its directory has to exist.
        QVERIFY(QDir().mkpath(ConfigFile().configPath()));
    }

    void cleanup()
    {
        // The manager is a member shared by the test functions, so the states registered by one
        // test are shut down before the next, and before their environment disappears.
        _accountManager.shutdown();
        _env.reset();
    }

    void loadsProxy_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("port");
        // Object name of the radio button expected to be on. In the combo box, index 0 is HTTP and
        // index 1 is SOCKS5.
        QTest::addColumn<QString>("checked");
        QTest::addColumn<int>("comboIndex");
        QTest::addColumn<int>("shownPort");
        QTest::newRow("system proxy") << int(QNetworkProxy::DefaultProxy) << 3128 << "systemProxyRadioButton" << 0
                                      << 3128;
        QTest::newRow("socks5") << int(QNetworkProxy::Socks5Proxy) << 1080 << "manualProxyRadioButton" << 1 << 1080;
        QTest::newRow("http") << int(QNetworkProxy::HttpProxy) << 3128 << "manualProxyRadioButton" << 0 << 3128;
        // Port 0 counts as not set, and the form offers 8080 in its place.
        QTest::newRow("no proxy, port 0 shows 8080")
            << int(QNetworkProxy::NoProxy) << 0 << "noProxyRadioButton" << 0 << 8080;
        // The form has no entry for the caching types. The radio button stays on "no proxy", while
        // the host, port and login are still filled in.
        QTest::newRow("caching proxy type keeps the form's choice")
            << int(QNetworkProxy::HttpCachingProxy) << 3128 << "noProxyRadioButton" << 0 << 3128;
        QTest::newRow("ftp caching proxy type")
            << int(QNetworkProxy::FtpCachingProxy) << 21 << "noProxyRadioButton" << 0 << 21;
    }

    void loadsProxy()
    {
        QFETCH(int, type);
        QFETCH(int, port);
        QFETCH(QString, checked);
        QFETCH(int, comboIndex);
        QFETCH(int, shownPort);
        AccountPtr account = makeAccount(QUrl(QStringLiteral("https://cloud.example.org")), QStringLiteral("u"));
        account->setId(QStringLiteral("0"));
        // Host and login are the same for each row, so the checks below can expect them even where
        // no proxy is used.
        account->setProxySettings(static_cast<QNetworkProxy::ProxyType>(type), QStringLiteral("proxy.example.org"),
            port, true, QStringLiteral("pu"), QStringLiteral("pp"));
        NetworkSettings page(account, &_accountManager, nullptr);
        // The temporary byte array lives until the end of the full expression, long enough for the
        // lookup by name.
        QVERIFY(radio(&page, checked.toLatin1().constData())->isChecked());
        QCOMPARE(child<QComboBox>(&page, "typeComboBox")->currentIndex(), comboIndex);
        QCOMPARE(child<QSpinBox>(&page, "portSpinBox")->value(), shownPort);
        QCOMPARE(child<QLineEdit>(&page, "hostLineEdit")->text(), QStringLiteral("proxy.example.org"));
        QVERIFY(child<QCheckBox>(&page, "authRequiredcheckBox")->isChecked());
        QVERIFY(child<QWidget>(&page, "authWidgets")->isEnabled());
        QCOMPARE(child<QLineEdit>(&page, "userLineEdit")->text(), QStringLiteral("pu"));
        QCOMPARE(child<QLineEdit>(&page, "passwordLineEdit")->text(), QStringLiteral("pp"));
        QCOMPARE(child<QLineEdit>(&page, "passwordLineEdit")->echoMode(), QLineEdit::Password);
        // The page is not shown in this test, so isVisible() would be false for each child.
        // isHidden() tells whether the group itself was hidden.
        QCOMPARE(child<QWidget>(&page, "manualSettings")->isHidden(),
            checked != QLatin1String("manualProxyRadioButton"));
        // Loading stores nothing.
        QVERIFY(!saved(account, "networkProxyType").isValid());
    }

    void savesProxy_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<int>("comboIndex");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("expectedType");
        QTest::newRow("no proxy") << "noProxyRadioButton" << 0 << "proxy.example.org" << int(QNetworkProxy::NoProxy);
        QTest::newRow("system proxy") << "systemProxyRadioButton" << 0 << "proxy.example.org"
                                      << int(QNetworkProxy::DefaultProxy);
        QTest::newRow("manual http") << "manualProxyRadioButton" << 0 << "proxy.example.org"
                                     << int(QNetworkProxy::HttpProxy);
        QTest::newRow("manual socks5") << "manualProxyRadioButton" << 1 << "proxy.example.org"
                                       << int(QNetworkProxy::Socks5Proxy);
        // A manual proxy without a host cannot be used and is saved as no proxy, whatever the
        // combo box says.
        QTest::newRow("manual without host") << "manualProxyRadioButton" << 1 << "" << int(QNetworkProxy::NoProxy);
    }

    void savesProxy()
    {
        QFETCH(QString, button);
        QFETCH(int, comboIndex);
        QFETCH(QString, host);
        QFETCH(int, expectedType);
        AccountPtr account = makeAccount(QUrl(QStringLiteral("https://cloud.example.org")), QStringLiteral("u"));
        account->setId(QStringLiteral("0"));
        // Starts from a type that no row expects, so an account left untouched by the click cannot
        // pass.
        account->setProxySettings(QNetworkProxy::HttpCachingProxy, QString(), 0, false, QString(), QString());
        PinnedAccountState *state = registerAccount(account);
        NetworkSettings page(account, &_accountManager, nullptr);
        // The fields are filled before the radio button is clicked, so the values checked below
        // are complete when that click saves the form.
        child<QComboBox>(&page, "typeComboBox")->setCurrentIndex(comboIndex);
        child<QLineEdit>(&page, "hostLineEdit")->setText(host);
        child<QSpinBox>(&page, "portSpinBox")->setValue(3128);
        child<QCheckBox>(&page, "authRequiredcheckBox")->setChecked(true);
        child<QLineEdit>(&page, "userLineEdit")->setText(QStringLiteral("pu"));
        child<QLineEdit>(&page, "passwordLineEdit")->setText(QStringLiteral("secret-pw"));
        // Drops checks caused by filling in the fields, so that the count below belongs to the
        // click.
        state->resetChecks();
        radio(&page, button.toLatin1().constData())->click();

        QCOMPARE(int(account->proxyType()), expectedType);
        // The host is kept as typed, empty included, even where the resulting type is no proxy.
        QCOMPARE(account->proxyHostName(), host);
        QCOMPARE(account->proxyPort(), 3128);
        QVERIFY(account->proxyNeedsAuth());
        QCOMPARE(account->proxyUser(), QStringLiteral("pu"));
        QCOMPARE(account->proxyPassword(), QStringLiteral("secret-pw"));
        // Asks for at least one new connection check, without fixing how many a save may start.
        QVERIFY(state->checks() >= 1);

        QCOMPARE(saved(account, "networkProxyType").toInt(), expectedType);
        QCOMPARE(saved(account, "networkProxyHostName").toString(), host);
        QCOMPARE(saved(account, "networkProxyPort").toInt(), 3128);
        QCOMPARE(saved(account, "networkProxyUser").toString(), QStringLiteral("pu"));
        // Read as raw bytes and not by key, so the password would be found in plain text under
        // whatever name it was stored.
        QFile config(ConfigFile().configFile());
        QVERIFY(config.open(QIODevice::ReadOnly));
        QVERIFY(!config.readAll().contains("secret-pw"));

        const bool hostEmpty = host.isEmpty();
        // The host field carries a style sheet as its warning mark exactly when the host is empty.
        // That depends on the host alone, not on the radio button.
        QCOMPARE(child<QLineEdit>(&page, "hostLineEdit")->styleSheet().isEmpty(), !hostEmpty);
    }

    void accountWithoutStateIsStillSaved()
    {
        AccountPtr account = makeAccount(QUrl(QStringLiteral("https://cloud.example.org")), QStringLiteral("u"));
        account->setId(QStringLiteral("7"));
        // The account was never registered, so the manager has no state for it; saving must not
        // depend on finding one.
        NetworkSettings page(account, &_accountManager, nullptr);
        radio(&page, "systemProxyRadioButton")->click();
        QCOMPARE(account->proxyType(), QNetworkProxy::DefaultProxy);
        QCOMPARE(saved(account, "networkProxyType").toInt(), int(QNetworkProxy::DefaultProxy));
    }

    void showingResetsManualProxyWithoutHost()
    {
        AccountPtr account = makeAccount(QUrl(QStringLiteral("https://cloud.example.org")), QStringLiteral("u"));
        account->setId(QStringLiteral("0"));
        // A manual type with an empty host, which savesProxy() shows the form itself does not
        // store.
        account->setProxySettings(QNetworkProxy::HttpProxy, QString(), 8080, false, QString(), QString());
        NetworkSettings page(account, &_accountManager, nullptr);
        QVERIFY(radio(&page, "manualProxyRadioButton")->isChecked());
        // Construction alone keeps the manual choice and marks the empty host.
        QVERIFY(!child<QLineEdit>(&page, "hostLineEdit")->styleSheet().isEmpty());
        // Showing the page is what switches to no proxy, and the change reaches both the account
        // and the configuration.
        page.show();
        QVERIFY(radio(&page, "noProxyRadioButton")->isChecked());
        QCOMPARE(account->proxyType(), QNetworkProxy::NoProxy);
        QCOMPARE(saved(account, "networkProxyType").toInt(), int(QNetworkProxy::NoProxy));
    }

    void localhostNote_data()
    {
        QTest::addColumn<QString>("otherAccountUrl");
        QTest::addColumn<bool>("manual");
        QTest::addColumn<bool>("shown");
        // The note needs two things at once: a manual proxy on the page's account and an account
        // whose server is on this machine.
        QTest::newRow("other account on localhost") << "http://localhost:8080" << true << true;
        QTest::newRow("other account on 127.0.0.2") << "http://127.0.0.2" << true << true;
        QTest::newRow("other account on ::1") << "http://[::1]:8080" << true << true;
        QTest::newRow("localhost but no manual proxy") << "http://localhost" << false << false;
        QTest::newRow("all remote") << "https://other.example.org" << true << false;
        // QUrl lower-cases the host to "localhost.example", which begins like localhost but is
        // another name and counts as remote.
        QTest::newRow("upper case is not localhost") << "http://LOCALHOST.example" << true << false;
    }

    void localhostNote()
    {
        QFETCH(QString, otherAccountUrl);
        QFETCH(bool, manual);
        QFETCH(bool, shown);
        AccountPtr account = makeAccount(QUrl(QStringLiteral("https://cloud.example.org")), QStringLiteral("u"));
        account->setId(QStringLiteral("0"));
        // The proxy belongs to the page's own account and the local address to the other one, so
        // the page has to look through the manager's accounts to decide.
        account->setProxySettings(manual ? QNetworkProxy::HttpProxy : QNetworkProxy::NoProxy,
            QStringLiteral("proxy.example.org"), 3128, false, QString(), QString());
        registerAccount(account);
        AccountPtr other = makeAccount(QUrl(otherAccountUrl), QStringLiteral("u"));
        other->setId(QStringLiteral("1"));
        registerAccount(other);
        NetworkSettings page(account, &_accountManager, nullptr);
        // isVisible() is true only for children of a shown window, so the page has to be shown
        // first.
        page.show();
        QCOMPARE(child<QLabel>(&page, "labelLocalhost")->isVisible(), shown);
    }

    void loadsBandwidth_data()
    {
        // Raw numbers instead of enumerators, so that a row can also bring a value outside the
        // known ones: 1 is manual, 0 no limit, -1 automatic and -2 the legacy global setting.
        QTest::addColumn<int>("setting");
        QTest::addColumn<QString>("downloadButton");
        QTest::addColumn<QString>("uploadButton");
        QTest::addColumn<bool>("spinBoxesShown");
        QTest::newRow("manual") << 1 << "downloadLimitRadioButton"
                                << "uploadLimitRadioButton" << true;
        // A value above 1 is treated as manual, so the spin boxes show.
        QTest::newRow("above one is manual") << 5 << "downloadLimitRadioButton"
                                             << "uploadLimitRadioButton" << true;
        QTest::newRow("no limit") << 0 << "noDownloadLimitRadioButton"
                                  << "noUploadLimitRadioButton" << false;
        QTest::newRow("automatic") << -1 << "autoDownloadLimitRadioButton"
                                   << "autoUploadLimitRadioButton" << false;
        // The form has no button for the legacy value and displays it as automatic.
        QTest::newRow("legacy global") << -2 << "autoDownloadLimitRadioButton"
                                       << "autoUploadLimitRadioButton" << false;
    }

    void loadsBandwidth()
    {
        QFETCH(int, setting);
        QFETCH(QString, downloadButton);
        QFETCH(QString, uploadButton);
        QFETCH(bool, spinBoxesShown);
        AccountPtr account = makeAccount(QUrl(QStringLiteral("https://cloud.example.org")), QStringLiteral("u"));
        account->setId(QStringLiteral("0"));
        account->setDownloadLimitSetting(static_cast<Setting>(setting));
        account->setUploadLimitSetting(static_cast<Setting>(setting));
        account->setDownloadLimit(250);
        account->setUploadLimit(40);
        NetworkSettings page(account, &_accountManager, nullptr);
        page.show();
        QVERIFY(radio(&page, downloadButton.toLatin1().constData())->isChecked());
        QVERIFY(radio(&page, uploadButton.toLatin1().constData())->isChecked());
        // The limits are loaded for each setting, also where the spin boxes stay hidden.
        QCOMPARE(child<QSpinBox>(&page, "downloadSpinBox")->value(), 250);
        QCOMPARE(child<QSpinBox>(&page, "uploadSpinBox")->value(), 40);
        // The loop passes the widget's name as the failure message, as the line alone would not
        // tell which of the four was wrong.
        for (const char *name : {"downloadSpinBox", "downloadSpinBoxLabel", "uploadSpinBox", "uploadSpinBoxLabel"})
            QVERIFY2(child<QWidget>(&page, name)->isVisible() == spinBoxesShown, name);
        // Neither building nor showing the page may write the settings.
        QVERIFY(!saved(account, "networkDownloadLimitSetting").isValid());
    }

    void savesBandwidth_data()
    {
        QTest::addColumn<QString>("downloadButton");
        QTest::addColumn<QString>("uploadButton");
        QTest::addColumn<int>("downloadSetting");
        QTest::addColumn<int>("uploadSetting");
        QTest::newRow("both manual") << "downloadLimitRadioButton"
                                     << "uploadLimitRadioButton" << 1 << 1;
        QTest::newRow("no limits") << "noDownloadLimitRadioButton"
                                   << "noUploadLimitRadioButton" << 0 << 0;
        // Together with the legacy starting value this shows a conversion: the page opens with
        // automatic already on, and clicking it turns -2 into -1.
        QTest::newRow("automatic writes -1") << "autoDownloadLimitRadioButton"
                                             << "autoUploadLimitRadioButton" << -1 << -1;
        // The two directions are chosen and saved independently of each other.
        QTest::newRow("mixed") << "downloadLimitRadioButton"
                               << "autoUploadLimitRadioButton" << 1 << -1;
    }

    void savesBandwidth()
    {
        QFETCH(QString, downloadButton);
        QFETCH(QString, uploadButton);
        QFETCH(int, downloadSetting);
        QFETCH(int, uploadSetting);
        AccountPtr account = makeAccount(QUrl(QStringLiteral("https://cloud.example.org")), QStringLiteral("u"));
        account->setId(QStringLiteral("0"));
        // No row expects the legacy value, so each expected number must come from a click.
        account->setDownloadLimitSetting(Setting::LegacyGlobalLimit);
        account->setUploadLimitSetting(Setting::LegacyGlobalLimit);
        account->setDownloadLimit(250);
        account->setUploadLimit(40);
        NetworkSettings page(account, &_accountManager, nullptr);
        radio(&page, downloadButton.toLatin1().constData())->click();
        radio(&page, uploadButton.toLatin1().constData())->click();
        QCOMPARE(int(account->downloadLimitSetting()), downloadSetting);
        QCOMPARE(int(account->uploadLimitSetting()), uploadSetting);
        // Limits are stored whatever the setting, in KBytes/s as typed.
        QCOMPARE(account->downloadLimit(), 250u);
        QCOMPARE(account->uploadLimit(), 40u);
        QCOMPARE(saved(account, "networkDownloadLimitSetting").toInt(), downloadSetting);
        QCOMPARE(saved(account, "networkUploadLimitSetting").toInt(), uploadSetting);
        QCOMPARE(saved(account, "networkDownloadLimit").toUInt(), 250u);
        QCOMPARE(saved(account, "networkUploadLimit").toUInt(), 40u);
    }

    void spinBoxesSaveEachChange()
    {
        AccountPtr account = makeAccount(QUrl(QStringLiteral("https://cloud.example.org")), QStringLiteral("u"));
        account->setId(QStringLiteral("0"));
        account->setDownloadLimitSetting(Setting::ManualLimit);
        account->setUploadLimitSetting(Setting::ManualLimit);
        account->setDownloadLimit(100);
        account->setUploadLimit(100);
        NetworkSettings page(account, &_accountManager, nullptr);
        auto *download = child<QSpinBox>(&page, "downloadSpinBox");
        auto *upload = child<QSpinBox>(&page, "uploadSpinBox");
        // Changing the value is enough to save it; no button is clicked in this test. Zero is
        // accepted for downloads, unlike for uploads below.
        download->setValue(0);
        QCOMPARE(account->downloadLimit(), 0u);
        QCOMPARE(saved(account, "networkDownloadLimit").toUInt(), 0u);
        upload->setValue(0); // clamped to the box's minimum of 1
        QCOMPARE(upload->value(), 1);
        // The account gets the clamped value, not the 0 that was asked for.
        QCOMPARE(account->uploadLimit(), 1u);
        upload->setValue(777);
        QCOMPARE(saved(account, "networkUploadLimit").toUInt(), 777u);
        // Editing the amount leaves the setting at manual.
        QCOMPARE(int(account->uploadLimitSetting()), 1);
    }

    // The page with a manual proxy and limits as a screen reader walks it: every field named by what it asks for.
    void pageTreeIsNamed()
    {
        AccountPtr account = makeAccount(QUrl(QStringLiteral("https://cloud.example.org")), QStringLiteral("u"));
        account->setId(QStringLiteral("0"));
        // A manual type makes the proxy group visible, and the required login enables the user and
        // password fields, so the walk meets them too.
        account->setProxySettings(QNetworkProxy::HttpProxy, QStringLiteral("proxy.example.org"), 3128, true,
            QStringLiteral("pu"), QStringLiteral("pp"));
        // The limits' spin boxes show too.
        account->setDownloadLimitSetting(Setting::ManualLimit);
        account->setUploadLimitSetting(Setting::ManualLimit);
        NetworkSettings page(account, &_accountManager, nullptr);
        page.show();
        // Waits until the window is really on screen before its accessible tree is searched.
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        for (const auto &[role, name] : {std::pair{QAccessible::EditableText, QStringLiteral("Proxy host")},
                 std::pair{QAccessible::SpinBox, QStringLiteral("Proxy port")},
                 std::pair{QAccessible::EditableText, QStringLiteral("Proxy username")},
                 std::pair{QAccessible::EditableText, QStringLiteral("Proxy password")}})
            QVERIFY2(findAccessible(&page, role, name), qPrintable(describeAccessible(&page)));
        // The list reads its entry as its name, and what it chooses as its description.
        QAccessibleInterface *type = findAccessible(&page, QAccessible::ComboBox, QStringLiteral("HTTP(S) proxy"));
        // Checked before use, since the description is read through this pointer.
        QVERIFY2(type, qPrintable(describeAccessible(&page)));
        QCOMPARE(type->text(QAccessible::Description), QStringLiteral("Proxy type"));
        KIV_VERIFY_ACCESSIBLE(&page);
    }

    void sizeHintIsWide()
    {
        AccountPtr account = makeAccount(QUrl(QStringLiteral("https://cloud.example.org")), QStringLiteral("u"));
        account->setId(QStringLiteral("0"));
        NetworkSettings page(account, &_accountManager, nullptr);
        // Asks for the hint without showing the page, so the width does not depend on the screen
        // or the window manager.
        QCOMPARE(page.sizeHint().width(), 800);
    }
};

QTEST_MAIN(TestNetworkSettings)
#include "tst_networksettings.moc"
