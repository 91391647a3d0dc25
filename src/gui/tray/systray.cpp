/*
 * Runs the tray icon: its menu and messages, the QML engine and main window behind it, the dialogs
 * opened from it, and the placement of windows near the icon. Managers and an engine, or an owner
 * for one, are handed in from outside; create() then allows the tray window, which is built when
 * something first needs it. Most dialogs follow one path: get the engine, load a component, create
 * it with initial properties and log a failure. Placement starts from the icon's position and the
 * taskbar's edge, derives a reference point, and shifts the resulting rectangle back onto the
 * screen.
 */
#include "tray/systray.h"

#include "accounts/accountmanager.h"
#include "activities/activitylistmodel.h"
#include "activities/quickmanagers.h"
#include "config/configfile.h"
#include "config/theme.h"
#include "dialogs/conflictsolver.h"
#include "folders/folderman.h"
#include "imageprovider.h"
#include "tray/accessiblequickitems.h"
#include "svgimageprovider.h"
#include "tray/userappsmodel.h"
#include "tray/usermodel.h"
#include "trayimageprovider.h"
#include "utility.h"
#include "widgets/commandwindows.h"

#include <QCoreApplication>
#include <QCursor>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImageReader>
#include <QLoggingCategory>
#include <QMenu>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QScreen>
#include <QThreadPool>

#include <algorithm>
#include <utility>

#include <fontconfig/fontconfig.h>

Q_LOGGING_CATEGORY(lcSystray, "corvane.gui.systray", QtInfoMsg)

namespace Kiv {

namespace {

// The QML files of the tray, inside the program's QML module.
const QString qmlModuleRoot = QStringLiteral("qrc:/qt/qml/com/corvane/desktopclient/");
// These paths are built from qmlModuleRoot during static initialisation, so they must stay below
// it: globals within one source file are initialised in the order they are written.
const QString trayWindowQml = qmlModuleRoot + QStringLiteral("tray/MainWindow.qml");
const QString callDialogQml = qmlModuleRoot + QStringLiteral("tray/CallNotificationDialog.qml");
const QString editLocallyDialogQml = qmlModuleRoot + QStringLiteral("tray/EditFileLocallyLoadingDialog.qml");
const QString tokenDiscoveryDialogQml = qmlModuleRoot + QStringLiteral("tray/EncryptionTokenDiscoveryDialog.qml");
const QString resolveConflictsDialogQml = qmlModuleRoot + QStringLiteral("activities/ResolveConflictsDialog.qml");
const QString fileDetailsWindowQml = qmlModuleRoot + QStringLiteral("filedetails/qml/FileDetailsWindow.qml");

// CommandWindows finds a window by its kind together with a file path, so the same file can have a
// details window and a move dialog at the same time.
const QString fileDetailsKind = QStringLiteral("file details");
const QString moveItemKind = QStringLiteral("move item");

// Registry keys under the current user where Windows keeps the taskbar's settings. The first is
// preferred and the second is the fallback; taskbarEdge() also uses their presence to decide
// whether the registry is consulted.
const QString stuckRects3 = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StuckRects3");
const QString stuckRects2 = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StuckRects2");

// Showing comes first, since a hidden window can neither be brought to the front nor take the
// focus.
void raiseWindow(QQuickWindow *window)
{
    window->show();
    window->raise();
    window->requestActivate();
}

} // namespace

// The object lives on the heap and is not destroyed with the statics, which would happen after the
// application object has gone.
Systray *Systray::instance()
{
    static Systray *systray = new Systray;
    return systray;
}

Systray *Systray::create(QQmlEngine *, QJSEngine *)
{
    auto systray = instance();
    // QML asks for its singleton here. Without C++ ownership the engine could delete an object
    // that the rest of the program still reaches through instance().
    QQmlEngine::setObjectOwnership(systray, QQmlEngine::CppOwnership);
    return systray;
}

// The managers are not known yet, so this first menu is built as if there were no accounts;
// setManagers() builds it again.
Systray::Systray()
    : QSystemTrayIcon(nullptr)
{
    setupContextMenu();

    connect(UserModel::instance(), &UserModel::currentUserChanged, this, &Systray::slotCurrentUserChanged);
    connect(UserModel::instance(), &UserModel::addAccount, this, &Systray::openAccountWizard);
    connect(UserModel::instance(), &UserModel::settingsRequested, this, &Systray::openSettings);
    connect(UserModel::instance(), &UserModel::confabMessageRequested, this, &Systray::showConfabMessage);
    connect(UserModel::instance(), &UserModel::callDialogRequested, this, &Systray::createCallDialog);
    connect(UserModel::instance(), &UserModel::navigationAppsChanged, this, &Systray::rebuildAppList);
    // The activity lists page in more rows only while this window shows them, a new user's too.
    connect(this, &Systray::isOpenChanged, this, &Systray::updateActivityPaging);
    connect(UserModel::instance(), &QAbstractItemModel::rowsInserted, this, &Systray::updateActivityPaging);

    connect(this, &QSystemTrayIcon::messageClicked, this, [this] {
        // The stored action is taken out before it runs, so a second click cannot run it again,
        // and an action that shows a new message with its own action does not have that one wiped
        // afterwards. If the context has gone, the action is dropped unrun.
        const auto action = std::exchange(_messageAction, nullptr);
        if (action && _messageActionContext)
            action();
    });
    // What is meant for the tray window before it was first shown builds it, and is told again once
    // the window listens.
    connect(this, &Systray::showErrorMessageDialog, this, [this](const QString &error) {
        // The repeated signal cannot loop: by then _trayWindow is set, so this handler does
        // nothing the second time. If the window cannot be built, the signal is not repeated.
        if (!_trayWindow && ensureTrayWindow())
            emit showErrorMessageDialog(error);
    });
    connect(this, &Systray::showFileDetails, this,
        [this](AccountState *accountState, const QString &localPath, FileDetailsPage page) {
            if (!_trayWindow && ensureTrayWindow())
                emit showFileDetails(accountState, localPath, page);
        });
}

void Systray::setManagers(AccountManager *accountManager, FolderMan *folderMan)
{
    // The old managers are disconnected before the new ones are stored, so a second call does not
    // leave the menu and the folder flag driven by both. Either argument may be null, which here
    // means no accounts or no folders.
    if (_accountManager)
        disconnect(_accountManager, nullptr, this, nullptr);
    if (_folderMan)
        disconnect(_folderMan, &FolderMan::folderListChanged, this, &Systray::slotSyncFoldersChanged);
    _accountManager = accountManager;
    _folderMan = folderMan;
    if (accountManager) {
        connect(accountManager, &AccountManager::accountAdded, this, &Systray::setupContextMenu);
        connect(accountManager, &AccountManager::accountRemoved, this, &Systray::setupContextMenu);
        connect(accountManager, &AccountManager::accountRemoved, this, &Systray::accountRemoved);
        // A newly added account brings up the tray window. showWindow() ignores this while the
        // window is open or before create() has run.
        connect(accountManager, &AccountManager::accountAdded, this, [this] { showWindow(); });
    }
    setupContextMenu();
    if (folderMan) {
        connect(folderMan, &FolderMan::folderListChanged, this, &Systray::slotSyncFoldersChanged);
        // folderListChanged tells of later changes only, so the folders that exist already are
        // counted by a direct call.
        slotSyncFoldersChanged(folderMan->folderMap());
    }
    QuickManagers::attach(_trayEngine, accountManager, folderMan);
    // An engine made before the managers were known gets providers that see them.
    if (_trayEngine)
        installImageProviders();
}

QList<AccountStatePtr> Systray::registeredAccounts() const
{
    return _accountManager ? _accountManager->accounts() : QList<AccountStatePtr>();
}

QString Systray::windowTitle() const
{
    return Theme::instance()->appNameGUI();
}

// True without a system tray, whatever the setting says, since there is then no icon to place the
// window at.
bool Systray::useNormalWindow() const
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return true;
    return ConfigFile().showMainDialogAsNormalWindow();
}

