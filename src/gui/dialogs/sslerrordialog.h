#pragma once

#include "account/account.h"

#include <QDialog>
#include <QList>
#include <QSslCertificate>
#include <QSslError>

#include <memory>

namespace Kiv {

namespace Ui {
class SslErrorDialog;
}

/// "Untrusted Certificate": lists the certificates of a failed TLS connection that the user has not
/// approved yet, each with its errors and details, and lets the user trust them with a check box.
class SslErrorDialog : public QDialog {
    Q_OBJECT

public:
    explicit SslErrorDialog(AccountPtr account, QWidget *parent = nullptr);
    ~SslErrorDialog() override;

    /// Collects the failing certificates not approved before. True when there is none; otherwise
    /// fills the text browser and returns false.
    bool checkErrors(const QList<QSslError> &errors);
    /// True when all were approved before, else whether the user ticked the trust box.
    bool trustConnection();
    QList<QSslCertificate> newCertificates() const { return _unknownCerts; }
    /// The HTML text of the certificate's details.
    QString certificateHtml(const QSslCertificate &cert) const;

private:
    bool _allTrusted = false;
    QList<QSslCertificate> _unknownCerts;
    std::unique_ptr<Ui::SslErrorDialog> _ui;
    AccountPtr _account;
};

} // namespace Kiv
