/*
 * Presents the fixed category table of EmojiCatalogue to QML; the model keeps no data of its own,
 * so it has no change signals to send.
 */
#include "emoji/emojicategoriesmodel.h"

#include "emoji/emojicatalogue.h"

namespace Kiv {

int EmojiCategoriesModel::rowCount(const QModelIndex &) const
{
    return EmojiCatalogue::categoryCount();
}

QVariant EmojiCategoriesModel::data(const QModelIndex &index, int role) const
{
    // A list model has no children: only rows of the root are valid.
    if (!index.isValid() || index.model() != this || index.parent().isValid()
        || index.row() >= EmojiCatalogue::categoryCount() || index.column() != 0)
        return {};
    const auto category = EmojiCatalogue::category(index.row());
    // The ids 0 and 1 equal Qt::DisplayRole and Qt::DecorationRole, so a view asking for the
    // display role gets the picture. Other roles yield an empty QVariant.
    switch (role) {
    case EmojiRole:
        return category.emoji;
    case LabelRole:
        return category.label;
    }
    return {};
}

QHash<int, QByteArray> EmojiCategoriesModel::roleNames() const
{
    return {{EmojiRole, "emoji"}, {LabelRole, "label"}};
}

} // namespace Kiv