// ---- Context menu ------------------------------------------------------------------------------------

void Systray::setupContextMenu()
{
    // The old menu is deleted from the event loop, because a rebuild can start from one of its own
    // actions, such as adding an account. The whole menu is rebuilt when accounts come or go, as
    // its first entry depends on whether there are any.
    if (_contextMenu)
        _contextMenu->deleteLater();
    _contextMenu = new QMenu;
    _contextMenu->setAccessibleName(Theme::instance()->appNameGUI());
    setContextMenu(_contextMenu);

    if (!registeredAccounts().isEmpty()) {
        _contextMenu->addAction(tr("Open %1 Desktop").arg(QStringLiteral("VANDRA")), this, [this] { showWindow(); });
    } else {
        _contextMenu->addAction(tr("Add account"), this, &Systray::openAccountWizard);
    }
    auto pauseAction = _contextMenu->addAction(tr("Pause sync"), this, &Systray::slotPauseAllFolders);
    auto resumeAction = _contextMenu->addAction(tr("Resume sync"), this, &Systray::slotUnpauseAllFolders);
    _contextMenu->addAction(tr("Settings"), this, &Systray::openSettings);
    _contextMenu->addAction(tr("Help"), this, &Systray::openHelp);
    _contextMenu->addAction(tr("Exit %1").arg(Theme::instance()->appNameGUI()), this, &Systray::shutdown);

    // Pause and resume are worked out each time the menu opens, so folder changes need no tracking
    // in between. With three folders of which one is paused, both entries show, worded "for all";
    // with no folders neither shows. The direct connection makes the update finish before the menu
    // appears. The captured actions belong to the menu, and the connection ends with it.
    connect(
        _contextMenu, &QMenu::aboutToShow, this,
        [this, pauseAction, resumeAction] {
            const auto folders = _folderMan ? _folderMan->folderMap() : Folder::Map();
            bool anyUnpaused = false;
            bool anyPaused = false;
            for (const Folder *folder : folders) {
                if (folder->isSyncPaused())
                    anyPaused = true;
                else
                    anyUnpaused = true;
            }
            const bool several = folders.size() > 1;
            pauseAction->setText(several ? tr("Pause sync for all") : tr("Pause sync"));
            pauseAction->setVisible(anyUnpaused);
            pauseAction->setEnabled(anyUnpaused);
            resumeAction->setText(several ? tr("Resume sync for all") : tr("Resume sync"));
            resumeAction->setVisible(anyPaused);
            resumeAction->setEnabled(anyPaused);
        },
        Qt::DirectConnection);
}

// ---- Engine and tray window --------------------------------------------------------------------------

void Systray::setTrayEngine(QQmlApplicationEngine *trayEngine)
{
    // An engine made by trayEngine() is deleted here, while one handed in by a caller is left
    // alone. The owner is cleared too, so a caller that wants to keep it must set it again
    // afterwards.
    if (_ownsTrayEngine)
        delete _trayEngine;
    _ownsTrayEngine = false;
    _trayEngineOwner = nullptr;
    _trayEngine = trayEngine;
    if (!_trayEngine)
        return;
    installAccessibleQuickItems();
    // The engine does not take ownership of this factory, a member of the tray, and needs it
    // before it loads any QML.
    _trayEngine->setNetworkAccessManagerFactory(&_accessManagerFactory);
    // addImportPath() puts each new path at the front, so the modules in the resources are
    // searched before those beside the program.
    _trayEngine->addImportPath(QCoreApplication::applicationDirPath() + QStringLiteral("/qml"));
    _trayEngine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    QuickManagers::attach(_trayEngine, _accountManager, _folderMan);
    installImageProviders();
}

