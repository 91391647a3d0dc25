/*
 * Searches the PKCS#11 tokens for certificates in a worker, keeps the result as a list of property
 * maps, and writes the fingerprint the user picks to the account. The choice itself is not held
 * here: isSetup() and sha256Fingerprint() read it afresh from the account on each call.
 * selectCertificate() accepts only entries of the last finished search, so a search has to come
 * first.
 */
#include "encryption/clientsideencryptiontokenselector.h"

#include "account/account.h"
#include "encryption/opensslthreadrun.h"
#include "encryption/pkcs11token.h"

#include <QDateTime>
#include <QFutureWatcher>
#include <QLoggingCategory>
#include <QSslCertificate>
#include <QVariantMap>

Q_LOGGING_CATEGORY(lcTokenSelector, "corvane.sync.clientsideencryption.token", QtInfoMsg)

namespace Kiv {

namespace {
QString joined(const QStringList &parts)
{
    return parts.join(QStringLiteral(", "));
}

QVariantMap describe(const TokenCertificate &found)
{
    // The bytes are raw DER, so the format must be named; QSslCertificate assumes PEM by default.
    const QSslCertificate certificate(found.der, QSsl::Der);
    QString subject = certificate.subjectDisplayName();
    if (subject.isEmpty())
        subject = joined(certificate.subjectInfo(QSslCertificate::Organization));
    // Both ends of the validity period count as valid. QDateTime compares points in time, so a UTC
    // value can be held against dates of another time zone.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return {
        {QStringLiteral("subject"), subject},
        {QStringLiteral("issuer"), certificate.issuerDisplayName()},
        {QStringLiteral("serialNumber"), QString::fromLatin1(certificate.serialNumber())},
        {QStringLiteral("validFrom"), certificate.effectiveDate()},
        {QStringLiteral("validUntil"), certificate.expiryDate()},
        {QStringLiteral("isValid"), certificate.effectiveDate() <= now && now <= certificate.expiryDate()},
        {QStringLiteral("sha256Fingerprint"), QString::fromLatin1(found.sha256Fingerprint())},
        {QStringLiteral("tokenLabel"), found.tokenLabel},
    };
}
} // namespace

ClientSideEncryptionTokenSelector::ClientSideEncryptionTokenSelector(QObject *parent)
    : QObject(parent)
{
}

ClientSideEncryptionTokenSelector::~ClientSideEncryptionTokenSelector() = default;

void ClientSideEncryptionTokenSelector::setAccount(Account *account)
{
    // The list of found certificates stays, since it describes the tokens and not the account;
    // only the fingerprint getters change their answer.
    _account = account;
    emit sha256FingerprintChanged();
}

bool ClientSideEncryptionTokenSelector::isSetup() const
{
    return !sha256Fingerprint().isEmpty();
}

bool ClientSideEncryptionTokenSelector::isSearching() const
{
    return _searching;
}

QVariantList ClientSideEncryptionTokenSelector::discoveredCertificates() const
{
    return _certificates;
}

QString ClientSideEncryptionTokenSelector::sha256Fingerprint() const
{
    // The QPointer turns null when the account is destroyed; the text is then empty and isSetup()
    // is false.
    return _account ? QString::fromLatin1(_account->encryptionCertificateFingerprint()) : QString();
}

QString ClientSideEncryptionTokenSelector::errorString() const
{
    return _errorString;
}

void ClientSideEncryptionTokenSelector::searchForCertificates()
{
    // A call during a running search is dropped; its caller learns the result from the signals of
    // the search under way.
    if (_searching)
        return;
    _searching = true;
    emit isSearchingChanged();
    emit discoveryStarted();
    const QString module = Pkcs11::modulePath();
    auto *watcher = new QFutureWatcher<Result<QList<TokenCertificate>>>(this);
    // With this as context, the handler does not run once the selector is destroyed. It is
    // connected before setFuture(), so that the end of a quick search is not missed.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        const auto found = watcher->result();
        // The old list goes even when the search failed, so an error never stands beside
        // certificates of an earlier search.
        _certificates.clear();
        _errorString.clear();
        if (!found) {
            _errorString = found.error();
            qCWarning(lcTokenSelector) << "Searching the hardware tokens failed:" << _errorString;
        } else {
            for (const auto &certificate : *found)
                _certificates.append(describe(certificate));
            if (_certificates.isEmpty())
                _errorString = tr("No certificate was found on a hardware token.");
            qCInfo(lcTokenSelector) << "Found" << _certificates.size() << "certificates on hardware tokens";
        }
        // Lowered before the signals, so that slots reading isSearching() already see the search
        // as ended.
        _searching = false;
        emit discoveredCertificatesChanged();
        emit isSearchingChanged();
        emit discoveryFinished();
    });
    watcher->setFuture(runWithOpenSsl([module] { return Pkcs11::findCertificates(module); }));
}

bool ClientSideEncryptionTokenSelector::selectCertificate(const QString &sha256Fingerprint)
{
    if (!_account)
        return false;
    // Case is ignored in the comparison, but the account gets the spelling of the list: "AB12"
    // given for the entry "ab12" stores "ab12". Entries without a fingerprint never match, not
    // even an empty argument.
    for (const auto &entry : std::as_const(_certificates)) {
        const QString fingerprint = entry.toMap().value(QStringLiteral("sha256Fingerprint")).toString();
        if (fingerprint.isEmpty() || fingerprint.compare(sha256Fingerprint, Qt::CaseInsensitive) != 0)
            continue;
        _account->setEncryptionCertificateFingerprint(fingerprint.toLatin1());
        qCInfo(lcTokenSelector) << "Chose the token certificate" << fingerprint;
        emit sha256FingerprintChanged();
        return true;
    }
    return false;
}

void ClientSideEncryptionTokenSelector::clearCertificateSelection()
{
    if (!_account || _account->encryptionCertificateFingerprint().isEmpty())
        return;
    _account->setEncryptionCertificateFingerprint({});
    emit sha256FingerprintChanged();
}

} // namespace Kiv
