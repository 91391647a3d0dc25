/*
 * Sorts TLS errors into certificates the account has already approved and those still to be
 * decided, and renders the second group as an HTML page. checkErrors() must run before the dialog
 * is shown, because it fills both the page and the list that newCertificates() returns. After the
 * dialog closes, trustConnection() gives the answer. The page is built as one string, with
 * certificateHtml() supplying the block for each certificate.
 */
#include "dialogs/sslerrordialog.h"

#include "ui_sslerrordialog.h"

#include "config/theme.h"
#include "utility.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QDialogButtonBox>
#include <QLoggingCategory>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextDocument>

Q_LOGGING_CATEGORY(lcSslErrorDialog, "corvane.gui.sslerrordialog", QtInfoMsg)

namespace Kiv {

namespace {

// A certificate field can hold several values, so they are joined first: "Sales" and "Support"
// become "Sales;Support". The joined text is then escaped, because the callers insert it into HTML
// where certificate text must not act as markup.
QString joined(const QStringList &names)
{
    return Utility::escape(names.join(QLatin1Char(';')));
}

// digest() returns raw bytes, so they are turned into hex before formatting; a SHA-256 digest of
// 32 bytes gives 64 hex digits.
QString fingerprint(const QSslCertificate &cert, QCryptographicHash::Algorithm algorithm)
{
    return Utility::formatFingerprint(cert.digest(algorithm).toHex(), true);
}

} // namespace

SslErrorDialog::SslErrorDialog(AccountPtr account, QWidget *parent)
    : QDialog(parent)
    , _ui(std::make_unique<Ui::SslErrorDialog>())
    , _account(std::move(account))
{
    _ui->setupUi(this);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setWindowTitle(tr("Untrusted Certificate"));

    QPushButton *ok = _ui->_dialogButtonBox->button(QDialogButtonBox::Ok);
    QPushButton *cancel = _ui->_dialogButtonBox->button(QDialogButtonBox::Cancel);
    ok->setEnabled(false);
    // OK starts disabled and follows the user's clicks on this box. When the theme forbids bad
    // certificates the box cannot be clicked, so OK stays disabled and cancelling is the only way
    // out.
    _ui->_cbTrustConnect->setEnabled(!Theme::instance()->forbidBadSSL());
    connect(_ui->_cbTrustConnect, &QCheckBox::clicked, ok, &QPushButton::setEnabled);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Defined here because std::unique_ptr needs the complete Ui class to delete it, and the header
// only forward-declares that class.
SslErrorDialog::~SslErrorDialog() = default;

bool SslErrorDialog::checkErrors(const QList<QSslError> &errors)
{
    _unknownCerts.clear();
    const QList<QSslCertificate> approved = _account->approvedCerts();

    QStringList errorStrings;
    QStringList additionalErrorStrings;
    for (const QSslError &error : errors) {
        // A certificate with several errors is collected once. If unapproved certificate A has two
        // errors and a third error has no certificate, _unknownCerts holds just A and errorStrings
        // gets two entries. A's second error is not lost, since the page below goes through the
        // full error list again.
        if (approved.contains(error.certificate()) || _unknownCerts.contains(error.certificate()))
            continue;
        errorStrings.append(error.errorString());
        // An error without a certificate has no block of its own to appear in, so its text is kept
        // for the "Additional errors" section. It still counts in errorStrings and so prevents the
        // quiet acceptance below.
        if (error.certificate().isNull())
            additionalErrorStrings.append(error.errorString());
        else
            _unknownCerts.append(error.certificate());
    }

    if (errorStrings.isEmpty()) {
        _allTrusted = true;
        return true;
    }

    QString msg = QStringLiteral("<html><head>");
    msg += QStringLiteral("<link rel='stylesheet' type='text/css' href='format.css'>");
    msg += QStringLiteral("</head><body>");
    msg += QStringLiteral("<h3>") + tr("Cannot connect securely to <i>%1</i>:").arg(_account->url().host())
        + QStringLiteral("</h3>");
    msg += QStringLiteral("<div id=\"ca_errors\">");
    for (const QSslCertificate &cert : std::as_const(_unknownCerts)) {
        msg += QStringLiteral("<div id=\"ca_error\">");
        // Walks all errors again, so the block shows each error of this certificate and not just
        // the one that put it on the list.
        for (const QSslError &error : errors) {
            if (error.certificate() == cert)
                msg += QStringLiteral("<p>") + error.errorString() + QStringLiteral("</p>");
        }
        msg += QStringLiteral("</div>");
        msg += certificateHtml(cert);
        if (_unknownCerts.count() > 1)
            msg += QStringLiteral("<hr/>");
    }
    if (!additionalErrorStrings.isEmpty()) {
        msg += QStringLiteral("<h4>") + tr("Additional errors:") + QStringLiteral("</h4>");
        for (const QString &text : std::as_const(additionalErrorStrings))
            msg += QStringLiteral("<div id=\"ca_error\">") + QStringLiteral("<p>") + text + QStringLiteral("</p>")
                + QStringLiteral("</div>");
    }
    msg += QStringLiteral("</div></body></html>");

    auto *doc = new QTextDocument(_ui->_tbErrors);
    // The style sheet must be registered before setHtml(), because the link to format.css in the
    // page is looked up in the document's resources while the HTML is parsed.
    doc->addResource(QTextDocument::StyleSheetResource, QUrl(QStringLiteral("format.css")),
        QStringLiteral("#cert {margin-left: 5px;} #ca_error { color:#a00011; margin-left:5px; margin-right:5px; }"
                       "#ca_error p { margin-top: 2px; margin-bottom:2px; }#ccert { margin-left: 5px; }"
                       "#issuer { margin-left: 5px; }tt { font-size: small; }"));
    doc->setHtml(msg);
    _ui->_tbErrors->setDocument(doc);
    _ui->_tbErrors->show();
    return false;
}

bool SslErrorDialog::trustConnection()
{
    // When everything was approved before, the dialog need not have been shown, so the state of
    // the check box means nothing here.
    if (_allTrusted)
        return true;
    const bool trusted = _ui->_cbTrustConnect->isChecked();
    qCInfo(lcSslErrorDialog) << "SSL-Connection is trusted: " << trusted;
    return trusted;
}

QString SslErrorDialog::certificateHtml(const QSslCertificate &cert) const
{
    // The placeholder is already written with HTML entities because it bypasses joined(). It
    // covers the subject's fields only; an empty issuer field further down stays blank.
    auto subjectValue = [&cert](QSslCertificate::SubjectInfo info) {
        const QString value = joined(cert.subjectInfo(info));
        return value.isEmpty() ? tr("&lt;not specified&gt;") : value;
    };

    QString msg = QStringLiteral("<div id=\"cert\">");
    msg += QStringLiteral("<h3>") + tr("with Certificate %1").arg(joined(cert.subjectInfo(QSslCertificate::CommonName)))
        + QStringLiteral("</h3>");

    msg += QStringLiteral("<div id=\"ccert\">");
    QStringList subject;
    subject << tr("Organization: %1").arg(subjectValue(QSslCertificate::Organization))
            << tr("Unit: %1").arg(subjectValue(QSslCertificate::OrganizationalUnitName))
            << tr("Country: %1").arg(subjectValue(QSslCertificate::CountryName));
    msg += QStringLiteral("<p>") + subject.join(QStringLiteral("<br/>")) + QStringLiteral("</p>");

    msg += QStringLiteral("<p>");
    // SHA1 is listed only for certificates that took effect before 2016 began in UTC. One
    // effective on 31 December 2015 shows three fingerprints, one effective on 1 January 2016
    // shows two. The empty QTime counts as midnight.
    if (cert.effectiveDate() < QDateTime(QDate(2016, 1, 1), QTime(), Qt::UTC))
        msg += tr("Fingerprint (SHA1): <tt>%1</tt>").arg(fingerprint(cert, QCryptographicHash::Sha1))
            + QStringLiteral("<br/>");
    msg += tr("Fingerprint (SHA-256): <tt>%1</tt>").arg(fingerprint(cert, QCryptographicHash::Sha256))
        + QStringLiteral("<br/>");
    msg += tr("Fingerprint (SHA-512): <tt>%1</tt>").arg(fingerprint(cert, QCryptographicHash::Sha512))
        + QStringLiteral("<br/>");
    msg += QStringLiteral("<br/>");
    msg += tr("Effective Date: %1").arg(cert.effectiveDate().toString(Qt::TextDate)) + QStringLiteral("<br/>");
    msg += tr("Expiration Date: %1").arg(cert.expiryDate().toString(Qt::TextDate)) + QStringLiteral("</p>");
    msg += QStringLiteral("</div>");

    msg += QStringLiteral("<h3>") + tr("Issuer: %1").arg(joined(cert.issuerInfo(QSslCertificate::CommonName)))
        + QStringLiteral("</h3>");
    msg += QStringLiteral("<div id=\"issuer\">");
    QStringList issuer;
    issuer << tr("Organization: %1").arg(joined(cert.issuerInfo(QSslCertificate::Organization)))
           << tr("Unit: %1").arg(joined(cert.issuerInfo(QSslCertificate::OrganizationalUnitName)))
           << tr("Country: %1").arg(joined(cert.issuerInfo(QSslCertificate::CountryName)));
    msg += QStringLiteral("<p>") + issuer.join(QStringLiteral("<br/>")) + QStringLiteral("</p>");
    msg += QStringLiteral("</div>");
    msg += QStringLiteral("</div>");
    return msg;
}

} // namespace Kiv
