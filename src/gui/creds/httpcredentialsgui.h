#pragma once

#include "httpcredentials.h"

namespace Kiv {

/// Basic-authentication credentials that ask the user for the password in a small dialog, after
/// checking that the server still signs in with basic authentication.
class HttpCredentialsGui : public HttpCredentials
{
    Q_OBJECT

public:
    HttpCredentialsGui();
    HttpCredentialsGui(const QString &user, const QString &password, const QByteArray &clientCertBundle,
        const QByteArray &clientCertPassword);

    void askFromUser() override;

    /// The "Click here" link to the server page where the user makes an app password; empty for
    /// servers older than 11.
    static QString appPasswordHintText(Account *account);

private slots:
    void askFromUserAsync() override;
    void showDialog();
};

} // namespace Kiv
