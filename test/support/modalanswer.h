#pragma once

#include <QDialogButtonBox>

#include <functional>

class QWidget;

namespace Kiv::Test {

/// Answers the next modal dialog from the event loop: polls QApplication::activeModalWidget and
/// hands the first one found to answer. Returns at once; the dialog is answered once it opens.
/// Gives up after timeoutMs, so a dialog that never comes does not hang the test.
void answerNextModal(const std::function<void(QWidget *dialog)> &answer, int timeoutMs = 5000);

/// Answers the next modal dialog by clicking its button with the given role or standard button.
void clickInNextModal(QDialogButtonBox::StandardButton button, int timeoutMs = 5000);

} // namespace Kiv::Test
