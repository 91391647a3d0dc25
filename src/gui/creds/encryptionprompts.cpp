/*
 * Asks the user for a secret on behalf of the encryption code. Both prompts go through one helper,
 * which opens a password dialog and returns at once; the answer arrives later through the
 * callback. install() only registers the two prompts, so it has to run before the first question
 * comes up.
 */
#include "creds/encryptionprompts.h"

#include "encryption/clientsideencryption.h"

#include <QCoreApplication>
#include <QInputDialog>

namespace Kiv {

namespace {
void askSecret(QObject *window, const QString &title, const QString &label, std::function<void(const QString &)> answer)
{
    // A null window, or one that is not a widget, casts to null and gives a dialog without a
    // parent.
    auto *dialog = new QInputDialog(qobject_cast<QWidget *>(window));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    dialog->setLabelText(label);
    dialog->setTextEchoMode(QLineEdit::Password);
    // Accepting and cancelling both end in finished(), so the asker hears back either way.
    // Cancelling hands over a null string, which isEmpty() cannot tell from an empty entry.
    QObject::connect(dialog, &QDialog::finished, dialog,
        [dialog, answer](int result) { answer(result == QDialog::Accepted ? dialog->textValue() : QString()); });
    dialog->open();
}
} // namespace

// The texts keep the translation context of the library class that asks.
void EncryptionPrompts::install()
{
    ClientSideEncryption::setMnemonicPrompt([](QObject *window, std::function<void(const QString &)> answer) {
        askSecret(window, QCoreApplication::translate("Kiv::ClientSideEncryption", "End-to-end encryption mnemonic"),
            QCoreApplication::translate("Kiv::ClientSideEncryption",
                "Please enter your end-to-end encryption mnemonic (12 words separated by spaces) to use the "
                "encrypted folders of this account on this device:"),
            std::move(answer));
    });
    ClientSideEncryption::setPinPrompt(
        [](QObject *window, const QString &tokenLabel, std::function<void(const QString &)> answer) {
            askSecret(window, QCoreApplication::translate("Kiv::ClientSideEncryption", "Hardware token PIN"),
                QCoreApplication::translate("Kiv::ClientSideEncryption",
                    "Please enter the PIN of the hardware token \"%1\" to use end-to-end encryption:")
                    .arg(tokenLabel),
                std::move(answer));
        });
}

} // namespace Kiv
