#pragma once

#include <QAccessible>
#include <QMetaEnum>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <functional>

namespace Kiv::Test {

/// The tree a screen reader walks: the accessible interfaces below root, child by child, skipping what is
/// not shown. Widgets, item-view rows and Qt Quick items all answer through QAccessible.
inline void walkAccessible(QAccessibleInterface *root, const std::function<bool(QAccessibleInterface *, int)> &visit,
    int depth = 0)
{
    if (!root || !root->isValid() || root->state().invisible || depth > 64)
        return;
    if (!visit(root, depth))
        return;
    const int count = root->childCount();
    for (int i = 0; i < count; ++i)
        walkAccessible(root->child(i), visit, depth + 1);
}

/// The first shown element below root (root included) with that role and accessible name.
inline QAccessibleInterface *findAccessible(QAccessibleInterface *root, QAccessible::Role role, const QString &name)
{
    QAccessibleInterface *found = nullptr;
    walkAccessible(root, [&](QAccessibleInterface *iface, int) {
        if (!found && iface->role() == role && iface->text(QAccessible::Name) == name)
            found = iface;
        return !found;
    });
    return found;
}

inline QAccessibleInterface *findAccessible(QObject *root, QAccessible::Role role, const QString &name)
{
    return findAccessible(QAccessible::queryAccessibleInterface(root), role, name);
}

inline QString accessibleRoleName(QAccessible::Role role)
{
    return QString::fromLatin1(QMetaEnum::fromType<QAccessible::Role>().valueToKey(role));
}

/// One line per shown element, "Role 'name'" indented by depth: a failure message shows what a screen
/// reader would have found instead.
inline QString describeAccessible(QObject *root)
{
    QStringList lines;
    walkAccessible(QAccessible::queryAccessibleInterface(root), [&](QAccessibleInterface *iface, int depth) {
        lines.append(QString(depth * 2, QLatin1Char(' ')) + accessibleRoleName(iface->role()) + QStringLiteral(" '")
            + iface->text(QAccessible::Name) + QLatin1Char('\''));
        return true;
    });
    return lines.join(QLatin1Char('\n'));
}

/// Switches accessibility on as a screen reader does when it connects. Qt Quick controls take their names from
/// their texts only while it is on; the offscreen platform never switches it on by itself.
inline void activateAccessibility()
{
    if (QPlatformAccessibility *accessibility = QGuiApplicationPrivate::platformIntegration()->accessibility())
        accessibility->setActive(true);
}

/// Roles a user acts on or reads a value from, which a screen reader announces by name.
inline bool needsAccessibleName(QAccessible::Role role)
{
    switch (role) {
    case QAccessible::Button:
    case QAccessible::ButtonDropDown:
    case QAccessible::ButtonMenu:
    case QAccessible::Cell:
    case QAccessible::CheckBox:
    case QAccessible::ColumnHeader:
    case QAccessible::ComboBox:
    case QAccessible::Dial:
    case QAccessible::EditableText:
    case QAccessible::Link:
    case QAccessible::List:
    case QAccessible::ListItem:
    case QAccessible::MenuItem:
    case QAccessible::PageTab:
    case QAccessible::PageTabList:
    case QAccessible::Pane:
    case QAccessible::PopupMenu:
    case QAccessible::ProgressBar:
    case QAccessible::RadioButton:
    case QAccessible::ScrollBar:
    case QAccessible::Slider:
    case QAccessible::SpinBox:
    case QAccessible::Table:
    case QAccessible::Tree:
    case QAccessible::TreeItem:
        return true;
    default:
        return false;
    }
}

/// Whether the widget or item behind iface is disabled, as it is drawn.
inline bool drawnDisabled(QAccessibleInterface *iface)
{
    QObject *object = iface->object();
    if (auto *widget = qobject_cast<QWidget *>(object))
        return !widget->isEnabled();
    if (auto *item = qobject_cast<QQuickItem *>(object))
        return !item->isEnabled();
    return false;
}

/// What a screen reader gets wrong below root, one line each with the element's path: an element of a role
/// in needsAccessibleName() without a name, and an element that says it is enabled while it is drawn disabled.
inline QStringList accessibilityFaults(QObject *root)
{
    QStringList faults;
    QStringList path;
    walkAccessible(QAccessible::queryAccessibleInterface(root), [&](QAccessibleInterface *iface, int depth) {
        const QString name = iface->text(QAccessible::Name);
        path.resize(depth);
        path.append(accessibleRoleName(iface->role()) + QStringLiteral(" '") + name + QLatin1Char('\''));
        const QString where = path.join(QStringLiteral(" > "));
        // Qt's corner cell between a table's two headers has no text to give it.
        QAccessibleInterface *parent = iface->parent();
        const bool tableCorner = iface->role() == QAccessible::Pane && parent && parent->role() == QAccessible::Table;
        if (needsAccessibleName(iface->role()) && name.trimmed().isEmpty() && !tableCorner)
            faults.append(QStringLiteral("no name: ") + where);
        if (!iface->state().disabled && drawnDisabled(iface))
            faults.append(QStringLiteral("reads enabled, drawn disabled: ") + where);
        return true;
    });
    return faults;
}

} // namespace Kiv::Test

/// Fails the test on every fault accessibilityFaults() finds below root, listing them all.
#define KIV_VERIFY_ACCESSIBLE(root)                                                                                    \
    do {                                                                                                               \
        const QStringList faults_ = Kiv::Test::accessibilityFaults(root);                                              \
        QVERIFY2(faults_.isEmpty(), qPrintable(faults_.join(QLatin1Char('\n'))));                                      \
    } while (false)
