/*
 * Decides whether a TLS connection with certificate errors may go on, taking the outright refusals
 * first and the user's choice last. A missing argument or an active HSTS policy ends the call
 * before any dialog exists. SslErrorDialog then sorts the errors, and it is shown only when
 * approved certificates do not cover them all. The output list is written only on the two paths
 * that return true.
 */
#include "dialogs/ssldialogerrorhandler.h"

#include "dialogs/sslerrordialog.h"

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

    // This has to run before the dialog is created, otherwise the user could override HSTS with
    // the trust box.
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

    SslErrorDialog dialog(account);
    if (dialog.checkErrors(errors)) {
        *certs = dialog.newCertificates();
        return true;
    }
    // The library asks synchronously, so the question runs its own event loop.
    if (dialog.exec() != QDialog::Accepted || !dialog.trustConnection())
        return false;
    *certs = dialog.newCertificates();
    return true;
}

} // namespace Kiv
