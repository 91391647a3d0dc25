#pragma once

#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QToolButton>

class QMenu;

namespace Kiv {

class AccountState;

/// The lock button of an account page: its icon and tool tip tell whether the connection to the
/// server is encrypted; its menu describes the connection and the server's certificate chain.
class SslButton : public QToolButton {
    Q_OBJECT

public:
    explicit SslButton(QWidget *parent = nullptr);
    ~SslButton() override;

    /// Shows the button for a connected account and remembers it; hides it otherwise.
    void showAccountState(Kiv::AccountState *accountState);

    /// One sub-menu with the certificate's details; `position` counts from the root of the chain.
    QMenu *makeCertificateMenu(QWidget *parent, const QSslCertificate &cert, const QList<QSslCertificate> &userApproved,
        int position, const QList<QSslCertificate> &systemCaCertificates);
    /// One row of the details table, or nothing for an empty value.
    static QString detailsRow(const QString &label, const QString &value);

public slots:
    void slotUpdateMenu();

private:
    QPointer<AccountState> _accountState;
    QMenu *_menu;
};

} // namespace Kiv
