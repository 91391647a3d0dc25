/*
 * Answers a modal dialog from timers, so a test can arrange the answer first and then make the
 * call that blocks in the dialog's own event loop. Each poll either hands over the dialog, gives
 * up with a warning, or schedules the next poll.
 */
#include "modalanswer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace Kiv::Test {

namespace {

void poll(const std::function<void(QWidget *)> &answer, const QDeadlineTimer &deadline)
{
    if (QWidget *dialog = QApplication::activeModalWidget()) {
        answer(dialog);
        return;
    }
    if (deadline.hasExpired()) {
        qWarning("answerNextModal: no modal dialog appeared");
        return;
    }
    // The deadline is a fixed point in time, so copying it along does not extend the wait.
    QTimer::singleShot(10, qApp, [answer, deadline] { poll(answer, deadline); });
}

} // namespace

void answerNextModal(const std::function<void(QWidget *dialog)> &answer, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QTimer::singleShot(0, qApp, [answer, deadline] { poll(answer, deadline); });
}

void clickInNextModal(QDialogButtonBox::StandardButton button, int timeoutMs)
{
    answerNextModal(
        [button](QWidget *dialog) {
            if (auto box = qobject_cast<QMessageBox *>(dialog)) {
                // Both classes use the same values for their standard buttons, which makes the
                // cast valid. A box without this button falls through to the search for a button
                // box.
                if (QAbstractButton *b = box->button(static_cast<QMessageBox::StandardButton>(button))) {
                    b->click();
                    return;
                }
            }
            if (auto buttons = dialog->findChild<QDialogButtonBox *>()) {
                if (QAbstractButton *b = buttons->button(button)) {
                    b->click();
                    return;
                }
            }
            qWarning("clickInNextModal: the dialog has no such button");
        },
        timeoutMs);
}

} // namespace Kiv::Test
