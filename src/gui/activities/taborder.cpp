#include "activities/taborder.h"

#include <QQuickItem>

#include <algorithm>

namespace Kiv {

TabOrder::TabOrder(QObject *parent)
    : QObject(parent)
{
}

void TabOrder::sortByPosition(QQuickItem *parent, const QString &objectName)
{
    if (!parent)
        return;
    QList<QQuickItem *> rows;
    for (QQuickItem *item : parent->childItems()) {
        if (item->objectName() == objectName)
            rows.append(item);
    }
    if (rows.isEmpty())
        return;
    std::stable_sort(rows.begin(), rows.end(), [](const QQuickItem *left, const QQuickItem *right) {
        return left->y() < right->y() || (left->y() == right->y() && left->x() < right->x());
    });
    // The rows go first, in that order; the other children (a button floating over the rows) after them.
    QQuickItem *first = parent->childItems().constFirst();
    if (first != rows.constFirst())
        rows.constFirst()->stackBefore(first);
    for (qsizetype i = 1; i < rows.size(); ++i)
        rows.at(i)->stackAfter(rows.at(i - 1));
}

} // namespace Kiv
