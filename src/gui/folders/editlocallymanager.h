#pragma once

#include "accounts/accountstate.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>
#include <QSystemTrayIcon>

class QUrl;

namespace Kiv {

class AccountManager;
class EditLocallyJob;
class EditLocallyVerificationJob;
class FolderMan;

/// Takes "cv://open/<user id>/<path>?token=<token>" requests, has each confirmed by the server and then
/// runs one EditLocallyJob per token. Made by the application; lives in the GUI thread.
///
/// Running jobs are held by token until their first error or finished signal; they are then released
/// with deleteLater, because a job may still run code after emitting. What the tray shows meanwhile
/// (the loading dialog, balloons) is reported by signal, for the tray to connect.
class EditLocallyManager : public QObject {
    Q_OBJECT

public:
    struct EditLocallyInputData {
        QString userId;
        QString relPath;
        QString token;
    };

    /// Requests name accounts of accountManager and files in the folders of folderMan (neither owned).
    EditLocallyManager(AccountManager *accountManager, FolderMan *folderMan, QObject *parent = nullptr);
    ~EditLocallyManager() override;

    /// Three empty strings for an unusable URL.
    static EditLocallyInputData parseEditLocallyUrl(const QUrl &url);
    /// Tray balloon and a non-modal warning box; nothing waits for it.
    void showError(const QString &message, const QString &informativeText);

    bool hasVerificationJob(const QString &token) const { return _verificationJobs.contains(token); }
    bool hasEditLocallyJob(const QString &token) const { return _editLocallyJobs.contains(token); }

signals:
    /// The tray's loading dialog, open from loadingStarted (an empty name while the request is checked)
    /// until loadingFinished.
    void loadingStarted(const QString &fileName);
    void loadingFinished();
    /// A balloon of the tray.
    void messageToShow(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon);

public slots:
    void handleRequest(const QUrl &url);
    void verify(const Kiv::AccountStatePtr &accountState, const QString &relPath, const QString &token);
    void editLocally(const Kiv::AccountStatePtr &accountState, const QString &relPath, const QString &token);

private:
    QPointer<AccountManager> _accountManager;
    QPointer<FolderMan> _folderMan;
    QHash<QString, QSharedPointer<EditLocallyVerificationJob>> _verificationJobs;
    QHash<QString, QSharedPointer<EditLocallyJob>> _editLocallyJobs;
};

} // namespace Kiv
