/*
 * Shows whether an account's connection is encrypted and builds a menu that describes it.
 * showAccountState sets the icon and the texts and remembers the account state; slotUpdateMenu
 * reads that state each time the menu is about to open, so the menu follows the connection without
 * being told of changes. For https it lists the cipher and then the certificate chain, with one
 * sub-menu from makeCertificateMenu per certificate. _accountState is a guarded pointer that turns
 * null when the state is destroyed, and the menu then stays empty.
 */
#include "settings/sslbutton.h"

#include "account/account.h"
#include "accounts/accountstate.h"
#include "utility.h"

#include <QCryptographicHash>
#include <QLabel>
#include <QLoggingCategory>
#include <QMenu>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QWidgetAction>

Q_LOGGING_CATEGORY(lcSsl, "corvane.gui.ssl", QtInfoMsg)

namespace Kiv {

namespace {

// A certificate field can occur several times: "A" and "B" become "A;B". A missing field gives an
// empty string, which detailsRow turns into no row at all.
QString joined(const QStringList &names)
{
    return names.join(QLatin1Char(';'));
}

} // namespace

SslButton::SslButton(QWidget *parent)
    : QToolButton(parent)
    , _menu(new QMenu(this))
{
    setPopupMode(QToolButton::InstantPopup);
    setAutoRaise(true);
    connect(_menu, &QMenu::aboutToShow, this, &SslButton::slotUpdateMenu);
    setMenu(_menu);
}

SslButton::~SslButton() = default;

// Both arguments go into the markup as they are, so the caller has to escape plain text first.
// This lets a value carry its own line breaks, as the SHA-256 row does.
QString SslButton::detailsRow(const QString &label, const QString &value)
{
    if (value.isEmpty())
        return {};
    return QStringLiteral("<tr><td style=\"vertical-align: top;\"><b>") + label
        + QStringLiteral("</b></td><td style=\"vertical-align: bottom;\">") + value + QStringLiteral("</td></tr>");
}

// Gathers the fields as plain text, turns them into an HTML table and puts that into a label
// inside a new sub-menu. Text taken from the certificate goes through Utility::escape, because the
// label renders rich text. The menu and its widget action become children of `parent`, which is
// how slotUpdateMenu finds and deletes them later.
QMenu *SslButton::makeCertificateMenu(QWidget *parent, const QSslCertificate &cert,
    const QList<QSslCertificate> &userApproved, int position, const QList<QSslCertificate> &systemCaCertificates)
{
    const QString cn = joined(cert.subjectInfo(QSslCertificate::CommonName));
    const QString ou = joined(cert.subjectInfo(QSslCertificate::OrganizationalUnitName));
    const QString org = joined(cert.subjectInfo(QSslCertificate::Organization));
    const QString country = joined(cert.subjectInfo(QSslCertificate::CountryName));
    const QString state = joined(cert.subjectInfo(QSslCertificate::StateOrProvinceName));
    QString issuer = joined(cert.issuerInfo(QSslCertificate::CommonName));
    // An issuer without a common name is shown by its organizational unit.
    if (issuer.isEmpty())
        issuer = joined(cert.issuerInfo(QSslCertificate::OrganizationalUnitName));
    const QString sha1 = Utility::formatFingerprint(cert.digest(QCryptographicHash::Sha1).toHex(), false);
    const QByteArray sha256 = cert.digest(QCryptographicHash::Sha256).toHex();
    // The 64 hex digits are split into two lines of 32. The halves are escaped one by one, so that
    // the line break between them stays markup.
    const QString sha256escaped = Utility::escape(Utility::formatFingerprint(sha256.left(sha256.length() / 2), false))
        + QStringLiteral("<br/>") + Utility::escape(Utility::formatFingerprint(sha256.mid(sha256.length() / 2), false));
    const QString serial = QString::fromUtf8(cert.serialNumber());
    const QString effectiveDate = cert.effectiveDate().date().toString(Qt::TextDate);
    const QString expiryDate = cert.expiryDate().date().toString(Qt::TextDate);
    const QString sna = QStringList(cert.subjectAlternativeNames().values()).join(QLatin1Char(' '));

    QString details;
    details += QStringLiteral("<html><body>");
    details += QStringLiteral("<h3>") + tr("Certificate Details") + QStringLiteral("</h3>");
    details += QStringLiteral("<table>");
    details += detailsRow(tr("Common Name (CN):"), Utility::escape(cn));
    // The names were joined with spaces, and each space becomes a line break here. This must
    // follow the escaping, or the breaks would be shown as text.
    details += detailsRow(tr("Subject Alternative Names:"),
        Utility::escape(sna).replace(QLatin1Char(' '), QStringLiteral("<br/>")));
    details += detailsRow(tr("Organization (O):"), Utility::escape(org));
    details += detailsRow(tr("Organizational Unit (OU):"), Utility::escape(ou));
    details += detailsRow(tr("State/Province:"), Utility::escape(state));
    details += detailsRow(tr("Country:"), Utility::escape(country));
    details += detailsRow(tr("Serial:"), Utility::escape(serial));
    details += QStringLiteral("</table>");
    details += QStringLiteral("<h3>") + tr("Issuer") + QStringLiteral("</h3>");
    details += QStringLiteral("<table>");
    details += detailsRow(tr("Issuer:"), Utility::escape(issuer));
    details += detailsRow(tr("Issued on:"), Utility::escape(effectiveDate));
    details += detailsRow(tr("Expires on:"), Utility::escape(expiryDate));
    details += QStringLiteral("</table>");
    details += QStringLiteral("<h3>") + tr("Fingerprints") + QStringLiteral("</h3>");
    details += QStringLiteral("<table>");
    details += detailsRow(tr("SHA-256:"), sha256escaped);
    details += detailsRow(tr("SHA-1:"), Utility::escape(sha1));
    details += QStringLiteral("</table>");
    if (userApproved.contains(cert))
        details += QStringLiteral("<p><b>") + tr("Note:") + QStringLiteral("</b> ")
            + tr("This certificate was manually approved") + QStringLiteral("</p>");
    details += QStringLiteral("</body></html>");

    QString certId = cn.isEmpty() ? ou : cn;
    // Two spaces per level draw the chain as a tree: position 0 has no indent, position 2 has four
    // spaces.
    const QString indent = QString(2 * position, QLatin1Char(' '));
    QString title;
    // System certificates are tested first, so a root from the system's list does not get the
    // "self-signed" suffix. For the others, equal common names and organizational units of issuer
    // and subject decide; this compares names and checks no signature.
    if (systemCaCertificates.contains(cert)) {
        title = indent + certId;
    } else if (cert.issuerInfo(QSslCertificate::CommonName) == cert.subjectInfo(QSslCertificate::CommonName)
        && cert.issuerInfo(QSslCertificate::OrganizationalUnitName)
            == cert.subjectInfo(QSslCertificate::OrganizationalUnitName)) {
        title = indent + tr("%1 (self-signed)").arg(certId);
    } else {
        title = indent + tr("%1").arg(certId);
    }

    auto *menu = new QMenu(parent);
    menu->menuAction()->setText(title);
    auto *action = new QWidgetAction(parent);
    auto *label = new QLabel(parent);
    label->setStyleSheet(QStringLiteral("QLabel { padding: 8px; }"));
    label->setTextFormat(Qt::RichText);
    label->setText(details);
    // The action takes ownership of the label, so deleting the action deletes the label too.
    action->setDefaultWidget(label);
    menu->addAction(action);
    return menu;
}

void SslButton::showAccountState(AccountState *accountState)
{
    // A return here leaves _accountState as it was; only a connected state replaces it.
    if (!accountState || !accountState->isConnected()) {
        setVisible(false);
        return;
    }
    setVisible(true);
    _accountState = accountState;

    const AccountPtr account = _accountState->account();
    // A missing account takes the same branch as a URL that is not https.
    if (account && account->url().scheme() == QLatin1String("https")) {
        setIcon(QIcon(QStringLiteral(":/client/theme/lock-https.svg")));
        const QSslCipher cipher = account->sessionCipher();
        setToolTip(tr("This connection is encrypted using %1 bit %2.\n").arg(cipher.usedBits()).arg(cipher.name()));
        setAccessibleName(tr("Certificate information"));
    } else {
        setIcon(QIcon(QStringLiteral(":/client/theme/lock-broken.svg")));
        setToolTip(tr("This connection is NOT secure as it is not encrypted.\n"));
        setAccessibleName(tr("The connection is not secure"));
    }
}

void SslButton::slotUpdateMenu()
{
    // clear() deletes the plain text entries, which the menu itself owns. The certificate
    // sub-menus and their widget actions are separate children and would pile up with each
    // opening, so they are removed below.
    _menu->clear();
    // The sub-menus of the last opening are children of the menu; drop them with their entries.
    const auto oldMenus = _menu->findChildren<QMenu *>(QString(), Qt::FindDirectChildrenOnly);
    for (QMenu *old : oldMenus)
        old->deleteLater();
    const auto oldActions = _menu->findChildren<QWidgetAction *>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidgetAction *old : oldActions)
        old->deleteLater();
    if (!_accountState)
        return;
    const AccountPtr account = _accountState->account();
    if (!account)
        return;

