/*
 * Puts account-related questions to the user and hands back the answers. The legacy import
 * questions block until answered, whereas the proxy question returns at once and answers later
 * through a callback. That callback is kept in _proxyAnswer, and every outcome goes through
 * giveProxyAnswer, which calls it at most once.
 */
#include "dialogs/accountdialogs.h"

#include "accounts/legacyaccountselectiondialog.h"
#include "accounts/proxyauthdialog.h"
#include "accounts/proxyauthhandler.h"
#include "dialogs/ssldialogerrorhandler.h"

#include <QAuthenticator>
#include <QMessageBox>
#include <QPushButton>

namespace Kiv {

AccountDialogs::AccountDialogs(QObject *parent)
    : QObject(parent)
{
}

AccountDialogs::~AccountDialogs()
{
    // Deleting the dialog emits destroyed while this object's members still exist, so an open
    // question is answered as cancelled.
    delete _proxyDialog;
}

// Call once per account: a second call would connect lockFileError again and relay each error
// twice.
void AccountDialogs::setUpAccount(const AccountPtr &account)
{
    account->setSslErrorHandler(new SslDialogErrorHandler);
    ProxyAuthHandler::instance()->connectAccount(account.data());
    connect(account.data(), &Account::lockFileError, this, &AccountDialogs::lockFileError);
}

QStringList AccountDialogs::chooseLegacyAccounts(const QList<QPair<QString, QString>> &accounts)
{
    if (accounts.size() == 1) {
        QMessageBox box(QMessageBox::Question, tr("Legacy import"),
            tr("An account was detected from a legacy desktop client.\n"
               "Should the account be imported?"));
        box.addButton(tr("Import"), QMessageBox::AcceptRole);
        auto *skipButton = box.addButton(tr("Skip"), QMessageBox::DestructiveRole);
        box.exec();
        // With no reject button Escape has no effect, so a click other than Skip means Import.
        if (box.clickedButton() == skipButton)
            return {};
        return {accounts.first().first};
    }
    LegacyAccountSelectionDialog dialog(accounts);
    if (dialog.exec() != QDialog::Accepted)
        return {};
    // An empty list means the same as cancelling: nothing is imported.
    return dialog.selectedAccounts();
}

void AccountDialogs::showLegacyImportFailed()
{
    QMessageBox::information(nullptr, tr("Legacy import"),
        tr("Could not import accounts from legacy client configuration."));
}

void AccountDialogs::askProxyCredentials(const QString &address, bool refused,
    std::function<void(std::optional<Credentials>)> answer)
{
    // A question still open is answered as cancelled before the next one is asked.
    giveProxyAnswer(std::nullopt);
    // One dialog serves all questions, so its signals are connected only once and an answer is not
    // delivered twice.
    if (!_proxyDialog) {
        _proxyDialog = new ProxyAuthDialog;
        connect(_proxyDialog, &QDialog::finished, this, [this](int result) {
            if (result == QDialog::Accepted)
                giveProxyAnswer(Credentials{_proxyDialog->username(), _proxyDialog->password()});
            else
                giveProxyAnswer(std::nullopt);
        });
        connect(_proxyDialog, &QObject::destroyed, this, [this] { giveProxyAnswer(std::nullopt); });
    }
    _proxyAnswer = std::move(answer);
    _proxyDialog->reset();
    _proxyDialog->setProxyAddress(address);
    _proxyDialog->setRefused(refused);
    // Does not block; the answer arrives through finished.
    _proxyDialog->open();
}

// Empties _proxyAnswer before calling it, so later calls do nothing. After an accepted dialog, for
// example, the eventual destroyed signal finds no callback and cannot add a cancellation.
void AccountDialogs::giveProxyAnswer(std::optional<Credentials> credentials)
{
    if (auto answer = std::exchange(_proxyAnswer, nullptr))
        answer(credentials);
}

} // namespace Kiv
