#pragma once

#include "account/httpcredentials.h"

#include <QPointer>
#include <QTimer>

class QInputDialog;

namespace Kiv {

class DetermineAuthTypeJob;

/// Basic-authentication credentials that ask the user for the password in a small dialog, after
/// checking that the server still signs in with basic authentication.
class HttpCredentialsGui : public HttpCredentials {
    Q_OBJECT

public:
    HttpCredentialsGui();
    HttpCredentialsGui(const QString &user, const QString &password, const QByteArray &clientCertBundle,
        const QByteArray &clientCertPassword);
    ~HttpCredentialsGui() override;

    void askFromUser() override;
    void stopAsking() override;

    /// The "Click here" link to the server page where the user makes an app password; empty for
    /// servers older than 11.
    static QString appPasswordHintText(Account *account);

    /// The password dialog for `user` of the account, not yet opened: deletes itself when closed.
    /// Also asked by web-flow credentials of a server that has no browser login.
    /// `refused`: the server refused the password last sent, which the dialog says.
    static QInputDialog *createPasswordDialog(Account *account, const QString &user, const QString &previousPassword,
        const QString &keychainError = QString(), bool refused = false);

private slots:
    void askFromUserAsync() override;
    void showDialog();

private:
    void setUpAskTimer();

    QTimer _askTimer;
    QPointer<DetermineAuthTypeJob> _authTypeProbe;
    QPointer<QInputDialog> _dialog;
};

} // namespace Kiv
