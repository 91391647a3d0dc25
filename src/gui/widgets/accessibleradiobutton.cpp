/*
 * Registers a factory that gives plain radio buttons their own accessibility interface. Qt asks
 * the factory with a class name and an object; for a QRadioButton it returns an interface that
 * reads name, state and actions from the live button on each query. What the interface does not
 * answer itself goes on to QAccessibleWidget.
 */
#include "widgets/accessibleradiobutton.h"

#include <QAccessibleWidget>
#include <QKeySequence>
#include <QRadioButton>

namespace Kiv {

namespace {

// "&Local" reads "Local", "R&&D" reads "R&D".
QString withoutMnemonic(const QString &text)
{
    QString plain;
    plain.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('&')) {
            // The extra step over the second ampersand keeps it from being read as a new marker:
            // "A&&&B" gives "A&B". One at the very end has no partner and is dropped.
            if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('&'))
                plain.append(text.at(++i));
            continue;
        }
        plain.append(text.at(i));
    }
    return plain;
}

class AccessibleRadioButton : public QAccessibleWidget {
public:
    explicit AccessibleRadioButton(QRadioButton *button)
        : QAccessibleWidget(button, QAccessible::RadioButton)
    {
    }

    QRadioButton *button() const { return static_cast<QRadioButton *>(widget()); }

    QString text(QAccessible::Text t) const override
    {
        // A name set explicitly on the button wins and comes from the base class; only without one
        // does the label serve, stripped of its shortcut marker.
        if (t == QAccessible::Name && button()->accessibleName().isEmpty())
            return withoutMnemonic(button()->text());
        if (t == QAccessible::Accelerator)
            return QKeySequence::mnemonic(button()->text()).toString(QKeySequence::NativeText);
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        // Set without asking isCheckable(), so a button that is uncheckable for now still reads as
        // a radio button.
        state.checkable = true;
        state.checked = button()->isChecked();
        state.pressed = button()->isDown();
        return state;
    }

    QStringList actionNames() const override
    {
        // A disabled button does not offer the toggle action, matching doAction, which ignores
        // requests then.
        if (!button()->isEnabled())
            return QAccessibleWidget::actionNames();
        return QStringList{toggleAction()} + QAccessibleWidget::actionNames();
    }

    void doAction(const QString &actionName) override
    {
        if (!button()->isEnabled())
            return;
        // Both actions go through click(), so the button's signals and its exclusive group react
        // as they do to a mouse click.
        if (actionName == toggleAction() || actionName == pressAction())
            button()->click();
        else
            QAccessibleWidget::doAction(actionName);
    }
};

QAccessibleInterface *radioButtonFactory(const QString &className, QObject *object)
{
    // The cast relies on the class name test. Null tells Qt to go on looking for another
    // interface.
    if (className == QLatin1String("QRadioButton") && object && object->isWidgetType())
        return new AccessibleRadioButton(static_cast<QRadioButton *>(object));
    return nullptr;
}

} // namespace

void installAccessibleRadioButtons()
{
    // The static's initialiser runs once per process, so repeated calls do not register the
    // factory again.
    static const bool installed = [] {
        QAccessible::installFactory(radioButtonFactory);
        return true;
    }();
    Q_UNUSED(installed)
}

} // namespace Kiv
