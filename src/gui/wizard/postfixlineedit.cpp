/*
 * Draws a fixed text at the right edge of a line edit, outside the editable text. setPostfix
 * reserves the room through the text margin, and paintEvent fills it using the same width and gap.
 */
#include "postfixlineedit.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTextOption>

#include <cmath>

namespace Kiv {

namespace {
constexpr int postfixMargin = 4;
}

PostfixLineEdit::PostfixLineEdit(QWidget *parent)
    : QLineEdit(parent)
{
}

int PostfixLineEdit::postfixWidth() const
{
    // std::lround rounds halves away from zero.
    return static_cast<int>(std::lround(QFontMetricsF(font()).horizontalAdvance(_postfix)));
}

void PostfixLineEdit::setPostfix(const QString &postfix)
{
    _postfix = postfix;
    QMargins margins = textMargins();
    margins.setRight(margins.right() + postfixWidth() + postfixMargin);
    setTextMargins(margins);
}

QString PostfixLineEdit::textWithPostfix() const
{
    return text() + _postfix;
}

void PostfixLineEdit::setTextWithPostfix(const QString &text)
{
    QString typed = text;
    // At most one postfix is removed: with "/dav", "a/dav" becomes "a". An empty postfix matches
    // too, and chopping 0 characters changes nothing.
    if (typed.endsWith(_postfix))
        typed.chop(_postfix.length());
    setText(typed);
}

void PostfixLineEdit::paintEvent(QPaintEvent *event)
{
    QLineEdit::paintEvent(event);

    QPainter painter(this);
    painter.setPen(palette().color(QPalette::Disabled, QPalette::Text));

    // In a widget 200 wide with a postfix of 30, rect().right() is 199, start is 169 and the text
    // begins at 165.
    const int start = rect().right() - postfixWidth();
    QStyleOptionFrame panel;
    initStyleOption(&panel);
    QRect area = style()->subElementRect(QStyle::SE_LineEditContents, &panel, this);
    area.setTop(area.top() + 3);
    area.setLeft(start - postfixMargin);
    painter.drawText(QRectF(area), _postfix, QTextOption());
}

} // namespace Kiv
