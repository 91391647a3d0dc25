/*
 * Lays out an icon, a rich-text label, a row of action buttons and a close button. Adding or
 * removing an action on the widget arrives in actionEvent, which creates or deletes the matching
 * button. Colours come from the message type and the current palette, so applyColors runs from the
 * constructor, from setMessageType and again from changeEvent.
 */
#include "settings/messagebar.h"

#include <QActionEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QToolButton>

namespace Kiv {

MessageBar::MessageBar(QWidget *parent)
    : QFrame(parent)
    , _iconLabel(new QLabel(this))
    , _textLabel(new QLabel(this))
    , _buttonLayout(new QHBoxLayout)
    , _closeButton(new QToolButton(this))
{
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 4, 6, 4);
    _iconLabel->setObjectName(QStringLiteral("messageBarIcon"));
    _iconLabel->hide();
    _textLabel->setObjectName(QStringLiteral("messageBarText"));
    // The message is read as HTML, so plain text containing a less-than sign or an ampersand has
    // to be escaped by the caller.
    _textLabel->setTextFormat(Qt::RichText);
    _textLabel->setWordWrap(true);
    _textLabel->setTextInteractionFlags(Qt::TextBrowserInteraction);
    _textLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    connect(_textLabel, &QLabel::linkActivated, this, &MessageBar::linkActivated);
    _closeButton->setObjectName(QStringLiteral("messageBarClose"));
    _closeButton->setAutoRaise(true);
    _closeButton->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
    _closeButton->setToolTip(tr("Close"));
    connect(_closeButton, &QToolButton::clicked, this, &QWidget::hide);
    layout->addWidget(_iconLabel, 0, Qt::AlignTop);
    layout->addWidget(_textLabel, 1);
    layout->addLayout(_buttonLayout);
    layout->addWidget(_closeButton, 0, Qt::AlignTop);
    applyColors();
}

MessageBar::~MessageBar() = default;

QString MessageBar::text() const
{
    return _textLabel->text();
}

void MessageBar::setText(const QString &text)
{
    _textLabel->setText(text);
}

void MessageBar::setMessageType(MessageType type)
{
    _type = type;
    applyColors();
}

void MessageBar::setIcon(const QIcon &icon)
{
    _icon = icon;
    if (icon.isNull()) {
        _iconLabel->clear();
        _iconLabel->hide();
        return;
    }
    const int size = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
    _iconLabel->setPixmap(icon.pixmap(size, size));
    _iconLabel->show();
}

bool MessageBar::isCloseButtonVisible() const
{
    // isHidden reflects the explicit setting, whereas isVisible would report false whenever the
    // bar itself is not shown.
    return !_closeButton->isHidden();
}

void MessageBar::setCloseButtonVisible(bool visible)
{
    _closeButton->setVisible(visible);
}

QToolButton *MessageBar::buttonForAction(QAction *action) const
{
    return _buttons.value(action);
}

void MessageBar::actionEvent(QActionEvent *event)
{
    QAction *action = event->action();
    switch (event->type()) {
    case QEvent::ActionAdded: {
        auto *button = new QToolButton(this);
        button->setDefaultAction(action);
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        _buttons.insert(action, button);
        // Keep the button order equal to actions().
        const int index = actions().indexOf(action);
        // QWidget has already updated actions() when this event arrives: inserting C before B in
        // the list A, B gives index 1, and B's button moves to 2.
        _buttonLayout->insertWidget(index, button);
        break;
    }
    case QEvent::ActionRemoved:
        // Deleting the button also takes it out of the layout; the action itself is untouched, and
        // an unknown action yields null, which delete ignores.
        delete _buttons.take(action);
        break;
    default:
        break;
    }
    QFrame::actionEvent(event);
}

void MessageBar::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        // setPalette below sends a palette change of its own: do not react to it again.
        static thread_local bool applying = false;
        if (!applying) {
            applying = true;
            applyColors();
            applying = false;
        }
    }
    QFrame::changeEvent(event);
}

void MessageBar::applyColors()
{
    QColor tint;
    switch (_type) {
    case Positive:
        tint = QColor(39, 174, 96);
        break;
    case Information:
        tint = palette().color(QPalette::Highlight);
        break;
    case Warning:
        tint = QColor(246, 116, 0);
        break;
    case Error:
        tint = QColor(218, 68, 83);
        break;
    }
    const QColor base = QWidget::palette().color(QPalette::Window);
    QColor background;
    // Mixes 80% window colour with 20% tint: white with the Error tint (218, 68, 83) gives about
    // (248, 218, 221). The border uses the full tint.
    background.setRgbF(base.redF() * 0.8 + tint.redF() * 0.2, base.greenF() * 0.8 + tint.greenF() * 0.2,
        base.blueF() * 0.8 + tint.blueF() * 0.2);
    // Style sheets write the namespace separator as two dashes; naming the class keeps the tint
    // off the child labels and buttons.
    const QString sheet = QStringLiteral(
        "Kiv--MessageBar { background-color: %1; border: 1px solid %2; border-radius: 4px; }")
                              .arg(background.name(), tint.name());
    // Setting a style sheet restyles the widget and sends a StyleChange, so an unchanged sheet is
    // not set again.
    if (styleSheet() != sheet)
        setStyleSheet(sheet);
}

} // namespace Kiv
