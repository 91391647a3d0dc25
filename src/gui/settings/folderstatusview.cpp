/*
 * Narrows the add-folder row to its painted button, in hit testing as in geometry, while other
 * rows keep the base tree's answers.
 */
#include "settings/folderstatusview.h"

#include "settings/folderstatusdelegate.h"
#include "settings/folderstatusmodel.h"

namespace Kiv {

FolderStatusView::FolderStatusView(QWidget *parent)
    : QTreeView(parent)
{
}

QModelIndex FolderStatusView::indexAt(const QPoint &point) const
{
    const QModelIndex index = QTreeView::indexAt(point);
    // An invalid index yields empty data, which reads as false, so a miss is returned unchanged.
    if (index.data(FolderStatusModel::AddButtonRole).toBool() && !visualRect(index).contains(point))
        return {};
    return index;
}

QRect FolderStatusView::visualRect(const QModelIndex &index) const
{
    const QRect rect = QTreeView::visualRect(index);
    if (index.data(FolderStatusModel::AddButtonRole).toBool())
        return FolderStatusDelegate::addFolderButtonRect(rect, layoutDirection());
    return rect;
}

} // namespace Kiv
