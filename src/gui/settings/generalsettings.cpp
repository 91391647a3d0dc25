#include "settings/generalsettings.h"

#include "account.h"
#include "accounts/accountmanager.h"
#include "accounts/accountstate.h"
#include "capabilities.h"
#include "configfile.h"
#include "settings/debugarchive.h"
#include "tray/fenwoldgui.h"
#include "folders/folderman.h"
#include "guiutility.h"
#include "settings/ignorelisteditor.h"
#include "settings/legalnotice.h"
#include "socketapi/navigationpanehelper.h"
#include "theme.h"
#include "utility.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QOperatingSystemVersion>
#include <QPushButton>
#include <QSpacerItem>
#include <QSpinBox>
#include <QStandardPaths>
#include <QUrl>
#include <QVBoxLayout>

namespace Kiv {

namespace {

QCheckBox *makeCheckBox(QWidget *parent, const char *name)
{
    auto *box = new QCheckBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    return box;
}

QPushButton *makeButton(QWidget *parent, const char *name)
{
    auto *button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    return button;
}

QHBoxLayout *makeRow(const char *name)
{
    auto *row = new QHBoxLayout();
    row->setObjectName(QString::fromLatin1(name));
    return row;
}

} // namespace

struct GeneralSettings::Form
{
    QGridLayout *gridLayout_3 = nullptr;

    QGroupBox *generalGroupBox = nullptr;
    QGridLayout *gridLayout_2 = nullptr;
    QCheckBox *autostartCheckBox = nullptr;
    QCheckBox *monoIconsCheckBox = nullptr;
    QCheckBox *serverNotificationsCheckBox = nullptr;
    QCheckBox *chatNotificationsCheckBox = nullptr;
    QCheckBox *callNotificationsCheckBox = nullptr;
    QCheckBox *quotaWarningNotificationsCheckBox = nullptr;

    QGroupBox *groupBox = nullptr;
    QVBoxLayout *verticalLayout = nullptr;
    QVBoxLayout *verticalLayout_4 = nullptr;
    QHBoxLayout *horizontalLayout_3 = nullptr;
    QCheckBox *newFolderLimitCheckBox = nullptr;
    QSpinBox *newFolderLimitSpinBox = nullptr;
    QLabel *label = nullptr;
    QCheckBox *existingFolderLimitCheckBox = nullptr;
    QCheckBox *stopExistingFolderNowBigSyncCheckBox = nullptr;
    QCheckBox *newExternalStorage = nullptr;
    QCheckBox *moveFilesToTrashCheckBox = nullptr;
    QCheckBox *showInExplorerNavigationPaneCheckBox = nullptr;
    QWidget *horizontalLayoutWidget_remotePollInterval = nullptr;
    QLabel *remotePollIntervalLabel = nullptr;
    QSpinBox *remotePollIntervalSpinBox = nullptr;
    QLabel *labelInterval = nullptr;
    QPushButton *ignoredFilesButton = nullptr;
    QPushButton *debugArchiveButton = nullptr;

    QGroupBox *aboutAndUpdatesGroupBox = nullptr;
    QLabel *infoAndUpdatesLabel = nullptr;
    QFrame *updatesContainer = nullptr;
    QPushButton *restartButton = nullptr;
    QCheckBox *autoCheckForUpdatesCheckBox = nullptr;
    QPushButton *updateButton = nullptr;
    QPushButton *usageDocumentationButton = nullptr;
    QPushButton *legalNoticeButton = nullptr;
    QPushButton *restoreUpdateChannelButton = nullptr;

