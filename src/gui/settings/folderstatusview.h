#pragma once

#include <QTreeView>

namespace Kiv {

/// The account page's folder tree: the add-folder row reacts only inside its button, so clicks,
/// hover and context menus beside the button hit no index.
///
/// Assistive technology meets the rows as tree items and the add-folder row as the push button it is
/// painted as, once installFolderStatusViewAccessibility() ran; pressing that button through
/// accessibility emits addFolderButtonPressed.
class FolderStatusView : public QTreeView {
    Q_OBJECT

public:
    explicit FolderStatusView(QWidget *parent = nullptr);

    QModelIndex indexAt(const QPoint &point) const override;
    QRect visualRect(const QModelIndex &index) const override;

signals:
    /// The add-folder button was pressed by other means than the mouse (the mouse reaches `clicked`).
    void addFolderButtonPressed();
};

} // namespace Kiv
