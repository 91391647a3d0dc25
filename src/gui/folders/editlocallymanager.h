#pragma once

#include "accounts/accountstate.h"

#include <QHash>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QSystemTrayIcon>

class QUrl;

namespace Kiv {

class EditLocallyJob;
class EditLocallyVerificationJob;

/// Takes "cv://open/<user id>/<path>?token=<token>" requests, has each confirmed by the server and then
/// runs one EditLocallyJob per token. A process-wide singleton living in the GUI thread, never deleted.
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

    static EditLocallyManager *instance();

    /// Three empty strings for an unusable URL.
    static EditLocallyInputData parseEditLocallyUrl(const QUrl &url);
    /// Tray balloon and a non-modal warning box; nothing waits for it.
    static void showError(const QString &message, const QString &informativeText);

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
    EditLocallyManager();

    QHash<QString, QSharedPointer<EditLocallyVerificationJob>> _verificationJobs;
    QHash<QString, QSharedPointer<EditLocallyJob>> _editLocallyJobs;
};

} // namespace Kiv