void Systray::installImageProviders()
{
    // Both callers check that there is an engine. The engine takes ownership of each provider it
    // is given, so every call makes new ones, which also carry the current account manager. The
    // old one is removed first to free its id.
    const std::pair<QString, QQmlImageProviderBase *> providers[] = {{QStringLiteral("avatars"),
                                                                         new ImageProvider(_accountManager)},
        {QStringLiteral("svgimage-custom-color"), new Ui::SvgImageProvider},
        {QStringLiteral("tray-image-provider"), new TrayImageProvider(_accountManager)}};
    for (const auto &[id, provider] : providers) {
        _trayEngine->removeImageProvider(id);
        _trayEngine->addImageProvider(id, provider);
    }
}

void Systray::setTrayEngineOwner(QObject *owner)
{
    // An engine this tray made already (to preload the window) moves to the new owner.
    if (_ownsTrayEngine && _trayEngine && owner) {
        // With its new parent the engine keeps everything it has loaded and is destroyed together
        // with that owner.
        _trayEngine->setParent(owner);
        _trayEngineOwner = owner;
        return;
    }
    // Any engine held so far is let go, and trayEngine() makes one for the new owner when it is
    // first needed. The owner is stored after this call because the call clears it. With a null
    // owner no engine is made later.
    setTrayEngine(nullptr);
    _trayEngineOwner = owner;
}

QQmlApplicationEngine *Systray::trayEngine()
{
    // The engine is made on first use as a child of the owner. setTrayEngine() resets both the
    // owner and the ownership flag, so the owner is copied beforehand and both are set afterwards.
    // Without an engine or an owner the result is null, which callers check for.
    if (!_trayEngine && _trayEngineOwner) {
        const QPointer<QObject> owner = _trayEngineOwner;
        setTrayEngine(new QQmlApplicationEngine(owner));
        _ownsTrayEngine = true;
        _trayEngineOwner = owner;
    }
    return _trayEngine;
}

void Systray::create()
{
    // Both branches are cast to QObject because the conditional operator needs a common type.
    // Without accounts the empty model stands in, so QML has a list to bind to.
    setActivityModel(registeredAccounts().isEmpty()
            ? static_cast<QObject *>(&_emptyActivityModel)
            : static_cast<QObject *>(UserModel::instance()->currentActivityModel()));
    // Hiding must come before the reset: hideWindow() does nothing without a window, and _isOpen
    // would then stay true and keep showWindow() from opening the next one. The new window is not
    // built here, just allowed, and ensureTrayWindow() builds it on demand.
    hideWindow();
    _trayWindow.reset();
    _trayWindowWanted = true;
    slotUpdateSyncPausedState();
    if (_folderMan)
        connect(_folderMan, &FolderMan::folderListChanged, this, &Systray::slotUpdateSyncPausedState,
            Qt::UniqueConnection);
}

void Systray::preloadTrayWindow()
{
    if (_trayWindow || _trayWindowPreload || !trayEngine())
        return;
    // The window's first text layout would read the font configuration, and its first image load the
    // image format plug-ins: a large part of making the window. Read and loaded on the pool meanwhile,
    // the window finds them ready.
    QThreadPool::globalInstance()->start([] {
        FcInit();
        QImageReader::supportedImageFormats();
    });
    // Compiled in the background and owned by the engine, so it goes with the engine if the window
    // is never asked for. Nothing is preloaded when the window exists, a preload is already there
    // or no engine can be had.
    _trayWindowPreload = new QQmlComponent(_trayEngine, QUrl(trayWindowQml), QQmlComponent::Asynchronous, _trayEngine);
}

// Lets a caller that keeps the main thread busy move the background load along without running the
// event loop. The null receiver means such events are delivered for every object of this thread,
// not just for the loader.
void Systray::serveTrayWindowPreload()
{
    // The loader thread's requests reach the main thread as posted events of type QEvent::User.
    if (isPreloadingTrayWindow())
        QCoreApplication::sendPostedEvents(nullptr, QEvent::User);
}

// Built on first use: compiling and laying out the window was a third of a start's work, and most
// starts never show it.
QQuickWindow *Systray::ensureTrayWindow()
{
    // Hands back the existing window, or null when create() has not run yet or no engine can be
    // had.
    if (_trayWindow || !_trayWindowWanted || !trayEngine())
        return _trayWindow.get();
    // Waits for a preload that is still under way, and reuses what it loaded.
    const std::unique_ptr<QQmlComponent> preload(_trayWindowPreload.data());
    // The preload is held by a local declared before this one, and locals die in reverse order, so
    // what it loaded stays referenced until this component is done. Every way out of the function
    // deletes it.
    QQmlComponent component(_trayEngine, QUrl(trayWindowQml));
    if (component.isError()) {
        qCWarning(lcSystray) << component.errorString();
        return nullptr;
    }
    // A failed build leaves _trayWindow null, so the next request tries again.
    _trayWindow.reset(qobject_cast<QQuickWindow *>(component.create()));
    if (!_trayWindow)
        qCWarning(lcSystray) << component.errorString();
    return _trayWindow.get();
}

void Systray::setActivityModel(QObject *model)
{
    if (_activityModel == model)
        return;
    _activityModel = model;
    emit activityModelChanged();
}

void Systray::slotCurrentUserChanged()
{
    // With no current user's model the empty one takes its place, so the QML lists are not bound
    // to null.
    QObject *model = UserModel::instance()->currentActivityModel();
    setActivityModel(model ? model : static_cast<QObject *>(&_emptyActivityModel));
    rebuildAppList();
}

void Systray::rebuildAppList()
{
    UserAppsModel::instance()->buildAppList(UserModel::instance()->currentUser());
}

void Systray::showWindow(WindowPosition position)
{
    // Nothing happens while the window is open or cannot be built. Otherwise it is positioned
    // before it is shown, so it does not appear in one place and jump to another, and the
    // activities are fetched after it counts as open.
    if (_isOpen || !ensureTrayWindow())
        return;
    if (position == WindowPosition::Center) {
        positionWindowAtScreenCenter(_trayWindow.get());
    } else {
        positionWindowAtTray(_trayWindow.get());
    }
    raiseWindow(_trayWindow.get());
    setIsOpen(true);
    UserModel::instance()->fetchCurrentActivityModel();
}

