/*
 * Gives Qt Quick items an accessibility interface that also reports the disabled state. The
 * factory returns null for objects it does not handle, which lets Qt go on to the factories
 * installed earlier.
 */
#include "tray/accessiblequickitems.h"

#include <QQuickItem>
#include <private/qaccessiblequickitem_p.h>
#include <private/qquickitem_p.h>

namespace Kiv {

namespace {

class AccessibleQuickItem : public QAccessibleQuickItem {
public:
    explicit AccessibleQuickItem(QQuickItem *item)
        : QAccessibleQuickItem(item)
    {
    }

    QAccessible::State state() const override
    {
        // The flag is added to the state Qt computes. isEnabled() also covers the parents, so an
        // entry inside a disabled menu reads as disabled.
        QAccessible::State state = QAccessibleQuickItem::state();
        if (!item()->isEnabled())
            state.disabled = true;
        return state;
    }
};

// Asked before Qt Quick's own factory, which is installed first; it makes the same choice of items.
QAccessibleInterface *quickItemFactory(const QString &, QObject *object)
{
    auto *item = qobject_cast<QQuickItem *>(object);
    if (!item || !QQuickItemPrivate::get(item)->isAccessible)
        return nullptr;
    return new AccessibleQuickItem(item);
}

} // namespace

void installAccessibleQuickItems()
{
    static const bool installed = [] {
        QAccessible::installFactory(quickItemFactory);
        return true;
    }();
    Q_UNUSED(installed)
}

} // namespace Kiv
