/*
 * Keeps a visible tool tip of an item view up to date. The event filter notes where the last tool
 * tip was asked for, and dataChanged shows the new text at that same place.
 */
#include "settings/tooltipupdater.h"

#include <QAbstractItemView>
#include <QCursor>
#include <QHelpEvent>
#include <QToolTip>

namespace Kiv {

ToolTipUpdater::ToolTipUpdater(QAbstractItemView *treeView)
    : QObject(treeView)
    , _treeView(treeView)
{
    // The model is read once, so the view must have it before this object is made; a model set
    // later is not followed.
    if (QAbstractItemModel *model = _treeView->model())
        connect(model, &QAbstractItemModel::dataChanged, this, &ToolTipUpdater::dataChanged);
    _treeView->viewport()->installEventFilter(this);
}

bool ToolTipUpdater::eventFilter(QObject *, QEvent *ev)
{
    if (ev->type() == QEvent::ToolTip)
        _toolTipPos = static_cast<QHelpEvent *>(ev)->globalPos();
    // Returning false lets the view go on and show the tool tip itself.
    return false;
}

void ToolTipUpdater::dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles)
{
    if (!QToolTip::isVisible() || !roles.contains(Qt::ToolTipRole) || _toolTipPos.isNull())
        return;

    // indexAt takes viewport coordinates. Was it the tool tip of the row under the mouse that changed?
    const QModelIndex underMouse = _treeView->indexAt(_treeView->viewport()->mapFromGlobal(QCursor::pos()));
    // A change of a single cell counts only if the mouse is over that cell; a larger range always
    // refreshes.
    if (topLeft == bottomRight && underMouse != topLeft)
        return;

    QToolTip::showText(_toolTipPos, _treeView->model()->data(underMouse, Qt::ToolTipRole).toString());
}

} // namespace Kiv
