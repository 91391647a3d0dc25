#pragma once

#include <QAccessible>
#include <QMetaEnum>
#include <QString>
#include <QStringList>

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

} // namespace Kiv::Test
