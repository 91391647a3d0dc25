#pragma once

#include <QSharedPointer>
#include <QWidget>

#include <memory>

class QShowEvent;

namespace Kiv {

namespace Ui {
class NetworkSettings;
}

class Account;
class AccountManager;
class FolderMan;
using AccountPtr = QSharedPointer<Account>;

/// The proxy and bandwidth page of one account. Every edit is stored on the account and saved at
/// once through `accountManager`; the page keeps the account alive for its own lifetime. The managers
/// are not owned; `folderMan`, which applies the bandwidth limits, may be null.
class NetworkSettings : public QWidget {
    Q_OBJECT

public:
    NetworkSettings(const AccountPtr &account, AccountManager *accountManager, FolderMan *folderMan,
        QWidget *parent = nullptr);
    ~NetworkSettings() override;

    QSize sizeHint() const override;

public slots:
    void saveProxySettings();
    void saveBWLimitSettings();
    void checkEmptyProxyHost();
    void checkAccountLocalhost();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void loadProxyFromAccount();

    std::unique_ptr<Ui::NetworkSettings> _ui;
    AccountPtr _account;
    AccountManager *_accountManager;
    FolderMan *_folderMan;
};

} // namespace Kiv
