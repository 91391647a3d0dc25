#include "settings/toolbuttonaction.h"

#include <QToolBar>
#include <QToolButton>

namespace Kiv {

ToolButtonAction::ToolButtonAction(const QString &iconPath, const QIcon &icon, const QString &text, QObject *parent)
    : QWidgetAction(parent)
    , _iconPath(iconPath)
{
    setText(text);
    setIcon(icon);
}

QWidget *ToolButtonAction::createWidget(QWidget *parent)
{
    auto *toolbar = qobject_cast<QToolBar *>(parent);
    if (!toolbar)
        return nullptr;
    auto *button = new QToolButton(parent);
    button->setObjectName(QStringLiteral("settingsdialog_toolbutton_") + text());
    button->setDefaultAction(this);
    // A toggle of the button alone (an assistive tool's "Toggle") is passed on to the action, whose
    // group keeps one page checked.
    connect(button, &QToolButton::toggled, this, [this, button](bool checked) {
        if (checked && !isChecked())
            setChecked(true);
        else if (!checked && isChecked())
            button->setChecked(true);
    });
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    return button;
}

} // namespace Kiv
