#pragma once

#include <QMetaObject>
#include <QQuickItem>

namespace Kiv::Test {

/// The delegate a ListView or GridView shows for row; null until the view has made it, which it does
/// when it is next laid out after its count changed (wait with QTRY_VERIFY(viewItemAt(view, row))).
inline QQuickItem *viewItemAt(QQuickItem *view, int row)
{
    QQuickItem *item = nullptr;
    QMetaObject::invokeMethod(view, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, item), Q_ARG(int, row));
    return item;
}

} // namespace Kiv::Test
