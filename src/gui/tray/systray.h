#pragma once

#include "accounts/accountstate.h"
#include "activities/activitydata.h"
#include "folders/folder.h"
#include "tray/accessmanagerfactory.h"

#include <QMenu>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QSet>
#include <QStringListModel>
#include <QSystemTrayIcon>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

class QJSEngine;
class QQmlComponent;
class QQmlEngine;
class QScreen;

namespace Kiv {

class AccountManager;
class FolderMan;

/// The process-wide notification-area icon, made on first use and never deleted. It owns the tray's
/// QML engine, the tray window (MainWindow.qml) and the windows opened from QML files, places them
/// next to the icon, and pauses or resumes all sync folders. GUI thread only.
class Systray : public QSystemTrayIcon {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString windowTitle READ windowTitle CONSTANT)
    Q_PROPERTY(bool useNormalWindow READ useNormalWindow CONSTANT)
    Q_PROPERTY(bool syncIsPaused READ syncIsPaused WRITE setSyncIsPaused NOTIFY syncIsPausedChanged)
    Q_PROPERTY(bool anySyncFolders READ anySyncFolders NOTIFY anySyncFoldersChanged)
    Q_PROPERTY(bool isOpen READ isOpen WRITE setIsOpen NOTIFY isOpenChanged)
    Q_PROPERTY(bool enableAddAccount READ enableAddAccount CONSTANT)
    /// The current user's activity list; an empty model while there is no account.
    Q_PROPERTY(QObject *activityModel READ activityModel NOTIFY activityModelChanged)

public:
    enum class TaskBarPosition { Bottom = 0, Left, Top, Right };
    Q_ENUM(TaskBarPosition)
    enum class NotificationPosition { Default = 0, TopLeft, TopRight, BottomLeft, BottomRight };
    Q_ENUM(NotificationPosition)
    enum class WindowPosition { Default = 0, Center };
    Q_ENUM(WindowPosition)
    enum class FileDetailsPage { Activity = 0, Sharing };
    Q_ENUM(FileDetailsPage)

    /// How long a notification-area message stays up.
    static constexpr int messageTimeoutMs = 10000;

    static Systray *instance();
    static Systray *create(QQmlEngine *qmlEngine, QJSEngine *jsEngine);

    QString windowTitle() const;
    bool useNormalWindow() const;
    bool syncIsPaused() const { return _syncIsPaused; }
    bool anySyncFolders() const { return _anySyncFolders; }
    bool isOpen() const { return _isOpen; }
    /// A message whose click runs `action` (while `context` lives); a later message replaces it.
    void showMessageWithAction(const QString &title, const QString &message, QObject *context,
        std::function<void()> action);
    bool enableAddAccount() const { return true; }

    /// The managers the tray and the QML of its engine work with (not owned); the engine gets them
    /// attached (QuickManagers). A later call replaces them.
    void setManagers(AccountManager *accountManager, FolderMan *folderMan);
    /// The engine of the tray's QML windows; the caller keeps ownership.
    void setTrayEngine(QQmlApplicationEngine *trayEngine);
    /// The engine is made the first time a QML window is needed, as a child of owner: most starts
    /// never show one, and an engine costs start-up time, memory and a loader thread.
    void setTrayEngineOwner(QObject *owner);
    /// The engine, made now if it is still due; null when neither an engine nor an owner was given.
    QQmlApplicationEngine *trayEngine();
    /// Starts loading the tray window's QML (its imports, plug-ins and types) on the engine's loader
    /// thread, for a start that shows the window: the rest of the start goes on meanwhile.
    void preloadTrayWindow();
    /// Lets a preload under way go on while the main thread is busy with other work: the loader thread
    /// asks the main thread to initialise each plug-in it imports, and waits for the answer. Called
    /// between steps of such work; without a preload under way it does nothing.
    void serveTrayWindowPreload();
    bool isPreloadingTrayWindow() const { return _trayWindowPreload && _trayWindowPreload->isLoading(); }
    /// Readies the tray window (MainWindow.qml); it is built when first shown.
    void create();
    /// The tray window; null until it was first shown.
    QQuickWindow *trayWindow() const { return _trayWindow.get(); }
    QMenu *contextMenu() const { return _contextMenu; }
    /// The model the tray window lists while there is no account.
    QAbstractItemModel *emptyActivityModel() { return &_emptyActivityModel; }
    QObject *activityModel() const { return _activityModel; }

    void showConfabMessage(const QString &title, const QString &message, const QString &replyTo, const QString &token,
        const AccountStatePtr &accountState);
    void createCallDialog(const Activity &callNotification, const AccountStatePtr &accountState);
    void createEditFileLocallyLoadingDialog(const QString &fileName);
    void destroyEditFileLocallyLoadingDialog();
    /// The open busy dialog; null when none is open.
    QObject *editFileLocallyLoadingDialog() const { return _editFileLocallyLoadingDialog; }
    QObject *encryptionTokenDiscoveryDialog() const { return _encryptionTokenDiscoveryDialog; }
    void createShareDialog(const QString &localPath);
    void createFileActivityDialog(const QString &localPath);
    /// Raises the open file-details window for `localPath` (all of them for an empty path); true
    /// when there was one. The windows are command windows (`CommandWindows`): one per path, deleted
    /// when closed.
    bool raiseFileDetailDialogs(const QString &localPath = QString());
    bool raiseDialogs() { return raiseFileDetailDialogs(); }
    QList<QQuickWindow *> fileDetailsDialogs() const;
    bool hasCalledNotified(qint64 id) const { return _callsAlreadyNotified.contains(id); }

