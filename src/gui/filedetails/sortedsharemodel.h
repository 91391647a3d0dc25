#pragma once

#include <QSortFilterProxyModel>
#include <QtQml/qqmlregistration.h>

namespace Kiv {

/// Display order of a ShareModel: the link placeholder first, then link shares by label, then the
/// other shares by type and recipient, the internal link last.
class SortedShareModel : public QSortFilterProxyModel {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit SortedShareModel(QObject *parent = nullptr);

protected:
    bool lessThan(const QModelIndex &left, const QModelIndex &right) const override;
};

} // namespace Kiv
