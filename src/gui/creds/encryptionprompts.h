#pragma once

namespace Kiv {

/// The window side of the end-to-end encryption questions: installs into ClientSideEncryption the
/// dialogs that ask for the mnemonic and for the PIN of a hardware token. Each dialog is window-modal
/// on the window given to ClientSideEncryption::initialize() and deletes itself when answered.
namespace EncryptionPrompts {
void install();
} // namespace EncryptionPrompts

} // namespace Kiv
