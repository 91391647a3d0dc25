#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

Q_MOC_INCLUDE(<QQuickItem>)

class QQuickItem;

namespace Kiv {

/// Tab goes through the children of an item in the order they have among its child items, the order they
/// were made in. A view makes the row that arrives above the others last, so Tab would reach it last:
/// sortByPosition() puts the children of that object name first, in the order they are shown in, top to
/// bottom, then left to right.
class TabOrder : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit TabOrder(QObject *parent = nullptr);

    Q_INVOKABLE static void sortByPosition(QQuickItem *parent, const QString &objectName);
};

} // namespace Kiv