    void setupUi(QWidget *page)
    {
        if (page->objectName().isEmpty())
            page->setObjectName(QStringLiteral("Kiv__GeneralSettings"));
        page->resize(667, 796);
        page->setWindowTitle(QStringLiteral("Form"));

        gridLayout_3 = new QGridLayout(page);
        gridLayout_3->setObjectName(QStringLiteral("gridLayout_3"));

        // General
        generalGroupBox = new QGroupBox(page);
        generalGroupBox->setObjectName(QStringLiteral("generalGroupBox"));
        gridLayout_2 = new QGridLayout(generalGroupBox);
        gridLayout_2->setObjectName(QStringLiteral("gridLayout_2"));
        autostartCheckBox = makeCheckBox(generalGroupBox, "autostartCheckBox");
        gridLayout_2->addWidget(autostartCheckBox, 0, 0);
        monoIconsCheckBox = makeCheckBox(generalGroupBox, "monoIconsCheckBox");
        gridLayout_2->addWidget(monoIconsCheckBox, 1, 0);
        serverNotificationsCheckBox = makeCheckBox(generalGroupBox, "serverNotificationsCheckBox");
        gridLayout_2->addWidget(serverNotificationsCheckBox, 0, 1);
        chatNotificationsCheckBox = makeCheckBox(generalGroupBox, "chatNotificationsCheckBox");
        gridLayout_2->addWidget(chatNotificationsCheckBox, 1, 1);
        callNotificationsCheckBox = makeCheckBox(generalGroupBox, "callNotificationsCheckBox");
        gridLayout_2->addWidget(callNotificationsCheckBox, 2, 1);
        quotaWarningNotificationsCheckBox = makeCheckBox(generalGroupBox, "quotaWarningNotificationsCheckBox");
        gridLayout_2->addWidget(quotaWarningNotificationsCheckBox, 3, 1);
        gridLayout_3->addWidget(generalGroupBox, 0, 0);

        // Advanced
        groupBox = new QGroupBox(page);
        groupBox->setObjectName(QStringLiteral("groupBox"));
        verticalLayout = new QVBoxLayout(groupBox);
        verticalLayout->setObjectName(QStringLiteral("verticalLayout"));

        verticalLayout_4 = new QVBoxLayout();
        verticalLayout_4->setObjectName(QStringLiteral("verticalLayout_4"));
        verticalLayout_4->setSpacing(0);
        horizontalLayout_3 = makeRow("horizontalLayout_3");
        newFolderLimitCheckBox = makeCheckBox(groupBox, "newFolderLimitCheckBox");
        newFolderLimitCheckBox->setChecked(true);
        horizontalLayout_3->addWidget(newFolderLimitCheckBox);
        horizontalLayout_3->addItem(new QSpacerItem(10, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
        newFolderLimitSpinBox = new QSpinBox(groupBox);
        newFolderLimitSpinBox->setObjectName(QStringLiteral("newFolderLimitSpinBox"));
        newFolderLimitSpinBox->setRange(0, 999999);
        newFolderLimitSpinBox->setValue(99);
        horizontalLayout_3->addWidget(newFolderLimitSpinBox);
        label = new QLabel(groupBox);
        label->setObjectName(QStringLiteral("label"));
        horizontalLayout_3->addWidget(label);
        verticalLayout_4->addLayout(horizontalLayout_3);
        auto *horizontalLayout_5 = makeRow("horizontalLayout_5");
        horizontalLayout_5->addItem(new QSpacerItem(20, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
        existingFolderLimitCheckBox = makeCheckBox(groupBox, "existingFolderLimitCheckBox");
        horizontalLayout_5->addWidget(existingFolderLimitCheckBox);
        verticalLayout_4->addLayout(horizontalLayout_5);
        auto *horizontalLayout = makeRow("horizontalLayout");
        horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
        stopExistingFolderNowBigSyncCheckBox = makeCheckBox(groupBox, "stopExistingFolderNowBigSyncCheckBox");
        horizontalLayout->addWidget(stopExistingFolderNowBigSyncCheckBox);
        verticalLayout_4->addLayout(horizontalLayout);
        verticalLayout->addLayout(verticalLayout_4);

        auto *horizontalLayout_8 = makeRow("horizontalLayout_8");
        newExternalStorage = makeCheckBox(groupBox, "newExternalStorage");
        horizontalLayout_8->addWidget(newExternalStorage);
        verticalLayout->addLayout(horizontalLayout_8);

        auto *horizontalLayout_trash = makeRow("horizontalLayout_trash");
        moveFilesToTrashCheckBox = makeCheckBox(groupBox, "moveFilesToTrashCheckBox");
        horizontalLayout_trash->addWidget(moveFilesToTrashCheckBox);
        verticalLayout->addLayout(horizontalLayout_trash);

        auto *horizontalLayout_10 = makeRow("horizontalLayout_10");
        showInExplorerNavigationPaneCheckBox = makeCheckBox(groupBox, "showInExplorerNavigationPaneCheckBox");
        horizontalLayout_10->addWidget(showInExplorerNavigationPaneCheckBox);
        verticalLayout->addLayout(horizontalLayout_10);

        horizontalLayoutWidget_remotePollInterval = new QWidget(groupBox);
        horizontalLayoutWidget_remotePollInterval->setObjectName(QStringLiteral("horizontalLayoutWidget_remotePollInterval"));
        auto *pollRow = new QHBoxLayout(horizontalLayoutWidget_remotePollInterval);
        pollRow->setObjectName(QStringLiteral("horizontalLayout_remotePollInterval"));
        pollRow->setContentsMargins(0, 0, 0, 0);
        remotePollIntervalLabel = new QLabel(horizontalLayoutWidget_remotePollInterval);
        remotePollIntervalLabel->setObjectName(QStringLiteral("remotePollIntervalLabel"));
        pollRow->addWidget(remotePollIntervalLabel);
        remotePollIntervalSpinBox = new QSpinBox(horizontalLayoutWidget_remotePollInterval);
        remotePollIntervalSpinBox->setObjectName(QStringLiteral("remotePollIntervalSpinBox"));
        remotePollIntervalSpinBox->setRange(5, 999999);
        remotePollIntervalSpinBox->setSingleStep(1);
        pollRow->addWidget(remotePollIntervalSpinBox);
        labelInterval = new QLabel(horizontalLayoutWidget_remotePollInterval);
        labelInterval->setObjectName(QStringLiteral("labelInterval"));
        labelInterval->setTextFormat(Qt::RichText);
        labelInterval->setOpenExternalLinks(true);
        labelInterval->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        pollRow->addWidget(labelInterval);
        pollRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        verticalLayout->addWidget(horizontalLayoutWidget_remotePollInterval);

        auto *horizontalLayout_4 = makeRow("horizontalLayout_4");
        ignoredFilesButton = makeButton(groupBox, "ignoredFilesButton");
        horizontalLayout_4->addWidget(ignoredFilesButton);
        debugArchiveButton = makeButton(groupBox, "debugArchiveButton");
        horizontalLayout_4->addWidget(debugArchiveButton);
        horizontalLayout_4->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        verticalLayout->addLayout(horizontalLayout_4);
        gridLayout_3->addWidget(groupBox, 1, 0);

        // Info
        aboutAndUpdatesGroupBox = new QGroupBox(page);
        aboutAndUpdatesGroupBox->setObjectName(QStringLiteral("aboutAndUpdatesGroupBox"));
        auto *verticalLayout_3 = new QVBoxLayout(aboutAndUpdatesGroupBox);
        verticalLayout_3->setObjectName(QStringLiteral("verticalLayout_3"));
        const QMargins margins = verticalLayout_3->contentsMargins();
        verticalLayout_3->setContentsMargins(margins.left(), margins.top(), margins.right(), 10);
        infoAndUpdatesLabel = new QLabel(aboutAndUpdatesGroupBox);
        infoAndUpdatesLabel->setObjectName(QStringLiteral("infoAndUpdatesLabel"));
        infoAndUpdatesLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
        verticalLayout_3->addWidget(infoAndUpdatesLabel);

        // The update controls have no behaviour on this platform; the page keeps them hidden.
        updatesContainer = new QFrame(aboutAndUpdatesGroupBox);
        updatesContainer->setObjectName(QStringLiteral("updatesContainer"));
        auto *updatesLayout = new QHBoxLayout(updatesContainer);
        auto *updateChannelLabel = new QLabel(GeneralSettings::tr("Update channel"), updatesContainer);
        updatesLayout->addWidget(updateChannelLabel);
        restartButton = makeButton(updatesContainer, "restartButton");
        restartButton->setText(GeneralSettings::tr("&Restart && Update"));
        updatesLayout->addWidget(restartButton);
        autoCheckForUpdatesCheckBox = makeCheckBox(updatesContainer, "autoCheckForUpdatesCheckBox");
        autoCheckForUpdatesCheckBox->setText(GeneralSettings::tr("&Automatically check for updates"));
        updatesLayout->addWidget(autoCheckForUpdatesCheckBox);
        updateButton = makeButton(updatesContainer, "updateButton");
        updateButton->setText(GeneralSettings::tr("Check Now"));
        updatesLayout->addWidget(updateButton);
        verticalLayout_3->addWidget(updatesContainer);

        auto *infoContainer = makeRow("infoContainer");
        usageDocumentationButton = makeButton(aboutAndUpdatesGroupBox, "usageDocumentationButton");
        infoContainer->addWidget(usageDocumentationButton);
        legalNoticeButton = makeButton(aboutAndUpdatesGroupBox, "legalNoticeButton");
        infoContainer->addWidget(legalNoticeButton);
        restoreUpdateChannelButton = makeButton(aboutAndUpdatesGroupBox, "restoreUpdateChannelButton");
        restoreUpdateChannelButton->setEnabled(false);
        infoContainer->addWidget(restoreUpdateChannelButton);
        infoContainer->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        verticalLayout_3->addLayout(infoContainer);
        gridLayout_3->addWidget(aboutAndUpdatesGroupBox, 2, 0);

        gridLayout_3->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 4, 0);

        retranslateUi();

        QWidget::setTabOrder(autostartCheckBox, serverNotificationsCheckBox);
        QWidget::setTabOrder(serverNotificationsCheckBox, ignoredFilesButton);
        QWidget::setTabOrder(ignoredFilesButton, newFolderLimitCheckBox);
        QWidget::setTabOrder(newFolderLimitCheckBox, newFolderLimitSpinBox);
        QWidget::setTabOrder(newFolderLimitSpinBox, restartButton);
        QWidget::setTabOrder(restartButton, autoCheckForUpdatesCheckBox);
        QWidget::setTabOrder(autoCheckForUpdatesCheckBox, updateButton);

        QObject::connect(newFolderLimitCheckBox, &QCheckBox::toggled, newFolderLimitSpinBox, &QWidget::setEnabled);
    }

    void retranslateUi()
    {
        generalGroupBox->setTitle(GeneralSettings::tr("General Settings"));
        autostartCheckBox->setText(GeneralSettings::tr("&Launch on System Startup"));
        monoIconsCheckBox->setToolTip(GeneralSettings::tr("For System Tray"));
        monoIconsCheckBox->setText(GeneralSettings::tr("Use &Monochrome Icons"));
        serverNotificationsCheckBox->setText(GeneralSettings::tr("Show Server &Notifications"));
        chatNotificationsCheckBox->setText(GeneralSettings::tr("Show Chat Notifications"));
        callNotificationsCheckBox->setText(GeneralSettings::tr("Show Call Notifications"));
        quotaWarningNotificationsCheckBox->setText(GeneralSettings::tr("Show &Quota Warning Notifications"));
        groupBox->setTitle(GeneralSettings::tr("Advanced"));
        newFolderLimitCheckBox->setText(
            GeneralSettings::tr("Ask for confirmation before synchronizing new folders larger than"));
        label->setText(GeneralSettings::tr("MB"));
        existingFolderLimitCheckBox->setText(
            GeneralSettings::tr("Notify when synchronised folders grow larger than specified limit"));
        stopExistingFolderNowBigSyncCheckBox->setText(
            GeneralSettings::tr("Automatically disable synchronisation of folders that overcome limit"));
        newExternalStorage->setText(GeneralSettings::tr("Ask for confirmation before synchronizing external storages"));
        moveFilesToTrashCheckBox->setText(GeneralSettings::tr("Move removed files to trash"));
        showInExplorerNavigationPaneCheckBox->setText(GeneralSettings::tr("Show sync folders in &Explorer's navigation pane"));
        remotePollIntervalLabel->setText(GeneralSettings::tr("Server poll interval"));
        labelInterval->setText(GeneralSettings::tr("seconds (if <a href=\"%1\">%2</a> is unavailable)")
                                   .arg(QStringLiteral("https://apps.corvane.example/push-notifications"),
                                       QStringLiteral("Push Notifications")));
        ignoredFilesButton->setText(GeneralSettings::tr("Edit &Ignored Files"));
        debugArchiveButton->setText(GeneralSettings::tr("Create Debug Archive"));
        aboutAndUpdatesGroupBox->setTitle(GeneralSettings::tr("Info"));
        infoAndUpdatesLabel->setText(GeneralSettings::tr("Desktop client x.x.x"));
        usageDocumentationButton->setText(GeneralSettings::tr("Usage Documentation"));
        legalNoticeButton->setText(GeneralSettings::tr("Legal Notice"));
        restoreUpdateChannelButton->setText(GeneralSettings::tr("Restore &Default"));
    }
};

GeneralSettings::GeneralSettings(QWidget *parent)
    : QWidget(parent)
    , _ui(std::make_unique<Form>())
{
    _ui->setupUi(this);

    updatePollIntervalVisibility();

    connect(_ui->serverNotificationsCheckBox, &QAbstractButton::toggled, this,
        &GeneralSettings::slotToggleOptionalServerNotifications);
    _ui->serverNotificationsCheckBox->setToolTip(tr("Server notifications that require attention."));
    connect(_ui->chatNotificationsCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::slotToggleChatNotifications);
    _ui->chatNotificationsCheckBox->setToolTip(tr("Show chat notification dialogs."));
    connect(_ui->callNotificationsCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::slotToggleCallNotifications);
    _ui->callNotificationsCheckBox->setToolTip(tr("Show call notification dialogs."));
    connect(_ui->quotaWarningNotificationsCheckBox, &QAbstractButton::toggled, this,
        &GeneralSettings::slotToggleQuotaWarningNotifications);
    _ui->quotaWarningNotificationsCheckBox->setToolTip(tr("Show notification when quota usage exceeds 80%."));

    connect(_ui->showInExplorerNavigationPaneCheckBox, &QAbstractButton::toggled, this,
        &GeneralSettings::slotShowInExplorerNavigationPane);

    const QString appName = Theme::instance()->appName();
    if (Utility::hasSystemLaunchOnStartup(appName)) {
        _ui->autostartCheckBox->setChecked(true);
        _ui->autostartCheckBox->setDisabled(true);
        _ui->autostartCheckBox->setToolTip(tr("You cannot disable autostart because system-wide autostart is enabled."));
    } else {
        // Connected before it is checked: a configured start-up whose entry went missing is recreated.
        connect(_ui->autostartCheckBox, &QAbstractButton::toggled, this, &GeneralSettings::slotToggleLaunchOnStartup);
        _ui->autostartCheckBox->setChecked(ConfigFile().launchOnSystemStartup());
    }

    _ui->infoAndUpdatesLabel->setTextInteractionFlags(
        Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    _ui->infoAndUpdatesLabel->setTextFormat(Qt::RichText);
    _ui->infoAndUpdatesLabel->setText(Theme::instance()->about());
    _ui->infoAndUpdatesLabel->setOpenExternalLinks(true);

    connect(_ui->legalNoticeButton, &QPushButton::clicked, this, &GeneralSettings::slotShowLegalNotice);
    connect(_ui->usageDocumentationButton, &QPushButton::clicked, this,
        [] { Utility::openBrowser(QUrl(Theme::instance()->helpUrl())); });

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

    // The Explorer navigation pane exists on every supported Windows and the box is harmless elsewhere.
    if (QOperatingSystemVersion::currentType() == QOperatingSystemVersion::Windows
        && QOperatingSystemVersion::current() < QOperatingSystemVersion::Windows10) {
        _ui->showInExplorerNavigationPaneCheckBox->setVisible(false);
    }

    const QMargins margins = _ui->horizontalLayout_3->contentsMargins();
    _ui->horizontalLayout_3->setContentsMargins(0, margins.top(), margins.right(), margins.bottom());

    _ui->monoIconsCheckBox->setVisible(Theme::instance()->monoIconsAvailable());

    connect(_ui->ignoredFilesButton, &QPushButton::clicked, this, &GeneralSettings::slotIgnoreFilesEditor);
    connect(_ui->debugArchiveButton, &QPushButton::clicked, this, &GeneralSettings::slotCreateDebugArchive);

    connect(AccountManager::instance(), &AccountManager::accountAdded, this, &GeneralSettings::loadMiscSettings);

    applyPaletteColors();
}

GeneralSettings::~GeneralSettings() = default;

QSize GeneralSettings::sizeHint() const
{
    return {800, QWidget::sizeHint().height()};
}

void GeneralSettings::loadMiscSettings()
{
    const bool wasLoading = _currentlyLoading;
    _currentlyLoading = true;

    ConfigFile cfgFile;
    _ui->monoIconsCheckBox->setChecked(cfgFile.monoIcons());

    const bool serverNotifications = cfgFile.optionalServerNotifications();
    _ui->serverNotificationsCheckBox->setChecked(serverNotifications);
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

    const bool big = _ui->newFolderLimitCheckBox->isChecked();
    _ui->existingFolderLimitCheckBox->setEnabled(big);
    _ui->existingFolderLimitCheckBox->setChecked(big && cfgFile.notifyExistingFoldersOverLimit());
    const bool existing = _ui->existingFolderLimitCheckBox->isChecked();
    _ui->stopExistingFolderNowBigSyncCheckBox->setEnabled(existing);
    _ui->stopExistingFolderNowBigSyncCheckBox->setChecked(existing && cfgFile.stopSyncingExistingFoldersOverLimit());

    _ui->remotePollIntervalSpinBox->setValue(cfgFile.remotePollInterval(QString()) / 1000);

    updatePollIntervalVisibility();

    _currentlyLoading = wasLoading;
}

void GeneralSettings::saveMiscSettings()
{
    if (_currentlyLoading)
        return;

    ConfigFile cfgFile;
    const bool mono = _ui->monoIconsCheckBox->isChecked();
    const bool big = _ui->newFolderLimitCheckBox->isChecked();
    const bool existing = big && _ui->existingFolderLimitCheckBox->isChecked();
    const bool stop = existing && _ui->stopExistingFolderNowBigSyncCheckBox->isChecked();

    Theme::instance()->setSystrayUseMonoIcons(mono);
    cfgFile.setMonoIcons(mono);
    cfgFile.setMoveToTrash(_ui->moveFilesToTrashCheckBox->isChecked());
    cfgFile.setNewBigFolderSizeLimit(big, _ui->newFolderLimitSpinBox->value());
    cfgFile.setConfirmExternalStorage(_ui->newExternalStorage->isChecked());
    cfgFile.setNotifyExistingFoldersOverLimit(existing);
    cfgFile.setStopSyncingExistingFoldersOverLimit(stop);

    _ui->existingFolderLimitCheckBox->setEnabled(big);
    _ui->stopExistingFolderNowBigSyncCheckBox->setEnabled(existing);
}

void GeneralSettings::slotToggleLaunchOnStartup(bool enable)
{
    const Theme *theme = Theme::instance();
    if (enable == Utility::hasLaunchOnStartup(theme->appName()))
        return;

    ConfigFile().setLaunchOnSystemStartup(enable);
    Utility::setLaunchOnStartup(theme->appName(), theme->appNameGUI(), enable);
}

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

void GeneralSettings::slotShowInExplorerNavigationPane(bool show)
{
    ConfigFile().setShowInExplorerNavigationPane(show);
    if (auto *folderMan = FolderMan::instance())
        folderMan->navigationPaneHelper().setShowInExplorerNavigationPane(show);
}

void GeneralSettings::slotIgnoreFilesEditor()
{
    if (_ignoreEditor) {
        fenWoldGui::raiseToForeground(_ignoreEditor);
        return;
    }
    _ignoreEditor = new IgnoreListEditor(this);
    _ignoreEditor->setAttribute(Qt::WA_DeleteOnClose, true);
    _ignoreEditor->open();
}

void GeneralSettings::slotCreateDebugArchive()
{
    const QString filename = QFileDialog::getSaveFileName(this, tr("Create Debug Archive"),
        QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation), tr("Zip Archives") + QStringLiteral(" (*.zip)"));
    if (filename.isEmpty())
        return;

    if (writeDebugArchive(filename)) {
        QMessageBox::information(this, tr("Debug Archive Created"),
            tr("Redact information deemed sensitive before sharing! Debug archive created at %1").arg(filename));
    }
}

void GeneralSettings::slotShowLegalNotice()
{
    auto notice = std::make_unique<LegalNotice>();
    notice->exec();
}

void GeneralSettings::slotRemotePollIntervalChanged(int seconds)
{
    if (_currentlyLoading)
        return;
    ConfigFile().setRemotePollInterval(seconds * 1000, QString());
}

void GeneralSettings::updatePollIntervalVisibility()
{
    const auto accounts = AccountManager::instance()->accounts();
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

void GeneralSettings::applyPaletteColors()
{
    const Theme *theme = Theme::instance();
    _ui->infoAndUpdatesLabel->setText(theme->replaceLinkColorStringBackgroundAware(theme->about()));
    _ui->updatesContainer->setVisible(false);
}

} // namespace Kiv
