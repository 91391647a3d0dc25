#pragma once

#include "accounts/accountuidelegate.h"

#include <QObject>

namespace Kiv {

/// Opens the windows the account manager and its accounts ask for (AccountUiDelegate): SSL error
/// dialogs, the proxy password, the legacy import questions. A lock-file error goes out as
/// lockFileError for the tray to show.
class AccountDialogs
    : public QObject
    , public AccountUiDelegate {
    Q_OBJECT

public:
    explicit AccountDialogs(QObject *parent = nullptr);

    void setUpAccount(const AccountPtr &account) override;
    QStringList chooseLegacyAccounts(const QList<QPair<QString, QString>> &accounts) override;
    void showLegacyImportFailed() override;

signals:
    void lockFileError(const QString &message);
};

} // namespace Kiv
