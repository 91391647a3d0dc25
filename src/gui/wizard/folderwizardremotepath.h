#pragma once

#include "account/account.h"
#include "wizard/folderwizardchoice.h"
#include "wizard/formatwarningswizardpage.h"

#include <QMap>
#include <QStringList>
#include <QTimer>

#include <memory>

class QNetworkReply;
class QTreeWidgetItem;

namespace Kiv {

namespace Ui {
class FolderWizardTargetPage;
}

class FolderMan;
class LsColJob;

/// Page 1 of the add-folder wizard: the remote folder, picked in a lazily listed tree of the
/// server's folders or typed; can create a folder on the server. Sets the target path of the wizard's choice.
/// A folder that overlaps one of `folderMan`'s (not owned) is refused.
class FolderWizardRemotePath : public FormatWarningsWizardPage {
    Q_OBJECT

public:
    /// A typed path is listed this long after the last edit.
    static constexpr int typedPathDelayMs = 500;

    /// choice (not owned) is the wizard's; the page sets its target path.
    FolderWizardRemotePath(const AccountPtr &account, const FolderMan *folderMan, FolderWizardChoice *choice);
    ~FolderWizardRemotePath() override;

    void initializePage() override;
    void cleanupPage() override;
    bool isComplete() const override;

protected:
    void changeEvent(QEvent *event) override;

protected slots:
    void showWarn(const QString &message = QString()) const;
    void slotAddRemoteFolder();
    void slotCreateRemoteFolder(const QString &folder);
    void slotHandleMkdirNetworkError(QNetworkReply *reply);
    void slotUpdateDirectories(const QStringList &paths);
    void slotGatherEncryptedPaths(const QString &path, const QMap<QString, QString> &properties);
    void slotRefreshFolders();
    void slotItemExpanded(QTreeWidgetItem *item);
    void slotCurrentItemChanged(QTreeWidgetItem *current);
    void slotFolderEntryEdited(const QString &text);
    void slotLsColFolderEntry();
    void slotTypedPathFound(const QStringList &subpaths);

private slots:
    void changeStyle();

private:
    LsColJob *startFolderListing(const QString &path);
    void handleLsColNetworkError(LsColJob *job, QNetworkReply *reply);
    void createRemoteFolderFinished(const QString &path);
    bool selectTreeItemForPath(const QString &path);
    void insertFolderPath(QTreeWidgetItem *parent, QStringList parts);

    std::unique_ptr<Ui::FolderWizardTargetPage> _ui;
    AccountPtr _account;
    const FolderMan *_folderMan;
    FolderWizardChoice *_choice;
    QTimer _lscolTimer;
    QStringList _encryptedPaths;
    /// The message area shows an overlap with a synced folder.
    mutable bool _showsOverlap = false;
};

} // namespace Kiv
