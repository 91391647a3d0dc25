#pragma once

#include "accounts/accountstate.h"

#include <QObject>
#include <QPointer>
#include <QUrl>

namespace Kiv {

class ActivityListModel;
class CaseClashFilenameDialog;
class ConflictDialog;
class Folder;
class InvalidFilenameDialog;
class UserModel;

/// Opens the windows the tray's models ask for: the conflict, invalid-name and case-clash dialogs of
/// activity rows, and the question before an account is removed; and the files and web pages they ask
/// to open. One dialog of each kind at a time: a new request closes the one still open.
class TrayDialogs : public QObject {
    Q_OBJECT

public:
    explicit TrayDialogs(QObject *parent = nullptr);
    ~TrayDialogs() override;

    /// The users' removal question and URLs, and the activity model of every user, now and later; once per
    /// model.
    void watch(UserModel *users);
    void watch(ActivityListModel *activities);

private:
    void openUrl(const QUrl &url);
    void openConflictDialog(Folder *folder, const QString &conflictedPath, const QString &basePath);
    void openInvalidFilenameDialog(const AccountPtr &account, Folder *folder, const QString &filePath,
        bool refusedByServer);
    void openCaseClashDialog(const AccountPtr &account, Folder *folder, const QString &conflictedPath,
        const QString &conflictTaggedPath, const QString &acceptedName);
    void askAccountRemoval(UserModel *users, const QString &accountName, const AccountStatePtr &accountState);

    QPointer<ConflictDialog> _conflictDialog;
    QPointer<InvalidFilenameDialog> _invalidFilenameDialog;
    QPointer<CaseClashFilenameDialog> _caseClashDialog;
};

} // namespace Kiv
