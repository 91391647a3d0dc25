#pragma once

#include <QDialog>
#include <QHash>

#include <memory>

class QAction;
class QActionGroup;
class QToolBar;

namespace Kiv {

namespace Ui {
class SettingsDialog;
}

class Account;
class AccountManager;
class AccountState;
class FolderMan;

/// The settings window: a toolbar with one checkable button per account (newest leftmost), a
/// spacer and "General"; below it the page of the checked button. Account pages follow the
/// account manager while the window is open. Made by the tray controller, which deletes it on close
/// and answers its requests (the log window, folder changes). The managers are not owned.
class SettingsDialog : public QDialog {
    Q_OBJECT
    Q_PROPERTY(QWidget *currentPage READ currentPage NOTIFY currentPageChanged)

public:
    SettingsDialog(AccountManager *accountManager, FolderMan *folderMan, QWidget *parent = nullptr);
    ~SettingsDialog() override;

    QWidget *currentPage() const;
    /// The toolbar above the pages; its actions read: account buttons, spacer, General.
    QToolBar *toolBar() const { return _toolBar; }

signals:
    void styleChanged();
    void onActivate();
    void currentPageChanged();
    /// F12 or Ctrl+L.
    void logWindowRequested();
    /// From an account page.
    void folderChanged();
    void openFolderAlias(const QString &alias);

public slots:
    void showFirstPage();
    void showIssuesList(Kiv::AccountState *account);
    void slotSwitchPage(QAction *action);
    void accountAvatarChanged(Kiv::Account *account);
    void accountDisplayNameChanged(Kiv::Account *account);

protected:
    void changeEvent(QEvent *event) override;
    void accept() override;
    void reject() override;

private slots:
    void accountAdded(Kiv::AccountState *state);
    void accountRemoved(Kiv::AccountState *state);

private:
    QAction *createPageAction(const QString &iconPath, const QString &text);
    QString accountButtonLabel(const Account *account, int width) const;
    void applyPaletteColors();

    std::unique_ptr<Ui::SettingsDialog> _ui;
    AccountManager *_accountManager;
    FolderMan *_folderMan;
    QToolBar *_toolBar;
    QActionGroup *_actionGroup;
    QHash<QAction *, QWidget *> _actionPages;
    QHash<Account *, QAction *> _accountActions;
};

} // namespace Kiv
