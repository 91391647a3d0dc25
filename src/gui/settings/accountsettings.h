#pragma once

#include "pinstate.h"
#include "settings/accountsettingslog.h"
#include "settings/folderstatusmodel.h"

#include <QModelIndex>
#include <QStringList>
#include <QWidget>

#include <memory>

// Signals carry an AccountState pointer: its meta-type needs the whole class.
Q_MOC_INCLUDE("accounts/accountstate.h")

namespace Kiv {

namespace Ui {
class AccountSettings;
}

class AccountEncryptionSection;
class AccountManager;
class AccountState;
class Folder;
class FolderMan;
class FolderStatusDelegate;
class FolderStatusModel;
class FolderTreeActions;
class UserInfo;

/// The page of one account in the settings window: connection state, quota, the tree of the
/// account's sync folders, the network settings and the selective-sync strips. What the tree's menus
/// and clicks do is its FolderTreeActions', the end-to-end encryption bar its
/// AccountEncryptionSection's. A child of the settings window; it owns neither the account state nor
/// the managers.
class AccountSettings : public QWidget {
    Q_OBJECT
    Q_PROPERTY(AccountState *accountState MEMBER _accountState)

public:
    AccountSettings(AccountState *accountState, AccountManager *accountManager, FolderMan *folderMan,
        QWidget *parent = nullptr);
    ~AccountSettings() override;

    QSize sizeHint() const override { return {800, 500}; }
    AccountState *accountState() const { return _accountState; }
    /// The alias of the folder tree's current row; empty without a valid current index.
    QString selectedFolderAlias() const;
    FolderStatusModel *model() const { return _model; }
    AccountEncryptionSection *encryptionSection() const { return _encryption; }
    FolderTreeActions *folderActions() const { return _folderActions; }

signals:
    void folderChanged();
    void openFolderAlias(const QString &alias);
    void showIssuesList(Kiv::AccountState *account);
    void styleChanged();

public slots:
    void slotUpdateQuota(qint64 total, qint64 used);
    void slotAccountStateChanged();
    void slotStyleChanged();
    void slotHideSelectiveSyncWidget();

protected slots:
    void slotToggleSignInState();
    void refreshSelectiveSyncStatus();
    void slotSelectiveSyncChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles);
    void doExpand();
    void slotLinkActivated(const QString &link);

protected:
    bool event(QEvent *event) override;

private:
    void showConnectionLabel(const QString &message, QStringList errors = {});
    void customizeStyle();

    std::unique_ptr<Ui::AccountSettings> _ui;
    AccountManager *_accountManager;
    FolderMan *_folderMan;
    FolderStatusModel *_model;
    FolderStatusDelegate *_delegate;
    AccountState *_accountState;
    std::unique_ptr<UserInfo> _userInfo;
    AccountEncryptionSection *_encryption;
    FolderTreeActions *_folderActions;
};

} // namespace Kiv