void Systray::positionWindowAtTray(QQuickWindow *window) const
{
    // As a normal window it is left where the window manager puts it.
    if (!QSystemTrayIcon::isSystemTrayAvailable() || ConfigFile().showMainDialogAsNormalWindow())
        return;
    // The size is read first and set again last, so the window keeps it through the move to
    // another screen.
    const QSize size = window->size();
    window->setPosition(computeWindowPosition(size.width(), size.height()));
    window->setScreen(currentScreen());
    window->resize(size);
}

void Systray::hideWindow()
{
    if (!_isOpen || !_trayWindow)
        return;
    _trayWindow->hide();
    setIsOpen(false);
}

// Signals on each call without comparing; showWindow() and hideWindow() check the old value first.
// The signal is also what passes the new state on to updateActivityPaging().
void Systray::setIsOpen(bool isOpen)
{
    _isOpen = isOpen;
    emit isOpenChanged();
}

void Systray::updateActivityPaging()
{
    // Every user is told, not just the current one, so switching users while the window is open
    // finds the right state. Inserted users are covered because the slot also runs on
    // rowsInserted.
    const auto users = UserModel::instance()->users();
    for (User *user : users)
        user->setTrayOpen(_isOpen);
}

void Systray::forceWindowInit(QQuickWindow *window) const
{
    // Showing the window once makes its platform window exist; hiding it right after keeps it off
    // the screen.
    window->show();
    window->hide();
}

void Systray::destroyDialog(QQuickWindow *window) const
{
    // The platform window goes at once, while the object waits for the event loop, so code of the
    // window that is still running can finish.
    window->destroy();
    window->deleteLater();
}

void Systray::showMessage(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon)
{
    // Also logged: on a desktop without a notification area this is the only trace of the message.
    qCInfo(lcSystray).noquote() << "Tray message:" << title << "-" << message;
    // A click on this message must not run the action that belonged to an earlier one.
    _messageAction = nullptr;
    QSystemTrayIcon::showMessage(title, message, icon, messageTimeoutMs);
}

void Systray::showMessageWithAction(const QString &title, const QString &message, QObject *context,
    std::function<void()> action)
{
    // showMessage() clears the stored action, so the new one has to be set after this call, not
    // before.
    showMessage(title, message, QSystemTrayIcon::Warning);
    _messageActionContext = context;
    _messageAction = std::move(action);
}

void Systray::showConfabMessage(const QString &title, const QString &message, const QString &replyTo,
    const QString &token, const AccountStatePtr &accountState)
{
    Q_UNUSED(replyTo)
    Q_UNUSED(token)
    Q_UNUSED(accountState)
    showMessage(title, message, QSystemTrayIcon::Information);
}

// ---- QML dialogs -------------------------------------------------------------------------------------

void Systray::createCallDialog(const Activity &callNotification, const AccountStatePtr &accountState)
{
    qCDebug(lcSystray) << "Starting a new call dialog for notification with id: " << callNotification.id
                       << "with text: " << callNotification.subject;
    // A call rings once: its id is remembered and later notifications with the same id are
    // ignored. The id is stored at the end, so a call whose dialog failed to load, or that came
    // before there was an engine, can still be shown when it is reported again.
    if (_callsAlreadyNotified.contains(callNotification.id) || !trayEngine())
        return;

    QVariantList links;
    for (const auto &link : callNotification.links) {
        // Each link becomes a map so that the dialog can read its fields by name, without the C++
        // type being known to QML.
        links.append(QVariantMap{{QStringLiteral("imageSource"), link.imageSource},
            {QStringLiteral("imageSourceHovered"), link.imageSourceHovered}, {QStringLiteral("label"), link.label},
            {QStringLiteral("link"), link.link}, {QStringLiteral("primary"), link.primary},
            {QStringLiteral("verb"), link.verb}});
    }
    const auto &confab = callNotification.confabNotificationData;
    const QVariantMap initialProperties{{QStringLiteral("accountState"), QVariant::fromValue(accountState.data())},
        {QStringLiteral("confabNotificationData"),
            QVariantMap{{QStringLiteral("conversationToken"), confab.conversationToken},
                {QStringLiteral("messageId"), confab.messageId}, {QStringLiteral("messageSent"), confab.messageSent},
                {QStringLiteral("userAvatar"), confab.userAvatar}}},
        {QStringLiteral("links"), links}, {QStringLiteral("subject"), callNotification.subject},
        {QStringLiteral("link"), callNotification.link}};

    QQmlComponent component(_trayEngine, QUrl(callDialogQml));
    if (component.isError()) {
        qCWarning(lcSystray) << component.errorString();
        return;
    }
    component.createWithInitialProperties(initialProperties);
    _callsAlreadyNotified.insert(callNotification.id);
}

void Systray::createEditFileLocallyLoadingDialog(const QString &fileName)
{
    // One dialog at a time: while it is open, a request for another file is ignored and the first
    // file name stays. The component is a local, but the dialog it creates outlives it.
    if (_editFileLocallyLoadingDialog || !trayEngine())
        return;
    qCDebug(lcSystray) << "Opening a file local editing dialog...";
    QQmlComponent component(_trayEngine, QUrl(editLocallyDialogQml));
    if (component.isError()) {
        qCWarning(lcSystray) << component.errorString();
        return;
    }
    _editFileLocallyLoadingDialog = component.createWithInitialProperties({{QStringLiteral("fileName"), fileName}});
}

void Systray::destroyEditFileLocallyLoadingDialog()
{
    if (!_editFileLocallyLoadingDialog)
        return;
    qCDebug(lcSystray) << "Closing a file local editing dialog...";
    // Deletion waits for the event loop, while the pointer is cleared at once, so a new dialog can
    // be opened before the old one is really gone. Calling this without a dialog does nothing.
    _editFileLocallyLoadingDialog->deleteLater();
    _editFileLocallyLoadingDialog = nullptr;
}

