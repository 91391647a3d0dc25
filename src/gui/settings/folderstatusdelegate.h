#pragma once

#include <QIcon>
#include <QPersistentModelIndex>
#include <QStyledItemDelegate>

namespace Kiv {

/// Paints a sync folder row of the folder tree as a block (status icon, bold title, two detail lines
/// or a progress bar with caption, coloured message boxes, an options button) and the last row as
/// the "Add Folder Sync Connection" push button; sub-folder and label rows keep the default painting.
///
/// The static rectangles are shared with the account page and the view for hit tests; they are
/// measured with the application's default font.
class FolderStatusDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    FolderStatusDelegate();

    static QFont titleFont(const QFont &font);
    static QRect addFolderButtonRect(QRect within, Qt::LayoutDirection direction);
    static QRect moreButtonRect(QRect within, Qt::LayoutDirection direction);
    static QRect messagesAreaRect(QRect within);
    /// Height of a folder row's header (title and two detail lines) in the given font.
    static int headerHeight(const QFont &font);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
        const QModelIndex &index) override;

    /// The row under a held mouse button; for tests and the add button's sunken state.
    QPersistentModelIndex pressedIndex() const { return _pressedIndex; }

public slots:
    void slotStyleChanged();

private:
    void customizeStyle();
    void paintAddFolderButton(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const;
    void paintOptionsButton(QPainter *painter, const QStyleOptionViewItem &option, const QRect &rect) const;

    QPersistentModelIndex _pressedIndex;
    QIcon _moreIcon;
};

} // namespace Kiv
