#pragma once

#include <QTreeView>

namespace Kiv {

/// The account page's folder tree: the add-folder row reacts only inside its button, so clicks,
/// hover and context menus beside the button hit no index.
class FolderStatusView : public QTreeView {
    Q_OBJECT

public:
    explicit FolderStatusView(QWidget *parent = nullptr);

    QModelIndex indexAt(const QPoint &point) const override;
    QRect visualRect(const QModelIndex &index) const override;
};

} // namespace Kiv
