/*
 * Keeps the full text apart from the text QLabel shows and elides it anew on each resize.
 */
#include "widgets/elidedlabel.h"

#include <QFontMetrics>
#include <QResizeEvent>

namespace Kiv {

ElidedLabel::ElidedLabel(QWidget *parent)
    : QLabel(parent)
{
}

void ElidedLabel::setText(const QString &text)
{
    _text = text;
    QLabel::setText(text);
    update();
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode)
{
    _elideMode = mode;
    update();
}

void ElidedLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    // The qualified call leaves _text alone, so a wider label regains what an earlier resize cut
    // off.
    QLabel::setText(fontMetrics().elidedText(_text, _elideMode, event->size().width()));
}

} // namespace Kiv