void Systray::createEncryptionTokenDiscoveryDialog()
{
    if (_encryptionTokenDiscoveryDialog || !trayEngine())
        return;
    qCDebug(lcSystray) << "Opening an encryption token discovery dialog...";
    QQmlComponent component(_trayEngine, QUrl(tokenDiscoveryDialogQml));
    if (component.isError()) {
        qCWarning(lcSystray) << component.errorString();
        return;
    }
    // If creation fails the pointer stays null, so a later request tries again instead of being
    // taken for a dialog already open.
    _encryptionTokenDiscoveryDialog = component.create();
}

void Systray::destroyEncryptionTokenDiscoveryDialog()
{
    if (!_encryptionTokenDiscoveryDialog)
        return;
    qCDebug(lcSystray) << "Closing an encryption token discovery dialog...";
    _encryptionTokenDiscoveryDialog->deleteLater();
    _encryptionTokenDiscoveryDialog = nullptr;
}

void Systray::createResolveConflictsDialog(const ActivityList &allConflicts)
{
    if (!trayEngine())
        return;
    QQmlComponent component(_trayEngine, QUrl(resolveConflictsDialogQml));
    if (component.isError()) {
        qCWarning(lcSystray) << component.errorString();
        return;
    }
    QObject *dialog = component.createWithInitialProperties(
        {{QStringLiteral("allConflicts"), QVariant::fromValue(allConflicts)}});
    if (!dialog) {
        qCWarning(lcSystray) << component.errorString();
        return;
    }
    // The object returned by the component belongs to the caller. With the application as parent
    // it is destroyed at exit at the latest, and the QML garbage collector leaves it alone.
    dialog->setParent(QCoreApplication::instance());
    if (auto window = qobject_cast<QQuickWindow *>(dialog))
        raiseWindow(window);
}

// ---- File-details windows ----------------------------------------------------------------------------

QList<QQuickWindow *> Systray::fileDetailsDialogs() const
{
    // CommandWindows hands out plain objects, so entries that are not Qt Quick windows are left
    // out.
    QList<QQuickWindow *> windows;
    for (QObject *window : CommandWindows::instance().windows(fileDetailsKind))
        if (auto *quickWindow = qobject_cast<QQuickWindow *>(window))
            windows.append(quickWindow);
    return windows;
}

bool Systray::raiseFileDetailDialogs(const QString &localPath)
{
    // A path raises the window of that one file, while an empty path raises all of them. The
    // result tells createFileDetailsDialog() whether a window is there already or has to be made.
    if (!localPath.isEmpty())
        return CommandWindows::instance().raise(fileDetailsKind, localPath) != nullptr;
    const QList<QQuickWindow *> windows = fileDetailsDialogs();
    for (QQuickWindow *window : windows)
        raiseWindow(window);
    return !windows.isEmpty();
}

void Systray::createFileDetailsDialog(const QString &localPath)
{
    if (raiseFileDetailDialogs(localPath)) {
        qCDebug(lcSystray) << "Reopening an existing file details dialog for " << localPath;
        return;
    }
    qCDebug(lcSystray) << "Opening new file details dialog for " << localPath;
    if (!trayEngine()) {
        qCWarning(lcSystray) << "Could not open file details dialog for" << localPath
                             << "as no tray engine was available";
        return;
    }
    FolderMan *folderMan = _folderMan;
    // The folder holding the file supplies the account state the window needs, so a path outside
    // every sync folder gets no window.
    const Folder *folder = folderMan ? folderMan->folderContainingPath(localPath) : nullptr;
    if (!folder) {
        qCWarning(lcSystray) << "Could not open file details dialog for" << localPath << "no responsible folder found";
        return;
    }
    QQmlComponent component(_trayEngine, QUrl(fileDetailsWindowQml));
    if (component.isError()) {
        qCWarning(lcSystray) << component.errorString();
        return;
    }
    QObject *object = component.createWithInitialProperties(
        {{QStringLiteral("accountState"), QVariant::fromValue(folder->accountState().data())},
            {QStringLiteral("localPath"), localPath}});
    auto window = qobject_cast<QQuickWindow *>(object);
    if (!window) {
        qCWarning(lcSystray) << "File details dialog window resulted in creation of object that was not a window!";
        // The object is of the wrong type and has no other owner, so it is deleted here; if
        // creation gave null, the delete does nothing.
        delete object;
        return;
    }
    // Every window stays tracked until it closes, when it is deleted.
    CommandWindows::instance().add(fileDetailsKind, localPath, window);
    raiseWindow(window);
}

void Systray::createShareDialog(const QString &localPath)
{
    // The window is made or raised first, since it must exist to hear the signal that selects its
    // page. If it could not be made, the signal is still sent.
    createFileDetailsDialog(localPath);
    showFileDetailsDialogPage(localPath, FileDetailsPage::Sharing);
}

void Systray::createFileActivityDialog(const QString &localPath)
{
    createFileDetailsDialog(localPath);
    showFileDetailsDialogPage(localPath, FileDetailsPage::Activity);
}

void Systray::showFileDetailsDialogPage(const QString &localPath, FileDetailsPage page)
{
    // The file's window, and the tray window's drawer, follow the signal.
    emit showFileDetailsPage(localPath, page);
}

void Systray::presentShareViewInTray(const QString &localPath)
{
    FolderMan *folderMan = _folderMan;
    const Folder *folder = folderMan ? folderMan->folderContainingPath(localPath) : nullptr;
    if (!folder) {
        qCWarning(lcSystray) << "Could not open file details view in tray for" << localPath
                             << "no responsible folder found";
        return;
    }
    qCDebug(lcSystray) << "Opening file details view in tray for " << localPath;
    // If the tray window has not been built yet, the handler set up in the constructor builds it
    // and sends this signal again.
    emit showFileDetails(folder->accountState().data(), localPath, FileDetailsPage::Sharing);
}

// ---- Moving an item ---------------------------------------------------------------------------------

