#pragma once

#include "settings/folderstatusmodel.h"

#include <QHash>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QStringList>

#include <functional>

class QAction;
class QWidget;

namespace Kiv {

class Account;
class AccountState;
class EncryptFolderJob;
class Folder;
class MessageBar;

/// The end-to-end encryption section of an account page: the message bar "encryptionMessage" and its
/// actions (set-up, hardware token, mnemonic, forget, certificate migration), the fingerprints in its
/// tool tip, and the "Encrypt" entry of the sub-folder menu. A child of the page; the bar and the
/// model are the page's.
class AccountEncryptionSection : public QObject {
    Q_OBJECT

public:
    /// The page parents the section and the questions the library asks while setting up.
    AccountEncryptionSection(AccountState *accountState, MessageBar *bar, FolderStatusModel *model, QWidget *page);
    ~AccountEncryptionSection() override;

public slots:
    void setupE2eEncryption();
    void slotE2eEncryptionGenerateKeys();
    void slotE2eEncryptionInitializationFinished(bool isNewMnemonicGenerated);
    void slotE2eEncryptionMnemonicReady();
    void slotE2eEncryptionCertificateNeedMigration();
    void migrateCertificateForAccount(const QSharedPointer<Kiv::Account> &account);
    /// Shows the mnemonic in a dialog of its own; returns at once.
    void displayMnemonic(const QString &mnemonic);
    /// The SHA-256 fingerprints of this account's own and its pinned certificates, as the
    /// encryption bar's tool tip: for two users to compare.
    QString certificateFingerprintsText() const;
    /// Asks first; the data goes once the user agrees and the library reports it forgotten.
    void forgetEncryptionOnDeviceForAccount(const QSharedPointer<Kiv::Account> &account);
    void forgetE2eEncryption();
    void checkClientSideEncryptionState();
    void removeActionFromEncryptionMessage(const QString &actionId);
    void slotMarkSubfolderEncrypted(Kiv::FolderStatusModel::SubFolderInfo *folderInfo);
    void slotPossiblyUnblacklistE2EeFoldersAndRestartSync();

private:
    void updateBlackListAndScheduleFolderSync(const QStringList &blackList, Kiv::Folder *folder,
        const QStringList &foldersToRemoveFromBlacklist) const;
    void folderTerminateSyncAndUpdateBlackList(const QStringList &blackList, Kiv::Folder *folder,
        const QStringList &foldersToRemoveFromBlacklist);
    /// Puts an action of that id on the bar, running handler when triggered; an action of that id already
    /// on the bar stays as it is.
    void addEncryptionAction(const QString &text, const QString &id, const std::function<void()> &handler);
    /// Takes every action off the bar.
    void removeEncryptionActions();
    void setEncryptionMessageNeedsSetup();
    /// Opens the chooser of a hardware token certificate; choosing one starts the set-up with it.
    void openEncryptionTokenSelection();
    /// Tells the user (without blocking) why the sub-folder cannot be encrypted; true when it can.
    bool canEncryptFolder(FolderStatusModel::SubFolderInfo *folderInfo);
    /// Makes the remote folder encrypted once the user confirmed.
    void encryptFolder(const QByteArray &fileId, const QString &path, const QString &alias);
    /// Says what went wrong, and lists the folder's parent anew when folder (null once gone) still holds it.
    void onEncryptFolderFinished(EncryptFolderJob *job, Folder *folder, const QString &path, int status);

    AccountState *_accountState;
    MessageBar *_bar;
    FolderStatusModel *_model;
    QWidget *_page;
    QHash<QString, QMetaObject::Connection> _pendingBlackListUpdates;
    /// The bar's actions by id.
    QHash<QString, QPointer<QAction>> _actionsById;
    /// Set while the page waits for its account to connect before setting up the bar.
    QMetaObject::Connection _waitForConnection;
};

} // namespace Kiv
