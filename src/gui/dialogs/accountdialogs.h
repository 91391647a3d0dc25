#pragma once

#include "accounts/accountuidelegate.h"
#include "accounts/proxyauthuidelegate.h"

#include <QObject>
#include <QPointer>

namespace Kiv {

class ProxyAuthDialog;

/// Opens the windows the account manager and its accounts ask for (AccountUiDelegate): SSL error
/// dialogs, the proxy password (ProxyAuthUiDelegate), the legacy import questions. A lock-file error
/// goes out as lockFileError for the tray to show.
class AccountDialogs
    : public QObject
    , public AccountUiDelegate
    , public ProxyAuthUiDelegate {
    Q_OBJECT

public:
    explicit AccountDialogs(QObject *parent = nullptr);
    ~AccountDialogs() override;

    void setUpAccount(const AccountPtr &account) override;
    QStringList chooseLegacyAccounts(const QList<QPair<QString, QString>> &accounts) override;
    void showLegacyImportFailed() override;
    /// One proxy dialog, reused for every question.
    void askProxyCredentials(const QString &address, bool refused,
        std::function<void(std::optional<Credentials>)> answer) override;

signals:
    void lockFileError(const QString &message);

private:
    void giveProxyAnswer(std::optional<Credentials> credentials);

    QPointer<ProxyAuthDialog> _proxyDialog;
    std::function<void(std::optional<Credentials>)> _proxyAnswer;
};

} // namespace Kiv
