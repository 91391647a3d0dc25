/*
 * Opens the general settings page on a fresh environment and checks that its controls load and
 * store the configuration, that dependent boxes are enabled and disabled together, and that the
 * ignore list and debug archive dialogs work. A typical test seeds values through ConfigFile,
 * builds a page, operates widgets found by object name and reads the result back, sometimes raw
 * through storedValue(). Seeding comes before the page, which loads its values while being
 * constructed. Where a second page is opened, it shows that the state came back through the file
 * and not from the first widgets. init() renews the environment for each run, while
 * _accountManager is shared and shut down in cleanup().
 */
#include "settings/generalsettings.h"

#include "accessibletree.h"
#include "account/account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "modalanswer.h"
#include "pinnedaccountstate.h"
#include "services/accountfactory.h"
#include "settings/ignorelisteditor.h"
#include "testenv.h"
#include "utility.h"

#include <QCheckBox>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace Kiv;
using namespace Kiv::Test;

namespace {

// Searches the page's whole widget tree by object name and yields null when nothing matches, so
// renaming a widget in the form breaks the tests here.
QCheckBox *box(QWidget *page, const QString &name)
{
    return page->findChild<QCheckBox *>(name);
}

// Same lookup for spin boxes, with null for an unknown name; the name is taken as Latin-1.
QSpinBox *spin(QWidget *page, const char *name)
{
    return page->findChild<QSpinBox *>(QString::fromLatin1(name));
}

// The raw value under `key` in the configuration file, whatever group ConfigFile keeps it in.
QVariant storedValue(const QString &key)
{
    // Opened anew on each call, so the path is that of the current test's environment.
    QSettings settings(ConfigFile().configFile(), QSettings::IniFormat);
    const QStringList keys = settings.allKeys();
    for (const QString &candidate : keys) {
        // Accepts the bare key or the key as last part of a path. For "x" that means "x" and
        // "group/x", but not "group/max", because the slash is part of the comparison. If several
        // groups hold the key, the first one listed wins.
        if (candidate == key || candidate.endsWith(QLatin1Char('/') + key))
            return settings.value(candidate);
    }
    // An invalid value marks a missing key. Note that toBool() turns it into false, the same as a
    // stored false, so callers that need to tell the two apart test isValid().
    return {};
}

// Where the user's autostart entry is expected: autostart/, then the application name with
// .desktop, under the generic configuration directory. Worked out at each call, so call it after
// init() has set up the environment.
QString autostartEntry()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart/")
        + Theme::instance()->appName() + QStringLiteral(".desktop");
}

} // namespace

// Each test builds its own page on the stack, so nothing of the user interface is carried from one
// test to the next; what persists within a test is the configuration file.
class TestGeneralSettings : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestEnv> _env;
    // Handed to each page and shared by the tests, therefore shut down after each one: an account
    // left over from a test could alter what the next page shows.
    AccountManager _accountManager;
    // Qt's own settings (the file dialog's) keep the path of the first user scope they saw; give them one that
    // outlives every test's home so that nothing is written back into a removed one.
    QTemporaryDir _qtSettings;

