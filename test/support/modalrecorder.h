/*
 * Watches the whole application for message boxes being shown, notes their contents at that moment
 * and queues a click for each. Boxes take their answers in the order they appear. The filter is
 * active from construction to destruction, so the object must exist before the first box opens.
 */
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QPushButton>

namespace Kiv::Test {

/// Answers every message box shown while it lives, from the event loop, with the next of the given
/// buttons (No, else Cancel, when the list has run out), and records what each box showed.
class ModalRecorder : public QObject {
public:
    struct Seen {
        QString title;
        QString text;
        QMessageBox::StandardButtons buttons;
        QMessageBox::Icon icon;
        QWidget *parent;
        QMessageBox::StandardButton defaultButton;
    };

    explicit ModalRecorder(QList<QMessageBox::StandardButton> answers = {})
        : _answers(std::move(answers))
    {
        qApp->installEventFilter(this);
    }
    ~ModalRecorder() override { qApp->removeEventFilter(this); }

    QList<Seen> seen;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *box = qobject_cast<QMessageBox *>(watched);
        // A box that is hidden and shown again sends another Show event; it must not be recorded
        // twice or use up a second answer.
        if (!box || event->type() != QEvent::Show || _handled.contains(box))
            return false;
        _handled.append(box);
        seen.append({box->windowTitle(), box->text(), box->standardButtons(), box->icon(), box->parentWidget(),
            box->standardButton(box->defaultButton())});
        const QMessageBox::StandardButton answer = _answers.isEmpty() ? QMessageBox::NoButton : _answers.takeFirst();
        QPointer<QMessageBox> guard(box);
        // Queued, because the box is still being shown here; the click comes once the event loop
        // runs. The guard covers a box deleted before then.
        QMetaObject::invokeMethod(
            this,
            [guard, answer] {
                if (!guard)
                    return;
                // NoButton matches no button, so an empty list goes straight on to No. An answer
                // the box does not offer falls through in the same way.
                for (auto button : {answer, QMessageBox::No, QMessageBox::Cancel, QMessageBox::Ok}) {
                    if (QAbstractButton *b = guard->button(button)) {
                        b->click();
                        return;
                    }
                }
                guard->reject();
            },
            Qt::QueuedConnection);
        // The event is only observed, so the box still receives it.
        return false;
    }

private:
    QList<QMessageBox::StandardButton> _answers;
    // An entry turns null when its box is deleted, so a later box at the same address counts as
    // new.
    QList<QPointer<QMessageBox>> _handled;
};

} // namespace Kiv::Test
