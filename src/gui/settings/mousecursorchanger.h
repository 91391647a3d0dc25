#pragma once

#include <QObject>

class QTreeView;

namespace Kiv {

class FolderStatusModel;

/// Shows the pointing hand over a sync folder row's options button and messages area. The event filter
/// of the account page's folder list; the page owns it, the list and the model.
class MouseCursorChanger : public QObject {
    Q_OBJECT

public:
    MouseCursorChanger(QTreeView *folderList, FolderStatusModel *model, QObject *parent);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QTreeView *_folderList;
    FolderStatusModel *_model;
};

} // namespace Kiv
