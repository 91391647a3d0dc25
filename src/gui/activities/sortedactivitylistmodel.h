#pragma once

#include <QSortFilterProxyModel>
#include <QtQml/qqmlregistration.h>

namespace Kiv {

/// Orders the tray's activity list: the fetching row first, entries that ask the user to act next,
/// security notices and failures before ordinary entries, then by kind and newest first, the
/// more-activities row last. It filters nothing; the view reports clicks with the source row
/// (role "activityIndex"), so this proxy's row numbers never leave the view.
class SortedActivityListModel : public QSortFilterProxyModel {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit SortedActivityListModel(QObject *parent = nullptr);

protected:
    bool lessThan(const QModelIndex &sourceLeft, const QModelIndex &sourceRight) const override;
};

} // namespace Kiv
