/*
 * Decides whether a connection with certificate errors may go on. It agrees only when every
 * reported error concerns a certificate the account has already approved. A missing output list, a
 * missing account or a live HSTS policy for the account's host ends in refusal before the
 * approvals are read.
 */
#include "ssldialogerrorhandler.h"

#include <QHstsPolicy>
#include <QLoggingCategory>
#include <QNetworkAccessManager>

Q_LOGGING_CATEGORY(lcSslErrorHandler, "corvane.gui.sslerrordialog", QtInfoMsg)

namespace Kiv {

SslDialogErrorHandler::~SslDialogErrorHandler() = default;

bool SslDialogErrorHandler::handleErrors(const QList<QSslError> &errors, const QSslConfiguration &conf,
    QList<QSslCertificate> *certs, AccountPtr account)
{
    Q_UNUSED(conf)
    if (!certs) {
        qCCritical(lcSslErrorHandler) << "Certs parameter required but is NULL!";
        return false;
    }
    if (!account)
        return false;

    // HSTS comes before the approved list because strict transport security allows no exceptions:
    // while the policy holds, even a certificate approved earlier is refused.
    if (auto *manager = account->networkAccessManager(); manager && manager->isStrictTransportSecurityEnabled()) {
        const QString host = account->url().host();
        const auto policies = manager->strictTransportSecurityHosts();
        for (const auto &policy : policies) {
            if (policy.host() == host && !policy.isExpired()) {
                qCInfo(lcSslErrorHandler) << "SSL certificate error, but HSTS is active. Rejecting connection.";
                return false;
            }
        }
    }

    const QList<QSslCertificate> approved = account->approvedCerts();
    QList<QSslError> newErrors;
    for (const QSslError &error : errors) {
        if (!approved.contains(error.certificate()))
            newErrors.append(error);
    }
    // Nothing is newly approved here, so the caller gets an empty list. An empty errors list ends
    // here too and is accepted.
    if (newErrors.isEmpty()) {
        certs->clear();
        return true;
    }

    // TODO: ask the user with the certificate dialog ("Untrusted Certificate") once it exists; until
    // then a certificate nobody approved is never trusted.
    for (const QSslError &error : std::as_const(newErrors))
        qCWarning(lcSslErrorHandler) << "Rejecting untrusted certificate for" << account->url().host() << ":"
                                     << error.errorString();
    return false;
}

} // namespace Kiv