void Systray::moveItemToChosenLocation(const QString &localFile, const QString &proposedPath)
{
    // One dialog per file: asking again brings the open one to the front, and its proposed path
    // stays.
    if (CommandWindows::instance().raise(moveItemKind, localFile))
        return;
    auto dialog = new QFileDialog(nullptr, tr("Select new location …"), proposedPath);
    // The dialog has no parent and deletes itself on closing, as nothing here keeps it for later.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setOption(QFileDialog::HideNameFilterDetails);
    dialog->selectFile(proposedPath);
    // The choice arrives after this method has returned, so the source path is captured by value.
    // Choosing nothing or the same path leaves the file alone.
    connect(dialog, &QFileDialog::fileSelected, this, [localFile](const QString &target) {
        if (target.isEmpty() || target == localFile)
            return;
        // The conflict solver carries out the move: the file acts as the local version and the
        // chosen path as the remote one, and keeping the local version is the wanted outcome.
        ConflictSolver solver;
        solver.setLocalVersionFilename(localFile);
        solver.setRemoteVersionFilename(target);
        if (!solver.executeSolution(ConflictSolver::KeepLocalVersion))
            qCWarning(lcSystray) << "Could not move" << localFile << "to" << target;
    });
    CommandWindows::instance().add(moveItemKind, localFile, dialog);
    // Unlike exec(), open() returns at once, so the rest of the tray keeps working while the
    // dialog is up.
    dialog->open();
}

// ---- Pause and resume --------------------------------------------------------------------------------

void Systray::setPauseOnAllFolders(bool pause)
{
    FolderMan *folderMan = _folderMan;
    if (!folderMan)
        return;
    // Folders are matched by their account state's pointer, so a folder whose account is not
    // registered is neither paused nor resumed.
    QSet<AccountState *> accounts;
    for (const auto &accountState : registeredAccounts())
        accounts.insert(accountState.data());
    for (Folder *folder : folderMan->folderMap()) {
        if (!accounts.contains(folder->accountState().data()))
            continue;
        // The flag is set before the running sync is ended, so the folder already counts as paused
        // when its run stops. Resuming just clears the flag.
        folder->setSyncPaused(pause);
        if (pause)
            folder->slotTerminateSync();
    }
}

void Systray::slotPauseAllFolders()
{
    setPauseOnAllFolders(true);
}

void Systray::slotUnpauseAllFolders()
{
    setPauseOnAllFolders(false);
}

void Systray::setSyncIsPaused(bool paused)
{
    // Set both before and after the folders change: each folder's syncPausedChanged can run
    // slotUpdateSyncPausedState(), which recomputes the flag halfway through. Pausing two folders
    // gives false after the first, since the second still syncs, so the requested value is put
    // back before the final signal.
    _syncIsPaused = paused;
    setPauseOnAllFolders(paused);
    _syncIsPaused = paused;
    emit syncIsPausedChanged();
}

void Systray::slotUpdateSyncPausedState()
{
    FolderMan *folderMan = _folderMan;
    // Starts as true, so with no folders or no manager the state reads as paused.
    bool allPaused = true;
    if (folderMan) {
        for (Folder *folder : folderMan->folderMap()) {
            // Each folder is watched before it is tested, so the one that ends the loop is watched
            // too. Folders after it can wait: the answer stays false while that one is unpaused,
            // and its own change runs this slot again and gets further. The unique connection
            // allows for these repeated runs.
            connect(folder, &Folder::syncPausedChanged, this, &Systray::slotUpdateSyncPausedState,
                Qt::UniqueConnection);
            if (!folder->isSyncPaused()) {
                allPaused = false;
                break;
            }
        }
    }
    _syncIsPaused = allPaused;
    emit syncIsPausedChanged();
}

void Systray::slotSyncFoldersChanged(const Folder::Map &map)
{
    const bool any = !map.isEmpty();
    // QML cares whether there are folders, not how many: going from one to two is silent, from
    // none to one is signalled.
    if (any == _anySyncFolders)
        return;
    _anySyncFolders = any;
    emit anySyncFoldersChanged();
}

// ---- Placement ---------------------------------------------------------------------------------------

Systray::TaskBarPosition Systray::taskbarOrientation()
{
    // The newer key is tried first, then the older. Without either, or when the setting is no
    // number, the bottom edge is assumed, as it is for numbers other than 0, 1 and 2.
    QString key = stuckRects3;
    if (!Utility::registryKeyExists(HKEY_CURRENT_USER, key))
        key = stuckRects2;
    if (!Utility::registryKeyExists(HKEY_CURRENT_USER, key))
        return TaskBarPosition::Bottom;
    bool isNumber = false;
    const int value = Utility::registryGetKeyValue(HKEY_CURRENT_USER, key, QStringLiteral("Settings")).toInt(&isNumber);
    if (!isNumber)
        return TaskBarPosition::Bottom;
    switch (value) {
    case 0:
        return TaskBarPosition::Left;
    case 1:
        return TaskBarPosition::Top;
    case 2:
        return TaskBarPosition::Right;
    default:
        return TaskBarPosition::Bottom;
    }
}

void Systray::setPlacementOverride(const QRect &screen, const QRect &available, const QPoint &iconCenter)
{
    // From this call on, the screen, the available area and the icon's position come from here
    // instead of the desktop, so placement can be computed without a real screen or icon.
    _placementOverridden = true;
    _overrideScreen = screen;
    _overrideAvailable = available;
    _overrideIconCenter = iconCenter;
}

QScreen *Systray::currentScreen() const
{
    // The screen under the mouse is preferred, as the user has most likely just clicked the icon
    // there. The cursor can be outside every screen, hence the primary one, which is null when
    // there are no screens at all; the two rectangle methods below then return an empty rectangle.
    if (QScreen *screen = QGuiApplication::screenAt(QCursor::pos()))
        return screen;
    return QGuiApplication::primaryScreen();
}

