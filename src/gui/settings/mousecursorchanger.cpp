/*
 * Recomputes the folder list's cursor on every hover move, using the delegate's rectangles to find
 * the clickable parts of a row, and never consumes the event.
 */
#include "settings/mousecursorchanger.h"

#include "settings/folderstatusdelegate.h"
#include "settings/folderstatusmodel.h"

#include <QCursor>
#include <QEvent>
#include <QTreeView>

namespace Kiv {

MouseCursorChanger::MouseCursorChanger(QTreeView *folderList, FolderStatusModel *model, QObject *parent)
    : QObject(parent)
    , _folderList(folderList)
    , _model(model)
{
}

bool MouseCursorChanger::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::HoverMove) {
        // Starts from the arrow, so leaving a clickable area, a sync folder row or the rows
        // altogether resets the cursor on the next hover move.
        Qt::CursorShape shape = Qt::ArrowCursor;
        const QPoint pos = _folderList->mapFromGlobal(QCursor::pos());
        const QModelIndex index = _folderList->indexAt(pos);
        if (index.isValid() && _model->itemKind(index) == FolderStatusModel::SyncFolderItem) {
            const QRect rect = _folderList->visualRect(index);
            if (FolderStatusDelegate::messagesAreaRect(rect).contains(pos)
                || FolderStatusDelegate::moreButtonRect(rect, _folderList->layoutDirection()).contains(pos))
                shape = Qt::PointingHandCursor;
        }
        _folderList->setCursor(shape);
    }
    return QObject::eventFilter(watched, event);
}

} // namespace Kiv