    void setPauseOnAllFolders(bool pause);
    /// Asks where to move `localFile` (starting at `proposedPath`) and moves it there; the next
    /// sync uploads it from its new place.
    void moveItemToChosenLocation(const QString &localFile, const QString &proposedPath);

    // Placement next to the taskbar; public for tests.
    static TaskBarPosition taskbarOrientation();
    /// The taskbar's edge: from the taskbar settings, or else from where the icon sits.
    TaskBarPosition taskbarEdge() const;
    QScreen *currentScreen() const;
    QRect currentScreenRect() const;
    QPoint calcTrayIconCenter() const;
    QPoint computeWindowReferencePoint() const;
    QPoint computeWindowPosition(int width, int height) const;
    QPoint computeNotificationReferencePoint(int spacing, NotificationPosition position) const;
    QPoint computeNotificationPosition(int width, int height, int spacing, NotificationPosition position) const;
    QRect clampToScreen(const QRect &rect, int margin) const;
    /// Seam for tests: the screen geometry, available geometry and icon centre used for placement.
    void setPlacementOverride(const QRect &screen, const QRect &available, const QPoint &iconCenter);

signals:
    void openAccountWizard();
    void openSettings();
    void openHelp();
    void shutdown();
    void showFileDetailsPage(const QString &fileLocalPath, Kiv::Systray::FileDetailsPage page);
    void showFileDetails(Kiv::AccountState *accountState, const QString &localPath,
        Kiv::Systray::FileDetailsPage fileDetailsPage);
    void showErrorMessageDialog(const QString &error);
    void syncIsPausedChanged();
    void anySyncFoldersChanged();
    void isOpenChanged();
    void activityModelChanged();
    void hideSettingsDialog();
    /// An account was removed (or wiped): the windows and the tray's drawer that show one of its files or
    /// calls close themselves, as what they show is no longer there.
    void accountRemoved(Kiv::AccountState *accountState);

public slots:
    void showMessage(const QString &title, const QString &message,
        QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information);
    void setupContextMenu();
    void slotCurrentUserChanged();
    void showWindow(Kiv::Systray::WindowPosition position = Kiv::Systray::WindowPosition::Default);
    void hideWindow();
    void setSyncIsPaused(bool paused);
    void setIsOpen(bool isOpen);
    void createResolveConflictsDialog(const Kiv::ActivityList &allConflicts);
    void createEncryptionTokenDiscoveryDialog();
    void destroyEncryptionTokenDiscoveryDialog();
    void presentShareViewInTray(const QString &localPath);
    void forceWindowInit(QQuickWindow *window) const;
    void positionWindowAtTray(QQuickWindow *window) const;
    void positionWindowAtScreenCenter(QQuickWindow *window) const;
    void positionNotificationWindow(QQuickWindow *window) const;
    void destroyDialog(QQuickWindow *window) const;

private slots:
    void slotUpdateSyncPausedState();
    void slotUnpauseAllFolders();
    void slotPauseAllFolders();
    void slotSyncFoldersChanged(const Kiv::Folder::Map &map);
    void updateActivityPaging();
    void rebuildAppList();

private:
    void setActivityModel(QObject *model);
    Systray();
    QList<AccountStatePtr> registeredAccounts() const;
    void createFileDetailsDialog(const QString &localPath);
    void showFileDetailsDialogPage(const QString &localPath, FileDetailsPage page);
    QQuickWindow *ensureTrayWindow();
    void installImageProviders();
    QRect availableGeometry() const;
    QRect trayIconRect() const;

    QPointer<AccountManager> _accountManager;
    QPointer<FolderMan> _folderMan;
    bool _isOpen = false;
    // What a click on the message shown last does; a message without one clears it.
    QPointer<QObject> _messageActionContext;
    std::function<void()> _messageAction;
    bool _syncIsPaused = true;
    bool _anySyncFolders = false;
    QPointer<QQmlApplicationEngine> _trayEngine;
    QPointer<QObject> _trayEngineOwner;
    bool _ownsTrayEngine = false;
    QPointer<QMenu> _contextMenu;
    std::unique_ptr<QQuickWindow> _trayWindow;
    QPointer<QQmlComponent> _trayWindowPreload; // a child of the engine
    bool _trayWindowWanted = false; // create() was called
    AccessManagerFactory _accessManagerFactory;
    QSet<qint64> _callsAlreadyNotified;
    QPointer<QObject> _editFileLocallyLoadingDialog;
    QPointer<QObject> _encryptionTokenDiscoveryDialog;
    QStringListModel _emptyActivityModel;
    QPointer<QObject> _activityModel;
    bool _placementOverridden = false;
    QRect _overrideScreen;
    QRect _overrideAvailable;
    QPoint _overrideIconCenter;
};

} // namespace Kiv