QRect Systray::currentScreenRect() const
{
    if (_placementOverridden)
        return _overrideScreen;
    const QScreen *screen = currentScreen();
    return screen ? screen->geometry() : QRect();
}

QRect Systray::availableGeometry() const
{
    if (_placementOverridden)
        return _overrideAvailable;
    const QScreen *screen = currentScreen();
    return screen ? screen->availableGeometry() : QRect();
}

QPoint Systray::calcTrayIconCenter() const
{
    if (_placementOverridden)
        return _overrideIconCenter;
    // Some desktops do not report where the icon is, and the rectangle is then invalid. The mouse
    // position serves as an estimate.
    const QRect iconGeometry = geometry();
    if (iconGeometry.isValid())
        return iconGeometry.center();
    return QCursor::pos(currentScreen());
}

QRect Systray::trayIconRect() const
{
    // When just a point is known, from an override or the cursor, the icon shrinks to one pixel,
    // so callers can use its edges without a special case.
    if (!_placementOverridden) {
        const QRect iconGeometry = geometry();
        if (iconGeometry.isValid())
            return iconGeometry;
    }
    const QPoint center = calcTrayIconCenter();
    return QRect(center, QSize(1, 1));
}

Systray::TaskBarPosition Systray::taskbarEdge() const
{
    if (Utility::registryKeyExists(HKEY_CURRENT_USER, stuckRects3)
        || Utility::registryKeyExists(HKEY_CURRENT_USER, stuckRects2)) {
        return taskbarOrientation();
    }
    // No taskbar settings: the panel holding the icon is the one outside the available area on the
    // icon's side, or else the nearer of the top and bottom edges.
    const QPoint icon = calcTrayIconCenter();
    const QRect screen = currentScreenRect();
    const QRect available = availableGeometry();
    // Both conditions are needed, since a screen can have panels on several sides. On a screen
    // starting at y 0 whose available area starts at 30, an icon at y 15 lies in the top panel.
    if (available.top() > screen.top() && icon.y() < available.top())
        return TaskBarPosition::Top;
    if (available.bottom() < screen.bottom() && icon.y() > available.bottom())
        return TaskBarPosition::Bottom;
    if (available.left() > screen.left() && icon.x() < available.left())
        return TaskBarPosition::Left;
    if (available.right() < screen.right() && icon.x() > available.right())
        return TaskBarPosition::Right;
    // On a screen 1080 high the middle is y 539, so an icon at y 10 gives the top edge. Left and
    // right are not guessed.
    return icon.y() < screen.center().y() ? TaskBarPosition::Top : TaskBarPosition::Bottom;
}

QPoint Systray::computeWindowReferencePoint() const
{
    const QPoint trayIconCenter = calcTrayIconCenter();
    const QRect available = availableGeometry();
    // A panel that the available area does not leave out (no window manager says where it is)
    // still must not be covered: the window keeps clear of the icon.
    const QRect icon = trayIconRect();
    // The point lies 4 pixels inside the stricter of two limits, the available area and the icon.
    // For a bottom taskbar with the available area ending at 1039 and the icon's top at 1048,
    // min(1039, 1047) - 4 gives 1035. If the area reached down to 1079, the icon would decide and
    // give 1043.
    switch (taskbarEdge()) {
    case TaskBarPosition::Bottom:
        return {trayIconCenter.x(), std::min(available.bottom(), icon.top() - 1) - 4};
    case TaskBarPosition::Left:
        return {std::max(available.left(), icon.right() + 1) + 4, trayIconCenter.y()};
    case TaskBarPosition::Top:
        return {trayIconCenter.x(), std::max(available.top(), icon.bottom() + 1) + 4};
    case TaskBarPosition::Right:
        return {std::min(available.right(), icon.left() - 1) - 4, trayIconCenter.y()};
    }
    Q_UNREACHABLE();
}

QRect Systray::clampToScreen(const QRect &rect, int margin) const
{
    const QRect screen = currentScreenRect();
    QRect result = rect;
    // A rectangle that crosses an edge is moved to stand margin pixels inside it, while one that
    // merely touches the edge stays put. With the screen's right at 1919, a right side of 1990 and
    // a margin of 4, it moves left by 75 to end at 1915. The size does not change.
    if (result.left() < screen.left())
        result.translate(margin + screen.left() - result.left(), 0);
    else if (result.right() > screen.right())
        result.translate(-(result.right() - (screen.right() - margin)), 0);
    if (result.top() < screen.top())
        result.translate(0, margin + screen.top() - result.top());
    else if (result.bottom() > screen.bottom())
        result.translate(0, -(result.bottom() - (screen.bottom() - margin)));
    return result;
}

QPoint Systray::computeWindowPosition(int width, int height) const
{
    const QPoint reference = computeWindowReferencePoint();
    const TaskBarPosition edge = taskbarEdge();
    QPoint topLeft;
    // The reference point becomes the middle of the side facing a top or bottom taskbar. With a
    // taskbar at the left or right, it becomes the upper corner nearest to it, so the window hangs
    // down from the icon's height.
    switch (edge) {
    case TaskBarPosition::Bottom:
        topLeft = {reference.x() - width / 2, reference.y() - height};
        break;
    case TaskBarPosition::Left:
        topLeft = reference;
        break;
    case TaskBarPosition::Top:
        topLeft = {reference.x() - width / 2, reference.y()};
        break;
    case TaskBarPosition::Right:
        topLeft = {reference.x() - width, reference.y()};
        break;
    }
    // The rectangle reaches from the corner to the corner plus the size.
    const QRect windowRect(topLeft, topLeft + QPoint(width, height));
    // For a bottom taskbar, reference (1800, 1035) and a window of 400 by 600, the corner is
    // (1600, 435). The right side at 2000 crosses 1919, so the window moves left by 85 and the
    // result is (1515, 435).
    const QRect adjusted = clampToScreen(windowRect, 4);
    qCDebug(lcSystray) << "taskbarScreenEdge:" << edge << "screenRect:" << currentScreenRect()
                       << "windowRect (reference)" << windowRect << "windowRect (adjusted)" << adjusted;
    return adjusted.topLeft();
}

