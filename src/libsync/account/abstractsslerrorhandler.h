#pragma once

#include "vandrasynclib.h"

#include <QList>
#include <QSharedPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>

namespace Kiv {

class Account;
using AccountPtr = QSharedPointer<Account>;

/// Decides about TLS errors of an account's requests (the GUI asks the user). The account owns it.
class VANDRASYNC_EXPORT AbstractSslErrorHandler {
public:
    virtual ~AbstractSslErrorHandler() = default;

    /// Returns true to go on with the connection; certificates put into certs are accepted from
    /// now on (the account adds them to its approved certificates).
    virtual bool handleErrors(const QList<QSslError> &errors, const QSslConfiguration &conf,
        QList<QSslCertificate> *certs, AccountPtr account)
        = 0;
};

} // namespace Kiv
