#pragma once

#include "account/abstractsslerrorhandler.h"

namespace Kiv {

/// The program's answer to certificate errors of an account's requests. Refuses at once when the
/// account's host is under an active HSTS policy, accepts quietly when every failing certificate was
/// approved before, and otherwise asks the user with the "Untrusted Certificate" dialog.
class SslDialogErrorHandler : public AbstractSslErrorHandler {
public:
    SslDialogErrorHandler() = default;
    ~SslDialogErrorHandler() override;

    bool handleErrors(const QList<QSslError> &errors, const QSslConfiguration &conf, QList<QSslCertificate> *certs,
        AccountPtr account) override;
};

} // namespace Kiv
