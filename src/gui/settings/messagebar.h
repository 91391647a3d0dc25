#pragma once

#include <QFrame>
#include <QHash>
#include <QIcon>

class QAction;
class QHBoxLayout;
class QLabel;
class QToolButton;

namespace Kiv {

/// An inline message strip: an icon, a rich-text message, one button per added action and an
/// optional close button, tinted by its message type. Actions stay owned by whoever created them;
/// the bar only shows them.
class MessageBar : public QFrame {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText)
    Q_PROPERTY(MessageType messageType READ messageType WRITE setMessageType)
    Q_PROPERTY(bool closeButtonVisible READ isCloseButtonVisible WRITE setCloseButtonVisible)

public:
    enum MessageType {
        Positive = 0,
        Information = 1,
        Warning = 2,
        Error = 3,
    };
    Q_ENUM(MessageType)

    explicit MessageBar(QWidget *parent = nullptr);
    ~MessageBar() override;

    QString text() const;
    void setText(const QString &text);
    MessageType messageType() const { return _type; }
    void setMessageType(MessageType type);
    QIcon icon() const { return _icon; }
    void setIcon(const QIcon &icon);
    bool isCloseButtonVisible() const;
    void setCloseButtonVisible(bool visible);
    /// The button that stands for an added action; null for any other action.
    QToolButton *buttonForAction(QAction *action) const;

signals:
    void linkActivated(const QString &link);

protected:
    void actionEvent(QActionEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void applyColors();

    QLabel *_iconLabel;
    QLabel *_textLabel;
    QHBoxLayout *_buttonLayout;
    QToolButton *_closeButton;
    QHash<QAction *, QToolButton *> _buttons;
    QIcon _icon;
    MessageType _type = Information;
};

} // namespace Kiv
