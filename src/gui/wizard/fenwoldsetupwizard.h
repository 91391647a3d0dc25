#pragma once

#include "wizard/wizardproxysettingsdialog.h"

#include <QByteArray>
#include <functional>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QUrl>

class QNetworkReply;

namespace Kiv {

class AccountManager;
class AccountState;
class CheckServerJob;
class EntityExistsJob;
class FenwoldWizard;
class FolderMan;

/// Parses the exception class name and message of a WebDAV error reply (400, 403 or 415) without
/// consuming the body; both empty when there is none.
QPair<QByteArray, QByteArray> getExceptionFromReply(QNetworkReply *reply);

/// The controller of the account setup wizard: owns the window (FenwoldWizard), runs the server
/// discovery and the credential test, creates the local and remote folders and at the end hands
/// the account to `accountManager` and its first folder to `folderMan` (neither owned; `folderMan` may
/// be null: no folder is added). At most one lives; it ends with fenWoldWizardDone (1: an account was
/// registered, 0: the user left) and deletes itself when the window finishes.
///
/// Nothing of the set-up is stored before the account is registered: the credentials reach the
/// keychain only then, so a wizard that is left behind leaves no secret behind.
///
/// `Fenwold` is the older client this one continues; the set-up wizard's classes kept its name (the
/// README's code map lists the names that stayed).
class FenwoldSetupWizard : public QObject {
    Q_OBJECT

public:
    FenwoldSetupWizard(AccountManager *accountManager, FolderMan *folderMan, QObject *parent = nullptr);
    ~FenwoldSetupWizard() override;

    /// Opens the wizard with these managers, or raises the open one. `amember` of `obj` gets
    /// fenWoldWizardDone's result.
    template <typename Receiver>
    static void openSetupWizard(AccountManager *accountManager, FolderMan *folderMan, Receiver *obj,
        void (Receiver::*amember)(int), QWidget *parent)
    {
        openSetupWizard(accountManager, folderMan, obj,
            std::function<void(int)>([obj, amember](int result) { (obj->*amember)(result); }), parent);
    }
    /// The same with a function run in `obj`'s context.
    static void openSetupWizard(AccountManager *accountManager, FolderMan *folderMan, QObject *obj,
        std::function<void(int)> done, QWidget *parent);
    /// Raises the open wizard and answers true; false when none is open.
    static bool raiseWizardIfOpen();
    /// The live controller, or null.
    static FenwoldSetupWizard *instance();

    void start();
    FenwoldWizard *wizard() const { return _fenwoldWizard; }
    /// The server folder of the first sync folder; start() takes the theme's default.
    void setRemoteFolder(const QString &remoteFolder);

signals:
    void fenWoldWizardDone(int result);

private slots:
    void slotCheckServer(const QUrl &serverURL,
        const Kiv::WizardProxySettingsDialog::WizardProxySettings &proxySettings);
    void slotSystemProxyLookupDone(const QNetworkProxy &proxy);
    void slotFindServer();
    void slotFindServerBehindRedirect();
    void slotFoundServer(const QUrl &url, const QJsonObject &info);
    void slotNoServerFoundTimeout(const QUrl &url);
    void slotDetermineAuthType();
    void slotConnectToFWUrl(const QString &url);
    void slotCreateLocalAndRemoteFolders(const QString &localFolder, const QString &remoteFolder);
    void slotCreateRemoteFolderFinished(QNetworkReply *reply);
    void slotAssistantFinished(int result);
    void slotSkipFolderConfiguration();

private:
    void testFenWoldConnect();
    void noServerFound(const CheckServerJob *job, QNetworkReply *reply);
    void remoteFolderExists(const EntityExistsJob *job, QNetworkReply *reply);
    void startRemoteFolderCreation();
    void reportFolderOutcome(bool success);
    AccountState *applyAccountChanges();
    void addFolderAndFinish(AccountState *accountState);
    void startFromScratchOrAsk(AccountState *accountState, const QString &localFolder);
    void finish(int result);
    void authErrorOfJob(QNetworkReply *reply, const QString &jobErrorString);
    static bool checkDowngradeAdvised(QNetworkReply *reply);

    AccountManager *_accountManager;
    FolderMan *_folderMan;
    FenwoldWizard *_fenwoldWizard;
    QString _remoteFolder;
    bool _finished = false;

    static QPointer<FenwoldSetupWizard> _instance;
};

} // namespace Kiv