void Systray::positionWindowAtScreenCenter(QQuickWindow *window) const
{
    if (!QSystemTrayIcon::isSystemTrayAvailable() || ConfigFile().showMainDialogAsNormalWindow())
        return;
    window->setScreen(currentScreen());
    // The middle of the available area is used, so panels are not counted. The position is a top
    // left corner, hence the half width and height taken off.
    const QPoint center = availableGeometry().center();
    window->setPosition(center - QPoint(window->width() / 2, window->height() / 2));
}

namespace {

// Stands in for the icon's position and the taskbar's edge when a notification is placed, so a
// fixed corner and the default case share the same arithmetic.
struct ForcedEdge {
    QPoint point;
    Systray::TaskBarPosition edge;
};

ForcedEdge forcedEdge(const QRect &area, const QPoint &iconCenter, Systray::TaskBarPosition taskbarEdge,
    Systray::NotificationPosition position)
{
    // A fixed corner brings its own edge, top for the two upper corners and bottom for the lower
    // ones. Default leaves the switch and keeps the real icon and taskbar. Callers use the point
    // to choose a side, not as a position.
    switch (position) {
    case Systray::NotificationPosition::TopLeft:
        return {{0, 0}, Systray::TaskBarPosition::Top};
    case Systray::NotificationPosition::TopRight:
        return {{area.width(), 0}, Systray::TaskBarPosition::Top};
    case Systray::NotificationPosition::BottomLeft:
        return {{0, area.height()}, Systray::TaskBarPosition::Bottom};
    case Systray::NotificationPosition::BottomRight:
        return {{area.width(), area.height()}, Systray::TaskBarPosition::Bottom};
    case Systray::NotificationPosition::Default:
        break;
    }
    return {iconCenter, taskbarEdge};
}

} // namespace

QPoint Systray::computeNotificationReferencePoint(int spacing, NotificationPosition position) const
{
    const QRect available = availableGeometry();
    const auto [point, edge] = forcedEdge(available, calcTrayIconCenter(), taskbarEdge(), position);
    const QPoint middle = available.center();
    // The point's half of the area picks the side. For an available area of 1920 by 1040 at the
    // origin, a bottom taskbar, an icon at (1800, 1060) and spacing 20, the middle is (959, 519)
    // and the result is (1899, 1019), near the lower right corner.
    const int leftOrRight = point.x() < middle.x() ? available.left() + spacing : available.right() - spacing;
    const int topOrBottom = point.y() < middle.y() ? available.top() + spacing : available.bottom() - spacing;
    switch (edge) {
    case TaskBarPosition::Bottom:
        return {leftOrRight, available.bottom() - spacing};
    case TaskBarPosition::Left:
        return {available.left() + spacing, topOrBottom};
    case TaskBarPosition::Top:
        return {leftOrRight, available.top() + spacing};
    case TaskBarPosition::Right:
        return {available.right() - spacing, topOrBottom};
    }
    Q_UNREACHABLE();
}

QPoint Systray::computeNotificationPosition(int width, int height, int spacing, NotificationPosition position) const
{
    const QPoint reference = computeNotificationReferencePoint(spacing, position);
    const QRect screen = currentScreenRect();
    const auto [point, edge] = forcedEdge(screen, calcTrayIconCenter(), taskbarEdge(), position);
    const QPoint middle = screen.center();
    QPoint topLeft;
    // The reference is the notification's outer corner, so the box extends from it towards the
    // middle: width is taken off on the right half and height on the lower half. With reference
    // (1899, 1019) and a box of 300 by 100 the top left corner is (1599, 919).
    switch (edge) {
    case TaskBarPosition::Bottom:
        topLeft = point.x() < middle.x() ? QPoint(reference.x(), reference.y() - height)
                                         : QPoint(reference.x() - width, reference.y() - height);
        break;
    case TaskBarPosition::Left:
        topLeft = point.y() < middle.y() ? reference : QPoint(reference.x(), reference.y() - height);
        break;
    case TaskBarPosition::Top:
        topLeft = point.x() < middle.x() ? reference : QPoint(reference.x() - width, reference.y());
        break;
    case TaskBarPosition::Right:
        topLeft = point.y() < middle.y() ? QPoint(reference.x() - width, reference.y())
                                         : QPoint(reference.x() - width, reference.y() - height);
        break;
    }
    const QRect windowRect(topLeft, topLeft + QPoint(width, height));
    // The spacing also serves as the margin here, so a box pushed back onto the screen keeps the
    // same distance from its edge.
    const QRect adjusted = clampToScreen(windowRect, spacing);
    qCDebug(lcSystray) << "taskbarScreenEdge:" << edge << "screenRect:" << screen << "windowRect (reference)"
                       << windowRect << "windowRect (adjusted)" << adjusted << "referencePoint" << reference;
    return adjusted.topLeft();
}

void Systray::positionNotificationWindow(QQuickWindow *window) const
{
    if (!QSystemTrayIcon::isSystemTrayAvailable() || ConfigFile().showMainDialogAsNormalWindow())
        return;
    window->setScreen(currentScreen());
    NotificationPosition position = NotificationPosition::Default;
    int spacing = 20;
    // Without a known icon position the default placement would follow the mouse, so it is
    // replaced, except when an override supplies the position.
    if (!geometry().isValid() && !_placementOverridden) {
        // The variable can hold a list such as "ubuntu:GNOME", so it is searched rather than
        // compared. On GNOME the notification goes flush into the upper right corner of the
        // available area; on other desktops it is centred instead.
        if (qEnvironmentVariable("XDG_CURRENT_DESKTOP").contains(QLatin1String("GNOME"))) {
            position = NotificationPosition::TopRight;
            spacing = 0;
        } else {
            positionWindowAtScreenCenter(window);
            return;
        }
    }
    window->setPosition(computeNotificationPosition(window->width(), window->height(), spacing, position));
}

} // namespace Kiv
