#pragma once

#include <QAbstractListModel>

namespace Kiv {

/// The nine tabs of the emoji picker as a list model. Its two roles use the ids 0 and 1,
/// which the picker's QML reads as "emoji" and "label".
class EmojiCategoriesModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Roles {
        EmojiRole = 0,
        LabelRole = 1,
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
};

} // namespace Kiv
