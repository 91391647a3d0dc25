#pragma once

#include <QList>
#include <QObject>
#include <QPoint>

class QAbstractItemView;
class QModelIndex;

namespace Kiv {

/// Refreshes a tool tip that is on screen when the model changes the tool-tip text of the row under
/// the mouse (a folder row's tool tip carries its progress during a sync). A child of the view.
class ToolTipUpdater : public QObject {
    Q_OBJECT

public:
    explicit ToolTipUpdater(QAbstractItemView *treeView);

protected:
    bool eventFilter(QObject *obj, QEvent *ev) override;

private slots:
    void dataChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles);

private:
    QAbstractItemView *_treeView;
    QPoint _toolTipPos;
};

} // namespace Kiv