private slots:
    // Runs once, ahead of the first init(). QSettings::setPath() has no effect on QSettings
    // objects that already exist, so it must come before anything creates one.
    void initTestCase()
    {
        QVERIFY(_qtSettings.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, _qtSettings.path());
    }

    void init()
    {
        _env = std::make_unique<TestEnv>();
        QVERIFY(_env->isValid());
        // The path is asked for after the environment has been set up, so it belongs to this run.
        // mkpath() also succeeds if the directory is already there.
        QVERIFY(QDir().mkpath(ConfigFile().configPath()));
    }

    // The account manager is shut down while the environment's directories still exist; then they
    // are dropped.
    void cleanup()
    {
        _accountManager.shutdown();
        _env.reset();
    }

    // Pairs each box with the key it writes. The boxes here have to be enabled on a fresh
    // configuration, as the test clicks them straight away. Those that depend on the big folder
    // switch have a test of their own.
    void checkBoxWritesItsKey_data()
    {
        QTest::addColumn<QString>("objectName");
        QTest::addColumn<QString>("key");
        QTest::newRow("monochrome icons") << "monoIconsCheckBox" << ConfigFile::monoIconsC;
        QTest::newRow("server notifications")
            << "serverNotificationsCheckBox" << ConfigFile::optionalServerNotificationsC;
        QTest::newRow("chat notifications") << "chatNotificationsCheckBox" << ConfigFile::showChatNotificationsC;
        QTest::newRow("call notifications") << "callNotificationsCheckBox" << ConfigFile::showCallNotificationsC;
        QTest::newRow("quota warnings") << "quotaWarningNotificationsCheckBox"
                                        << ConfigFile::showQuotaWarningNotificationsC;
        QTest::newRow("big new folders") << "newFolderLimitCheckBox" << ConfigFile::useNewBigFolderSizeLimitC;
        QTest::newRow("external storage") << "newExternalStorage" << ConfigFile::confirmExternalStorageC;
        QTest::newRow("move to trash") << "moveFilesToTrashCheckBox" << ConfigFile::moveToTrashC;
    }

    // Toggles a box, reopens the page, and toggles it back. The starting state is read rather than
    // assumed, so the table need not know the defaults.
    void checkBoxWritesItsKey()
    {
        QFETCH(QString, objectName);
        QFETCH(QString, key);
        bool before = false;
        {
            // The inner scope destroys this page before the next is built, so the second one can
            // get the value from nowhere but the configuration.
            GeneralSettings page(&_accountManager, nullptr);
            QCheckBox *checkBox = box(&page, objectName);
            QVERIFY(checkBox);
            QVERIFY(checkBox->isEnabled());
            before = checkBox->isChecked();
            checkBox->click();
            // Checked while the page is still open: the click itself has to store the value, not
            // the closing of the page.
            QCOMPARE(storedValue(key).toBool(), !before);
        }
        GeneralSettings again(&_accountManager, nullptr);
        QCOMPARE(box(&again, objectName)->isChecked(), !before);
        box(&again, objectName)->click();
        // Going both ways matters because a missing key also reads as false. One of the two clicks
        // has to store true, which a missing key cannot imitate.
        QCOMPARE(storedValue(key).toBool(), before);
    }

    // The Explorer option is Windows-only: not offered here, and nothing writes its key.
    void navigationPaneIsNotOffered()
    {
        GeneralSettings page(&_accountManager, nullptr);
        QCheckBox *checkBox = box(&page, QStringLiteral("showInExplorerNavigationPaneCheckBox"));
        QVERIFY(checkBox);
        // isHidden() tells whether the widget was hidden explicitly. The page has not been shown,
        // so isVisible() would be false for its other boxes as well.
        QVERIFY(checkBox->isHidden());
        // click() works on a hidden button as long as it is enabled, so even a toggle must leave
        // the key unwritten.
        checkBox->click();
        QVERIFY(!storedValue(ConfigFile::showInExplorerNavigationPaneC).isValid());
    }

    // The spin boxes read as their label's text, not as the title of the box around them.
    void spinBoxesNamedByTheirLabels_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("new folder size limit")
            << QStringLiteral("Ask for confirmation before synchronizing new folders larger than");
        QTest::newRow("poll interval") << QStringLiteral("Server poll interval");
    }

    // Looks the box up as a screen reader would, by role and accessible name. If it is not found,
    // the failure message describes the page's accessible tree.
    void spinBoxesNamedByTheirLabels()
    {
        QFETCH(QString, name);
        GeneralSettings page(&_accountManager, nullptr);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QVERIFY2(findAccessible(&page, QAccessible::SpinBox, name), qPrintable(describeAccessible(&page)));
    }

    // The number is stored as soon as it changes and comes back on the next page. setValue()
    // clamps to the box's range, so 1234 has to lie within it.
    void newFolderLimitSizeIsStored()
    {
        {
            GeneralSettings page(&_accountManager, nullptr);
            spin(&page, "newFolderLimitSpinBox")->setValue(1234);
        }
        // The second half of the pair is the size, the figure the spin box shows.
        QCOMPARE(ConfigFile().newBigFolderSizeLimit().second, qint64(1234));
        GeneralSettings again(&_accountManager, nullptr);
        QCOMPARE(spin(&again, "newFolderLimitSpinBox")->value(), 1234);
    }

    // Follows a chain of three boxes: the big folder switch enables the existing folder box, which
    // in turn enables the stop box. Switching the first off makes the file say false for both
    // others while their check marks stay; switching it on again writes the check marks back, so
    // the user's choices are not lost.
    void existingFolderSwitchesFollowTheBigFolderSwitch()
    {
        // Starts with the switch on, so that the first click below turns it off.
        ConfigFile().setNewBigFolderSizeLimit(true, 500);
        GeneralSettings page(&_accountManager, nullptr);
        QCheckBox *big = box(&page, QStringLiteral("newFolderLimitCheckBox"));
        QCheckBox *existing = box(&page, QStringLiteral("existingFolderLimitCheckBox"));
        QCheckBox *stop = box(&page, QStringLiteral("stopExistingFolderNowBigSyncCheckBox"));
        QVERIFY(existing->isEnabled());
        // setChecked() emits toggled() but not clicked(). The file is expected to follow, so the
        // page has to react to the change of state and not just to a mouse click.
        existing->setChecked(true);
        QVERIFY(stop->isEnabled());
        stop->setChecked(true);
        QVERIFY(ConfigFile().notifyExistingFoldersOverLimit());
        QVERIFY(ConfigFile().stopSyncingExistingFoldersOverLimit());

        big->click();
        QVERIFY(!existing->isEnabled());
        QVERIFY(!stop->isEnabled());
        QVERIFY(existing->isChecked()); // the boxes keep what they showed, the file says false
        QVERIFY(!ConfigFile().notifyExistingFoldersOverLimit());
        QVERIFY(!ConfigFile().stopSyncingExistingFoldersOverLimit());
        QVERIFY(!spin(&page, "newFolderLimitSpinBox")->isEnabled());

        big->click();
        QVERIFY(existing->isEnabled());
        QVERIFY(stop->isEnabled());
        QVERIFY(ConfigFile().notifyExistingFoldersOverLimit());
        QVERIFY(ConfigFile().stopSyncingExistingFoldersOverLimit());
    }

    // The counterpart for loading: the file says true for both dependent settings, but the switch
    // above them is off. The page shows both unchecked, and must not store that display. Otherwise
    // merely opening the settings would erase the two choices.
    void loadingUncheckedBigFolderDisablesTheChain()
    {
        ConfigFile cfg;
        cfg.setNewBigFolderSizeLimit(false, 42);
        cfg.setNotifyExistingFoldersOverLimit(true);
        cfg.setStopSyncingExistingFoldersOverLimit(true);
        GeneralSettings page(&_accountManager, nullptr);
        QVERIFY(!box(&page, QStringLiteral("existingFolderLimitCheckBox"))->isEnabled());
        QVERIFY(!box(&page, QStringLiteral("existingFolderLimitCheckBox"))->isChecked());
        QVERIFY(!box(&page, QStringLiteral("stopExistingFolderNowBigSyncCheckBox"))->isChecked());
        QCOMPARE(spin(&page, "newFolderLimitSpinBox")->value(), 42);
        // Loading does not write back.
        QVERIFY(ConfigFile().notifyExistingFoldersOverLimit());
        QVERIFY(ConfigFile().stopSyncingExistingFoldersOverLimit());
    }

    // Unlike the big folder switch, this one disables its dependents without touching their stored
    // values.
    void serverNotificationsGreyOutTheOthers()
    {
        ConfigFile cfg;
        cfg.setOptionalServerNotifications(true);
        cfg.setShowChatNotifications(true);
        // One of the three differs from the others, so code that reset them all to the same value
        // would be caught whichever value it used.
        cfg.setShowCallNotifications(false);
        cfg.setShowQuotaWarningNotifications(true);
        GeneralSettings page(&_accountManager, nullptr);
        const QStringList dependents = {QStringLiteral("chatNotificationsCheckBox"),
            QStringLiteral("callNotificationsCheckBox"), QStringLiteral("quotaWarningNotificationsCheckBox")};
        box(&page, QStringLiteral("serverNotificationsCheckBox"))->click();
        QVERIFY(!ConfigFile().optionalServerNotifications());
        for (const QString &name : dependents)
            QVERIFY2(!box(&page, name)->isEnabled(), qPrintable(name));
        QVERIFY(ConfigFile().showChatNotifications());
        QVERIFY(!ConfigFile().showCallNotifications());
        QVERIFY(ConfigFile().showQuotaWarningNotifications());

        // The second page has to derive the greyed-out state from the file alone, and still show
        // the individual choices.
        GeneralSettings again(&_accountManager, nullptr);
        for (const QString &name : dependents)
            QVERIFY2(!box(&again, name)->isEnabled(), qPrintable(name));
        QVERIFY(box(&again, QStringLiteral("chatNotificationsCheckBox"))->isChecked());
        QVERIFY(!box(&again, QStringLiteral("callNotificationsCheckBox"))->isChecked());
        // Turning the main switch back on releases the three boxes on a page that was loaded with
        // them disabled.
        box(&again, QStringLiteral("serverNotificationsCheckBox"))->click();
        for (const QString &name : dependents)
            QVERIFY2(box(&again, name)->isEnabled(), qPrintable(name));
    }

    // The file holds milliseconds, the box shows whole seconds. 7500 is shown as 7, cut off rather
    // than rounded to 8; entering 9 stores 9000.
    void pollInterval_data()
    {
        QTest::addColumn<int>("storedMs");
        QTest::addColumn<int>("shownSeconds");
        QTest::addColumn<int>("enteredSeconds");
        QTest::addColumn<int>("writtenMs");
        QTest::newRow("fraction truncated") << 7500 << 7 << 9 << 9000;
        QTest::newRow("whole seconds") << 60000 << 60 << 7 << 7000;
    }

    void pollInterval()
    {
        QFETCH(int, storedMs);
        QFETCH(int, shownSeconds);
        QFETCH(int, enteredSeconds);
        QFETCH(int, writtenMs);
        ConfigFile().setRemotePollInterval(storedMs, QString());
        // Kept raw so that the comparison after loading notices a write-back. Showing 7 for 7500
        // must not turn the stored value into 7000.
        const QVariant rawBefore = storedValue(QString::fromLatin1(ConfigFile::remotePollIntervalC));
        GeneralSettings page(&_accountManager, nullptr);
        QSpinBox *spinBox = spin(&page, "remotePollIntervalSpinBox");
        QCOMPARE(spinBox->value(), shownSeconds);
        QCOMPARE(storedValue(QString::fromLatin1(ConfigFile::remotePollIntervalC)), rawBefore);
        // The entered number differs from the shown one in both data rows; setting an equal value
        // would emit no change and store nothing.
        spinBox->setValue(enteredSeconds);
        QCOMPARE(storedValue(QString::fromLatin1(ConfigFile::remotePollIntervalC)).toInt(), writtenMs);
    }

    // The page is already open when the accounts are added, so the row has to vanish in response
    // to the registration and not just at the next opening.
    void pollIntervalHiddenWhenAnAccountPushesFileChanges()
    {
        GeneralSettings page(&_accountManager, nullptr);
        // The row as a whole is checked, since the label has to disappear along with the spin box.
        auto *row = page.findChild<QWidget *>(QStringLiteral("horizontalLayoutWidget_remotePollInterval"));
        QVERIFY(row);
        QVERIFY(!row->isHidden());

        // Registers an account whose capabilities list the given push types, nested as
        // notify_push, then type, then the list.
        auto addAccount = [this](const QVariantList &pushTypes) {
            AccountPtr account = AccountFactory::create();
            account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:9/")));
            account->setCapabilities(
                {{QStringLiteral("notify_push"), QVariantMap{{QStringLiteral("type"), pushTypes}}}});
            _accountManager.registerAccountState(new PinnedAccountState(account));
        };
        // Push for activities alone does not replace polling for files, so the interval stays on
        // offer. The second account, pushing files, is enough to hide it even though the first one
        // does not.
        addAccount({QStringLiteral("activities")});
        QVERIFY(!row->isHidden());
        addAccount({QStringLiteral("files")});
        QVERIFY(row->isHidden());
    }

    void launchOnStartup_data()
    {
        QTest::addColumn<bool>("configured");
        QTest::newRow("fresh configuration") << false;
        QTest::newRow("configuration says on but the entry is gone") << true;
    }

    // Opening the page writes nothing: the box shows whether the entry exists, and only a click changes it.
    void launchOnStartup()
    {
        QFETCH(bool, configured);
        const QString entry = autostartEntry();
        // Creates a contradiction: the setting says on, but there is no entry on disk. The box has
        // to go by the entry.
        if (configured)
            ConfigFile().setLaunchOnSystemStartup(true);
        GeneralSettings page(&_accountManager, nullptr);
        QCheckBox *autostart = box(&page, QStringLiteral("autostartCheckBox"));
        QVERIFY(!autostart->isChecked());
        QVERIFY(!QFile::exists(entry));

        // Each click must change the entry and the setting together. The third click shows that an
        // entry can be created again after it was removed.
        autostart->click();
        QVERIFY(QFile::exists(entry));
        QVERIFY(ConfigFile().launchOnSystemStartup());

        autostart->click();
        QVERIFY(!QFile::exists(entry));
        QVERIFY(!ConfigFile().launchOnSystemStartup());
        autostart->click();
        QVERIFY(QFile::exists(entry));
        QVERIFY(ConfigFile().launchOnSystemStartup());
    }

    // An entry in a system-wide directory starts the program for each user, so the user's own box
    // shows it as on and cannot be changed.
    void systemWideAutostartLocksTheBox()
    {
        const QString systemDir = _env->makeDir(QStringLiteral("etc-xdg"));
        _env->writeFile(QStringLiteral("etc-xdg/autostart/") + Theme::instance()->appName()
                + QStringLiteral(".desktop"),
            "[Desktop Entry]\n");
        // Remembered rather than assumed, so the last comparison holds whatever the default is.
        const bool configured = ConfigFile().launchOnSystemStartup();
        const QByteArray saved = qgetenv("XDG_CONFIG_DIRS");
        // The variable points to the prepared directory just while the page is constructed, which
        // is when the page looks for the entry. Restoring it right afterwards, ahead of the
        // checks, keeps a failing check from leaving it changed for later tests.
        qputenv("XDG_CONFIG_DIRS", systemDir.toLocal8Bit());
        GeneralSettings page(&_accountManager, nullptr);
        qputenv("XDG_CONFIG_DIRS", saved);
        QCheckBox *autostart = box(&page, QStringLiteral("autostartCheckBox"));
        QVERIFY(autostart->isChecked());
        QVERIFY(!autostart->isEnabled());
        // Not connected to the start-up slot: toggling it writes no entry and no setting.
        autostart->setChecked(false);
        autostart->setChecked(true);
        QVERIFY(!QFile::exists(autostartEntry()));
        QCOMPARE(ConfigFile().launchOnSystemStartup(), configured);
    }

    // A second click must not open a second editor while the first is open, yet closing the editor
    // has to make a new one possible.
    void ignoreEditorOpensOnce()
    {
        GeneralSettings page(&_accountManager, nullptr);
        page.show();
        auto *button = page.findChild<QPushButton *>(QStringLiteral("ignoredFilesButton"));
        button->click();
        button->click();
        const auto editors = page.findChildren<IgnoreListEditor *>();
        QCOMPARE(editors.size(), 1);
        QVERIFY(editors.first()->isVisible());
        QVERIFY(editors.first()->testAttribute(Qt::WA_DeleteOnClose));
        editors.first()->close();
        // Closing a widget with WA_DeleteOnClose deletes it later from the event loop, so the test
        // waits until it has left the page's children.
        QTRY_VERIFY(page.findChildren<IgnoreListEditor *>().isEmpty());
        // Shows that the page does not hold on to the deleted editor.
        button->click();
        QCOMPARE(page.findChildren<IgnoreListEditor *>().size(), 1);
    }

    void debugArchive_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("user picks a file") << true;
        QTest::newRow("user cancels") << false;
    }

    // Walks through the save dialog and the message after it. On accept the archive exists and the
    // message names it; on cancel there is neither file nor message, and messageText stays empty.
    void debugArchive()
    {
        QFETCH(bool, accept);
        const QString target = _env->makeDir(QStringLiteral("out")) + QStringLiteral("/debug.zip");
        GeneralSettings page(&_accountManager, nullptr);
        page.show();
        QString messageText;
        // Has to be set up before the button is clicked: click() returns after the modal dialogs
        // have ended, so nothing placed behind it could answer them.
        answerNextModal([&](QWidget *dialog) {
            auto *fileDialog = qobject_cast<QFileDialog *>(dialog);
            QVERIFY(fileDialog);
            QCOMPARE(fileDialog->windowTitle(), QStringLiteral("Create Debug Archive"));
            if (!accept) {
                fileDialog->reject();
                return;
            }
            // Set up before the file dialog is accepted, because the message box follows from
            // that. The cancel branch leaves earlier and so does not leave an answer waiting for a
            // box that will not come.
            answerNextModal([&](QWidget *box) {
                auto *messageBox = qobject_cast<QMessageBox *>(box);
                QVERIFY(messageBox);
                messageText = messageBox->text();
                messageBox->accept();
            });
            fileDialog->selectFile(target);
            // accept() is protected in QFileDialog but public in QDialog. The call through the
            // base class is virtual and still reaches the file dialog's version.
            static_cast<QDialog *>(fileDialog)->accept();
        });
        page.findChild<QPushButton *>(QStringLiteral("debugArchiveButton"))->click();
        QCOMPARE(QFile::exists(target), accept);
        QCOMPARE(messageText.contains(target), accept);
    }

    // An empty "typed" means that the proposal is accepted as it is, and an empty "saved" that the
    // file is expected under the proposed name.
    void debugArchiveProposesAZipInAnExistingFolder_data()
    {
        QTest::addColumn<bool>("documentsExist");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("saved");
        QTest::newRow("documents folder, proposal kept") << true << QString() << QString();
        QTest::newRow("no documents folder: home") << false << QString() << QString();
        QTest::newRow("name typed without a suffix gets .zip")
            << true << QStringLiteral("mine") << QStringLiteral("mine.zip");
    }

    // The proposal goes to the documents folder if that exists, otherwise to the home directory.
    // Its name is the application name, "-debug-", the day as year-month-day and .zip.
    void debugArchiveProposesAZipInAnExistingFolder()
    {
        QFETCH(bool, documentsExist);
        QFETCH(QString, typed);
        QFETCH(QString, saved);
        const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        // Makes sure that the documents folder lies below the home directory before anything is
        // created there.
        QVERIFY(documents.startsWith(QDir::homePath()));
        if (documentsExist)
            QVERIFY(QDir().mkpath(documents));
        else
            QVERIFY(!QFileInfo::exists(documents));
        const QString folder = documentsExist ? documents : QDir::homePath();
        const QString expected = folder + QLatin1Char('/') + Theme::instance()->appName() + QStringLiteral("-debug-")
            + QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".zip");

        GeneralSettings page(&_accountManager, nullptr);
        page.show();
        QString proposed;
        answerNextModal([&](QWidget *dialog) {
            auto *fileDialog = qobject_cast<QFileDialog *>(dialog);
            QVERIFY(fileDialog);
            // value(0) gives an empty string for an empty selection, so a missing proposal fails
            // in the comparison below instead of crashing here.
            proposed = fileDialog->selectedFiles().value(0);
            // Closes the message that follows a successful save; its text is covered by
            // debugArchive().
            answerNextModal([](QWidget *box) { static_cast<QDialog *>(box)->accept(); });
            if (!typed.isEmpty())
                fileDialog->selectFile(folder + QLatin1Char('/') + typed);
            static_cast<QDialog *>(fileDialog)->accept();
            // A folder as the proposal only opens that folder: end the dialog rather than hang.
            if (fileDialog->isVisible())
                fileDialog->reject();
        });
        page.findChild<QPushButton *>(QStringLiteral("debugArchiveButton"))->click();
        QCOMPARE(proposed, expected);
        // With "mine" typed, this is mine.zip in the same folder.
        const QString written = saved.isEmpty() ? expected : folder + QLatin1Char('/') + saved;
        // isFile() rather than exists(), so a directory of that name would not pass.
        QVERIFY2(QFileInfo(written).isFile(), qPrintable(written));
        // The bare name must not be there as well: the suffix replaces the typed name and does not
        // add a second file.
        if (!typed.isEmpty())
            QVERIFY(!QFileInfo::exists(folder + QLatin1Char('/') + typed));
    }

    // The update controls are shown by force to prove that a style change hides them again, and
    // that they were not merely hidden from the start. The page also has to keep its width hint of
    // 800 after the style change.
    void updateControlsStayHidden()
    {
        GeneralSettings page(&_accountManager, nullptr);
        page.show();
        auto *updates = page.findChild<QWidget *>(QStringLiteral("updatesContainer"));
        QVERIFY(updates->isHidden());
        updates->show();
        page.slotStyleChanged();
        QVERIFY(updates->isHidden());
        QCOMPARE(page.sizeHint().width(), 800);
    }
};

QTEST_MAIN(TestGeneralSettings)
#include "tst_generalsettings.moc"
