#pragma once

#include "network/abstractcredentials.h"
#include "vandrasynclib.h"

namespace Kiv {

/// Credentials that add nothing to requests: for accounts that need no sign-in and for tests.
class VANDRASYNC_EXPORT DummyCredentials : public AbstractCredentials {
    Q_OBJECT

public:
    using AbstractCredentials::AbstractCredentials;

    QString authType() const override;
    QString user() const override;
    QString password() const override;
    QNetworkAccessManager *createQNAM() const override;
    bool ready() const override;
    void fetchFromKeychain(const QString &appName = QString()) override;
    void askFromUser() override;
    bool stillValid(QNetworkReply *reply) override;
    void persist() override;
    void invalidateToken() override;
    void forgetSensitiveData() override;

    QString _user;
    QString _password;
};

} // namespace Kiv
