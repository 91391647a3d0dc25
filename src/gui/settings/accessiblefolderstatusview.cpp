/*
 * Presents the folder tree to assistive technology as a tree whose children are the header, when
 * shown, and one interface per shown row. The view's interface creates a row interface when one is
 * first asked for, registers it with QAccessible and remembers its id beside a persistent index,
 * so repeated lookups return the same object. Row interfaces read names and states live from the
 * model and view, and turn actions into view signals, a new current index or a model write. The
 * factory has to be installed before Qt first builds an interface for the view, because Qt caches
 * the one it gets.
 */
#include "settings/accessiblefolderstatusview.h"

#include "settings/folderstatusdelegate.h"
#include "settings/folderstatusmodel.h"
#include "settings/folderstatusview.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHeaderView>
#include <QPersistentModelIndex>
#include <QPointer>

#include <vector>

namespace Kiv {

namespace {

// An invalid index yields an empty variant and so false, which lets role() call this without
// checking the row first.
bool isAddFolderRow(const QModelIndex &index)
{
    return index.data(FolderStatusModel::AddButtonRole).toBool();
}

// Sync folders have their menu behind the button on the row, sub-folders behind a right click.
bool hasMenu(const QModelIndex &index)
{
    // The cast gives null for an invalid index and for a model of another class, such as a proxy.
    // Such rows offer no menu, and doAction() relies on that for its unchecked cast.
    const auto *model = qobject_cast<const FolderStatusModel *>(index.model());
    if (!model)
        return false;
    const FolderStatusModel::ItemKind kind = model->itemKind(index);
    return kind == FolderStatusModel::SyncFolderItem || kind == FolderStatusModel::SubFolderItem;
}

/// One shown row. It follows its row while rows move and turns invalid when the row goes.
class AccessibleFolderRow
    : public QAccessibleInterface
    , public QAccessibleActionInterface {
public:
    AccessibleFolderRow(FolderStatusView *view, const QModelIndex &index)
        : _view(view)
        , _index(index)
    {
    }

    const QPersistentModelIndex &index() const { return _index; }

    // Both halves matter: the view may be destroyed, or the row may be removed while the view
    // lives on. The methods that use _view or report row data test this first.
    bool isValid() const override { return _view && _index.isValid(); }
    // A row has no QObject behind it, so QAccessible can't find its interface by object; it is
    // reached through the id it was registered under.
    QObject *object() const override { return nullptr; }
    QAccessibleInterface *parent() const override { return QAccessible::queryAccessibleInterface(_view.data()); }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    void setText(QAccessible::Text, const QString &) override { }

    QAccessible::Role role() const override
    {
        return isAddFolderRow(_index) ? QAccessible::Button : QAccessible::TreeItem;
    }

    QString text(QAccessible::Text t) const override
    {
        if (!isValid())
            return {};
        switch (t) {
        case QAccessible::Name: {
            const QString name = _index.data(Qt::AccessibleTextRole).toString();
            return name.isEmpty() ? _index.data(Qt::DisplayRole).toString() : name;
        }
        case QAccessible::Description:
            return _index.data(Qt::AccessibleDescriptionRole).toString();
        default:
            return {};
        }
    }

    QRect rect() const override
    {
        if (!isValid())
            return {};
        // visualRect() answers in viewport coordinates, while accessibility wants screen
        // coordinates. With the viewport at (100, 200) on screen, a row at (0, 40) is reported at
        // (100, 240). The null check comes before the shift, so a row without a place stays null
        // and doesn't appear at the viewport's corner.
        QRect r = _view->visualRect(_index);
        if (r.isNull())
            return {};
        return r.translated(_view->viewport()->mapToGlobal(QPoint(0, 0)));
    }

    QAccessible::State state() const override
    {
        QAccessible::State st;
        if (!isValid())
            return st;
        // A row of a view on a page not shown, or scrolled out of the viewport, is not showing.
        const QRect shown(_view->viewport()->mapToGlobal(QPoint(0, 0)), _view->viewport()->size());
        // A null rect intersects nothing, so a row under a collapsed parent also counts as
        // invisible.
        if (!_view->isVisible() || !shown.intersects(rect()))
            st.invisible = true;
        // The current row has the focus only while the view has it.
        if (_view->hasFocus() && _view->currentIndex() == _index)
            st.focused = true;
        const Qt::ItemFlags flags = _index.flags();
        if (!(flags & Qt::ItemIsEnabled))
            st.disabled = true;
        // The add-folder row reads as a button, so it returns before the selection, check and
        // expansion states. It is focusable whatever its selectable flag says.
        if (isAddFolderRow(_index)) {
            st.focusable = true;
            return st;
        }
        if (flags & Qt::ItemIsSelectable) {
            st.selectable = true;
            st.focusable = true;
        }
        if (_view->selectionModel() && _view->selectionModel()->isSelected(_index))
            st.selected = true;
        const QVariant check = _index.data(Qt::CheckStateRole);
        // The flag and a check value are both needed. A partly checked folder ends up checkable
        // and mixed, but not checked.
        if ((flags & Qt::ItemIsUserCheckable) && check.isValid()) {
            st.checkable = true;
            st.checked = check.toInt() == Qt::Checked;
            st.checkStateMixed = check.toInt() == Qt::PartiallyChecked;
        }
        if (_view->model()->hasChildren(_index))
            st.expandable = true;
        if (_view->isExpanded(_index))
            st.expanded = true;
        return st;
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        // The class has two bases at different addresses. The caller casts the void pointer back
        // to the action interface, so the pointer has to be adjusted to that base first.
        if (type == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface *>(this);
        return nullptr;
    }

    QStringList actionNames() const override
    {
        if (!isValid() || !(_index.flags() & Qt::ItemIsEnabled))
            return {};
        if (isAddFolderRow(_index))
            return {pressAction()};
        QStringList names;
        if (_index.flags() & Qt::ItemIsSelectable)
            names.append(setFocusAction());
        // Asking state() keeps the toggle action in step with the checkable state reported for the
        // row.
        if (state().checkable)
            names.append(toggleAction());
        if (hasMenu(_index))
            names.append(showMenuAction());
        return names;
    }

    void doAction(const QString &name) override
    {
        // The row may have gone, been disabled or changed since the caller read the names. Testing
        // again here also ensures that the view and index used below are valid.
        if (!actionNames().contains(name))
            return;
        if (name == pressAction()) {
            emit _view->addFolderButtonPressed();
        } else if (name == setFocusAction()) {
            _view->setCurrentIndex(_index);
        } else if (name == toggleAction()) {
            // As a click on the check box: a partly checked folder becomes checked.
            const bool checked = _index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
            _view->model()->setData(_index, checked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
        } else if (name == showMenuAction()) {
            // As a click on the row's menu button, or a right click on a sub-folder.
            const QRect row = _view->visualRect(_index);
            const QModelIndex index = _index;
            // The static cast holds because the menu action is offered only after hasMenu() has
            // recognised the model's class.
            const auto *model = static_cast<const FolderStatusModel *>(index.model());
            // The point stays in viewport coordinates, unlike rect(), because that is what
            // customContextMenuRequested carries for a scroll area.
            const QPoint at = model->itemKind(index) == FolderStatusModel::SyncFolderItem
                ? FolderStatusDelegate::moreButtonRect(row, _view->layoutDirection()).center()
                : row.center();
            emit _view->customContextMenuRequested(at);
        }
    }

    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    QPointer<FolderStatusView> _view;
    QPersistentModelIndex _index;
};

/// Qt's tree interface gives every row one role, so the add-folder row would read as a tree item. This one
/// lists the header when shown, then the shown rows top to bottom, as Qt's tree does (a view reports its
/// current row under that number); the folder tree has one column.
class AccessibleFolderStatusView : public QAccessibleWidget {
public:
    explicit AccessibleFolderStatusView(FolderStatusView *view)
        : QAccessibleWidget(view, QAccessible::Tree)
    {
    }

    // The row interfaces live in QAccessible's registry with no QObject whose destruction would
    // remove them, so they are deleted here by id.
    ~AccessibleFolderStatusView() override
    {
        for (const Row &row : _rows)
            QAccessible::deleteAccessibleInterface(row.id);
    }

    int childCount() const override { return headerCount() + int(shownRows().size()); }

    QAccessibleInterface *child(int index) const override
    {
        if (index < 0)
            return nullptr;
        if (index < headerCount())
            return QAccessible::queryAccessibleInterface(view()->header());
        const std::vector<QModelIndex> rows = shownRows();
        // With the header shown, child 3 is the row at position 2; with it hidden, child 3 is the
        // row at position 3. A number past the last row gives null.
        const size_t row = size_t(index - headerCount());
        return row < rows.size() ? rowInterface(rows[row]) : nullptr;
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        if (!child)
            return -1;
        if (headerCount() && child->object() == view()->header())
            return 0;
        for (const Row &row : _rows) {
            // Comparing with the cached interfaces proves that the child is one of this view's
            // rows, which makes the cast below valid. A cached row that is now under a collapsed
            // parent matches here but isn't found among the shown rows, so the result is -1.
            if (QAccessible::accessibleInterface(row.id) != child)
                continue;
            const auto *cell = static_cast<const AccessibleFolderRow *>(child);
            const std::vector<QModelIndex> rows = shownRows();
            for (size_t i = 0; i < rows.size(); ++i) {
                if (rows[i] == cell->index())
                    return headerCount() + int(i);
            }
        }
        return -1;
    }

    QAccessibleInterface *childAt(int x, int y) const override
    {
        const QPoint point = view()->viewport()->mapFromGlobal(QPoint(x, y));
        const QModelIndex index = view()->indexAt(point);
        // Column 0 is the index that shownRows() lists, so a hit test and a lookup by number share
        // one cached interface. Points on no row go to the base class.
        if (index.isValid())
            return rowInterface(index.siblingAtColumn(0));
        return QAccessibleWidget::childAt(x, y);
    }

private:
    struct Row {
        QPersistentModelIndex index;
        QAccessible::Id id;
    };

    FolderStatusView *view() const { return static_cast<FolderStatusView *>(object()); }

    int headerCount() const { return view()->header()->isHidden() ? 0 : 1; }

    std::vector<QModelIndex> shownRows() const
    {
        std::vector<QModelIndex> rows;
        if (!view()->model())
            return rows;
        // indexBelow() descends into expanded rows and skips the children of collapsed ones: an
        // expanded A with A1 and A2, then a collapsed B, gives A, A1, A2, B. Rows scrolled out of
        // the viewport are included. An empty model gives an invalid first index and an empty
        // list.
        for (QModelIndex index = view()->model()->index(0, 0, view()->rootIndex()); index.isValid();
             index = view()->indexBelow(index))
            rows.push_back(index);
        return rows;
    }

    // Rows that went lose their interfaces; a shown row keeps one for as long as it exists.
    QAccessibleInterface *rowInterface(const QModelIndex &index) const
    {
        // erase() already returns the next entry, so the iterator is advanced only past entries
        // that are kept.
        for (auto it = _rows.begin(); it != _rows.end();) {
            if (it->index.isValid()) {
                ++it;
                continue;
            }
            QAccessible::deleteAccessibleInterface(it->id);
            it = _rows.erase(it);
        }
        for (const Row &row : _rows) {
            if (row.index == index)
                return QAccessible::accessibleInterface(row.id);
        }
        // Registering hands ownership to QAccessible; only the id is kept, and the interface is
        // later deleted through it.
        auto *row = new AccessibleFolderRow(view(), index);
        _rows.push_back({QPersistentModelIndex(index), QAccessible::registerAccessibleInterface(row)});
        return row;
    }

    // Mutable because the const lookups child() and childAt() add and remove entries.
    mutable std::vector<Row> _rows;
};

// Qt offers each factory the object's class name, then those of its base classes, until one
// returns an interface. Null for other classes leaves them to the remaining factories.
QAccessibleInterface *accessibleFolderStatusViewFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String(FolderStatusView::staticMetaObject.className()) && object && object->isWidgetType())
        return new AccessibleFolderStatusView(static_cast<FolderStatusView *>(object));
    return nullptr;
}

} // namespace

void installFolderStatusViewAccessibility()
{
    // The static initialiser runs once, so calling this function again doesn't install the factory
    // a second time.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(accessibleFolderStatusViewFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled)
}

} // namespace Kiv
