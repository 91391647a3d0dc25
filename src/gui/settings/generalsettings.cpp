/*
 * Fills the page of general options from ConfigFile and writes a change back as soon as its widget
 * reports it. The constructor connects the notification boxes, calls loadMiscSettings, and then
 * connects the widgets served by saveMiscSettings and slotRemotePollIntervalChanged.
 * loadMiscSettings runs again whenever an account is added; while it fills the widgets,
 * _currentlyLoading makes those two slots ignore the signals this causes. The capabilities of the
 * accounts decide whether the poll interval can be set here, and Theme supplies the program name,
 * the about text and the help address.
 */
#include "settings/generalsettings.h"

#include "ui_generalsettings.h"

#include "account/account.h"
#include "account/capabilities.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "folders/folderman.h"
#include "settings/debugarchive.h"
#include "settings/ignorelisteditor.h"
#include "settings/legalnotice.h"
#include "folders/navigationpanehelper.h"
#include "utility.h"
#include "widgets/guiutility.h"

#include <QDate>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QOperatingSystemVersion>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardPaths>
#include <QUrl>

namespace Kiv {

// `accountManager` must not be null: it is used here and in updatePollIntervalVisibility without a
// check. `folderMan` is tested before each use in this class and otherwise handed on as it is.
GeneralSettings::GeneralSettings(AccountManager *accountManager, FolderMan *folderMan, QWidget *parent)
    : QWidget(parent)
    , _ui(std::make_unique<Ui::GeneralSettings>())
    , _accountManager(accountManager)
    , _folderMan(folderMan)
{
    _ui->setupUi(this);

    updatePollIntervalVisibility();

    // The four notification slots do not look at _currentlyLoading. When loadMiscSettings flips
    // one of these boxes, the slot stores the value that was just read, so the setting stays as it
    // was.
    connect(_ui->serverNotificationsCheckBox, &QAbstractButton::toggled, this,
        &GeneralSettings::slotToggleOptionalServerNotifications);
    _ui->serverNotificationsCheckBox->setToolTip(tr("Server notifications that require attention."));
    connect(_ui->chatNotificationsCheckBox, &QAbstractButton::toggled, this,
        &GeneralSettings::slotToggleChatNotifications);
    _ui->chatNotificationsCheckBox->setToolTip(tr("Show chat notification dialogs."));
    connect(_ui->callNotificationsCheckBox, &QAbstractButton::toggled, this,
        &GeneralSettings::slotToggleCallNotifications);
    _ui->callNotificationsCheckBox->setToolTip(tr("Show call notification dialogs."));
    connect(_ui->quotaWarningNotificationsCheckBox, &QAbstractButton::toggled, this,
        &GeneralSettings::slotToggleQuotaWarningNotifications);
    _ui->quotaWarningNotificationsCheckBox->setToolTip(tr("Show notification when quota usage exceeds 80%."));

#ifdef Q_OS_WIN
    connect(_ui->showInExplorerNavigationPaneCheckBox, &QAbstractButton::toggled, this,
        &GeneralSettings::slotShowInExplorerNavigationPane);
#else
    // Only Windows has the Explorer navigation pane.
    _ui->showInExplorerNavigationPaneCheckBox->setVisible(false);
#endif

    const QString appName = Theme::instance()->appName();
    // A system-wide entry cannot be changed from here, so the box is ticked and locked, and its
    // signal is left unconnected.
    if (Utility::hasSystemLaunchOnStartup(appName)) {
        _ui->autostartCheckBox->setChecked(true);
        _ui->autostartCheckBox->setDisabled(true);
        _ui->autostartCheckBox->setToolTip(
            tr("You cannot disable autostart because system-wide autostart is enabled."));
    } else {
        // The box shows the entry as it is; only the user's click writes or removes it.
        _ui->autostartCheckBox->setChecked(Utility::hasLaunchOnStartup(appName));
        // Connected after setChecked, so that showing the present state does not count as a click.
        connect(_ui->autostartCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::slotToggleLaunchOnStartup);
    }

    _ui->infoAndUpdatesLabel->setTextInteractionFlags(
        Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    _ui->infoAndUpdatesLabel->setTextFormat(Qt::RichText);
    _ui->infoAndUpdatesLabel->setText(Theme::instance()->about());
    _ui->infoAndUpdatesLabel->setOpenExternalLinks(true);

    connect(_ui->legalNoticeButton, &QPushButton::clicked, this, &GeneralSettings::slotShowLegalNotice);
    connect(_ui->usageDocumentationButton, &QPushButton::clicked, this,
        [] { Utility::openBrowser(QUrl(Theme::instance()->helpUrl())); });

    // Must come before the connections below: the widgets still hold the values of the form, and
    // filling them should not look like user input.
    loadMiscSettings();

    connect(_ui->monoIconsCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::saveMiscSettings);
    connect(_ui->newFolderLimitCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::saveMiscSettings);
    connect(_ui->existingFolderLimitCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::saveMiscSettings);
    connect(_ui->stopExistingFolderNowBigSyncCheckBox, &QAbstractButton::toggled, this,
        &GeneralSettings::saveMiscSettings);
    connect(_ui->newExternalStorage, &QAbstractButton::toggled, this, &GeneralSettings::saveMiscSettings);
    connect(_ui->moveFilesToTrashCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::saveMiscSettings);
    connect(_ui->newFolderLimitSpinBox, &QSpinBox::valueChanged, this, &GeneralSettings::saveMiscSettings);
    connect(_ui->remotePollIntervalSpinBox, &QSpinBox::valueChanged, this,
        &GeneralSettings::slotRemotePollIntervalChanged);

    // The checkbox is compiled in for all Windows versions, so versions before Windows 10 are
    // sorted out at run time. The type is tested first because version numbers of different
    // systems cannot be compared.
    if (QOperatingSystemVersion::currentType() == QOperatingSystemVersion::Windows
        && QOperatingSystemVersion::current() < QOperatingSystemVersion::Windows10) {
        _ui->showInExplorerNavigationPaneCheckBox->setVisible(false);
    }

    // Takes the left margin away and keeps the other three as the form defines them.
    const QMargins margins = _ui->horizontalLayout_3->contentsMargins();
    _ui->horizontalLayout_3->setContentsMargins(0, margins.top(), margins.right(), margins.bottom());

    _ui->monoIconsCheckBox->setVisible(Theme::instance()->monoIconsAvailable());

    connect(_ui->ignoredFilesButton, &QPushButton::clicked, this, &GeneralSettings::slotIgnoreFilesEditor);
    connect(_ui->debugArchiveButton, &QPushButton::clicked, this, &GeneralSettings::slotCreateDebugArchive);

    // A new account can bring push notifications with it, and loadMiscSettings also refreshes the
    // visibility of the poll interval.
    connect(_accountManager, &AccountManager::accountAdded, this, &GeneralSettings::loadMiscSettings);

    // Replaces the plain about text set above with one whose link color suits the current
    // background.
    applyPaletteColors();
}

GeneralSettings::~GeneralSettings() = default;

// Asks for a fixed width of 800 and leaves the height to the layout.
QSize GeneralSettings::sizeHint() const
{
    return {800, QWidget::sizeHint().height()};
}

// Copies the stored settings into the widgets. It can run at any time after setupUi, as the
// accountAdded signal makes it do, and so has to keep the save slots quiet while it works.
void GeneralSettings::loadMiscSettings()
{
    // Without the flag, the first box that changes would run saveMiscSettings, which stores the
    // state of all its boxes, including those not loaded yet, and the lines below would then read
    // back those old values. The former value is kept and restored at the end, so that a nested
    // call does not lift the guard of the outer one.
    const bool wasLoading = _currentlyLoading;
    _currentlyLoading = true;

    ConfigFile cfgFile;
    _ui->monoIconsCheckBox->setChecked(cfgFile.monoIcons());

    const bool serverNotifications = cfgFile.optionalServerNotifications();
    _ui->serverNotificationsCheckBox->setChecked(serverNotifications);
    // The chat, call and quota boxes depend on the server notifications box. They are greyed out
    // with it but still show their own stored value, which comes back into use when the main box
    // is ticked again.
    _ui->chatNotificationsCheckBox->setEnabled(serverNotifications);
    _ui->chatNotificationsCheckBox->setChecked(cfgFile.showChatNotifications());
    _ui->callNotificationsCheckBox->setEnabled(serverNotifications);
    _ui->callNotificationsCheckBox->setChecked(cfgFile.showCallNotifications());
    _ui->quotaWarningNotificationsCheckBox->setEnabled(serverNotifications);
    _ui->quotaWarningNotificationsCheckBox->setChecked(cfgFile.showQuotaWarningNotifications());

    _ui->showInExplorerNavigationPaneCheckBox->setChecked(cfgFile.showInExplorerNavigationPane());
    _ui->newExternalStorage->setChecked(cfgFile.confirmExternalStorage());
    _ui->moveFilesToTrashCheckBox->setChecked(cfgFile.moveToTrash());

    const auto newFolderLimit = cfgFile.newBigFolderSizeLimit();
    _ui->newFolderLimitCheckBox->setChecked(newFolderLimit.first);
    _ui->newFolderLimitSpinBox->setValue(static_cast<int>(newFolderLimit.second));

    // The three folder limit options form a chain: each can be ticked only while the one before it
    // is. With the size limit off, the other two are shown unticked and disabled, whatever the
    // configuration holds for them.
    const bool big = _ui->newFolderLimitCheckBox->isChecked();
    _ui->existingFolderLimitCheckBox->setEnabled(big);
    _ui->existingFolderLimitCheckBox->setChecked(big && cfgFile.notifyExistingFoldersOverLimit());
    const bool existing = _ui->existingFolderLimitCheckBox->isChecked();
    _ui->stopExistingFolderNowBigSyncCheckBox->setEnabled(existing);
    _ui->stopExistingFolderNowBigSyncCheckBox->setChecked(existing && cfgFile.stopSyncingExistingFoldersOverLimit());

    // The configuration holds milliseconds and the box shows whole seconds: 30000 becomes 30, and
    // 30500 also becomes 30. The guard in slotRemotePollIntervalChanged keeps such a rounded value
    // from being written back on loading.
    _ui->remotePollIntervalSpinBox->setValue(cfgFile.remotePollInterval(QString()) / 1000);

    updatePollIntervalVisibility();

    _currentlyLoading = wasLoading;
}

// Stores all the options of this group together, whichever of them changed, so one slot can serve
// all of their signals. It relies on the widgets being completely filled, hence the guard.
void GeneralSettings::saveMiscSettings()
{
    if (_currentlyLoading)
        return;

    ConfigFile cfgFile;
    const bool mono = _ui->monoIconsCheckBox->isChecked();
    const bool big = _ui->newFolderLimitCheckBox->isChecked();
    // Applies the same chain as loadMiscSettings. With the size limit unticked, `existing` and
    // `stop` are both stored as false, even if their boxes are still ticked.
    const bool existing = big && _ui->existingFolderLimitCheckBox->isChecked();
    const bool stop = existing && _ui->stopExistingFolderNowBigSyncCheckBox->isChecked();

    // Tells the running program about the icon style at once; the configuration line after it
    // makes the choice last.
    Theme::instance()->setSystrayUseMonoIcons(mono);
    cfgFile.setMonoIcons(mono);
    cfgFile.setMoveToTrash(_ui->moveFilesToTrashCheckBox->isChecked());
    cfgFile.setNewBigFolderSizeLimit(big, _ui->newFolderLimitSpinBox->value());
    cfgFile.setConfirmExternalStorage(_ui->newExternalStorage->isChecked());
    cfgFile.setNotifyExistingFoldersOverLimit(existing);
    cfgFile.setStopSyncingExistingFoldersOverLimit(stop);

    // Only the enabled state follows, not the ticks. If the user unticks the size limit and ticks
    // it again, the dependent boxes still have their ticks and are stored as true once more. A
    // reload in between would have cleared them.
    _ui->existingFolderLimitCheckBox->setEnabled(big);
    _ui->stopExistingFolderNowBigSyncCheckBox->setEnabled(existing);
}

// Does nothing when the startup entry already matches the box; otherwise it records the choice in
// the configuration and writes or removes the entry itself.
void GeneralSettings::slotToggleLaunchOnStartup(bool enable)
{
    const Theme *theme = Theme::instance();
    if (enable == Utility::hasLaunchOnStartup(theme->appName()))
        return;

    ConfigFile().setLaunchOnSystemStartup(enable);
    Utility::setLaunchOnStartup(theme->appName(), theme->appNameGUI(), enable);
}

// Stores the main switch and greys the three dependent boxes in or out. Their own settings are not
// touched, so they survive switching this off and on.
void GeneralSettings::slotToggleOptionalServerNotifications(bool enable)
{
    ConfigFile().setOptionalServerNotifications(enable);
    _ui->chatNotificationsCheckBox->setEnabled(enable);
    _ui->callNotificationsCheckBox->setEnabled(enable);
    _ui->quotaWarningNotificationsCheckBox->setEnabled(enable);
}

void GeneralSettings::slotToggleChatNotifications(bool enable)
{
    ConfigFile().setShowChatNotifications(enable);
}

void GeneralSettings::slotToggleCallNotifications(bool enable)
{
    ConfigFile().setShowCallNotifications(enable);
}

void GeneralSettings::slotToggleQuotaWarningNotifications(bool enable)
{
    ConfigFile().setShowQuotaWarningNotifications(enable);
}

// Stores the choice and, if there is a folder manager, passes it on to the navigation pane helper.
// Without one, just the configuration changes.
void GeneralSettings::slotShowInExplorerNavigationPane(bool show)
{
    ConfigFile().setShowInExplorerNavigationPane(show);
    if (_folderMan)
        _folderMan->navigationPaneHelper().setShowInExplorerNavigationPane(show);
}

void GeneralSettings::slotIgnoreFilesEditor()
{
    // The dialog deletes itself on closing, which resets the QPointer to null. A pointer that is
    // still set therefore means an open editor, which is brought to the front instead of opening a
    // second one.
    if (_ignoreEditor) {
        Utility::raiseToForeground(_ignoreEditor);
        return;
    }
    _ignoreEditor = new IgnoreListEditor(_folderMan, this);
    _ignoreEditor->setAttribute(Qt::WA_DeleteOnClose, true);
    // open() returns at once, so the dialog must live on the heap and outlast this call.
    _ignoreEditor->open();
}

void GeneralSettings::slotCreateDebugArchive()
{
    // Propose a file, not a folder: the dialog takes a bare folder path for the file name. The
    // folder must exist too, or the dialog opens somewhere else.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        folder = QDir::homePath();
    const QString proposed = folder + QLatin1Char('/') + Theme::instance()->appName() + QStringLiteral("-debug-")
        + QDate::currentDate().toString(Qt::ISODate) + QStringLiteral(".zip");
    QString filename = QFileDialog::getSaveFileName(this, tr("Create Debug Archive"), proposed,
        tr("Zip Archives") + QStringLiteral(" (*.zip)"));
    // An empty name means that the user cancelled the dialog.
    if (filename.isEmpty())
        return;
    // The filter does not add its suffix to a name typed without one.
    if (QFileInfo(filename).suffix().isEmpty())
        filename += QStringLiteral(".zip");

    // The message appears on success alone; after a failed write this method shows nothing itself.
    if (writeDebugArchive(filename, _folderMan)) {
        QMessageBox::information(this, tr("Debug Archive Created"),
            tr("Redact information deemed sensitive before sharing! Debug archive created at %1").arg(filename));
    }
}

void GeneralSettings::slotShowLegalNotice()
{
    // exec() blocks until the notice is closed, and the unique_ptr deletes it afterwards.
    auto notice = std::make_unique<LegalNotice>();
    notice->exec();
}

// Takes seconds from the spin box and stores milliseconds, so 60 is written as 60000.
// loadMiscSettings does the reverse.
void GeneralSettings::slotRemotePollIntervalChanged(int seconds)
{
    if (_currentlyLoading)
        return;
    ConfigFile().setRemotePollInterval(seconds * 1000, QString());
}

// Hides the poll interval as soon as one account offers push notifications for files. With two
// accounts of which one has push, the row is hidden; with no accounts at all, any_of returns false
// and the row is shown. Entries without a state or account count as having no push.
void GeneralSettings::updatePollIntervalVisibility()
{
    const auto accounts = _accountManager->accounts();
    const bool pushAvailable = std::any_of(accounts.cbegin(), accounts.cend(), [](const AccountStatePtr &state) {
        if (!state || !state->account())
            return false;
        return state->account()->capabilities().availablePushNotifications().testFlag(PushNotificationType::Files);
    });
    _ui->horizontalLayoutWidget_remotePollInterval->setVisible(!pushAvailable);
}

void GeneralSettings::slotStyleChanged()
{
    applyPaletteColors();
}

// The link color is part of the rich text itself, so the label does not follow a palette change by
// itself. The text is built anew from about() each time, which avoids replacing colors in an
// already adapted string.
void GeneralSettings::applyPaletteColors()
{
    const Theme *theme = Theme::instance();
    _ui->infoAndUpdatesLabel->setText(theme->replaceLinkColorStringBackgroundAware(theme->about()));
    _ui->updatesContainer->setVisible(false);
}

} // namespace Kiv