    // Disabled entries serve as lines of text that cannot be chosen.
    auto addInfo = [this](const QString &text) { _menu->addAction(text)->setEnabled(false); };

    addInfo(tr("Server version: %1").arg(account->serverVersion()));
    if (account->isHttp2Supported())
        addInfo(QStringLiteral("HTTP/2"));

    if (account->url().scheme() != QLatin1String("https")) {
        addInfo(tr("The connection is not secure"));
        return;
    }

    const QSslCipher cipher = account->sessionCipher();
    addInfo(QStringList{cipher.protocolString(), cipher.authenticationMethod(), cipher.keyExchangeMethod(),
        cipher.encryptionMethod()}
                .join(QStringLiteral(", ")));
    if (account->sessionTicket().isEmpty())
        addInfo(tr("No support for SSL session tickets/identifiers"));

    QList<QSslCertificate> chain = account->peerCertificateChain();
    if (chain.isEmpty()) {
        qCWarning(lcSsl) << "Empty certificate chain";
        return;
    }

    addInfo(tr("Certificate information:"));

    const QList<QSslCertificate> systemCerts = QSslConfiguration::systemCaCertificates();
    QList<QSslCertificate> tmpChain;
    // Keeps the chain up to and including the first certificate that is in the system's list and
    // drops whatever the server sent after it. Without such a certificate the whole chain stays.
    for (const QSslCertificate &cert : std::as_const(chain)) {
        tmpChain << cert;
        if (systemCerts.contains(cert))
            break;
    }
    chain = tmpChain;

    // The list cannot be empty here: an empty chain returned above, and the loop keeps at least
    // the first certificate.
    const QSslCertificate last = chain.last();
    for (const QSslCertificate &rootCA : systemCerts) {
        if (rootCA.issuerInfo(QSslCertificate::CommonName) == last.issuerInfo(QSslCertificate::CommonName)
            && rootCA.issuerInfo(QSslCertificate::Organization) == last.issuerInfo(QSslCertificate::Organization)) {
            chain.append(rootCA);
            break;
        }
    }

    const QList<QSslCertificate> approved = account->approvedCerts();
    int position = 0;
    // The chain starts with the server's own certificate, so it is walked backwards to put the
    // root on top. With three certificates the root gets position 0, the intermediate 1 and the
    // server's 2.
    for (auto it = chain.crbegin(); it != chain.crend(); ++it) {
        QMenu *certMenu = makeCertificateMenu(_menu, *it, approved, position, systemCerts);
        _menu->addMenu(certMenu);
        ++position;
    }
}

} // namespace Kiv
