/*
 * Serves the picker with emoji from two sources: the fixed lists of EmojiCatalogue and a history
 * read from the settings on each call. setCategory() picks which source model() returns, and
 * emojiUsed() rewrites the stored history. No copy of the history is held in the object, so the
 * two signals only tell QML to read again.
 */
#include "emoji/emojimodel.h"

#include "emoji/emoji.h"
#include "emoji/emojicatalogue.h"

#include <algorithm>

namespace Kiv {
namespace {

const QString historyKey = QStringLiteral("Editor/emojis");

// History entries and values coming from QML arrive as QVariants, so the type is checked before
// the value is taken out.
Emoji emojiOf(const QVariant &value)
{
    if (value.metaType() == QMetaType::fromType<Emoji>())
        return value.value<Emoji>();
    // Anything else counts as an empty emoji unless the meta-type system can convert it.
    Emoji emoji;
    QMetaType::convert(value.metaType(), value.constData(), QMetaType::fromType<Emoji>(), &emoji);
    return emoji;
}

// The labels passed in are fixed in this file, so a miss means they no longer match the catalogue.
// Debug builds stop there; release builds return an empty list.
QVariantList builtInList(const char *label)
{
    auto list = EmojiCatalogue::list(QLatin1String(label));
    Q_ASSERT(list);
    return list ? *list : QVariantList();
}

} // namespace

EmojiModel::EmojiModel(QObject *parent)
    : QObject(parent)
{
}

QVariantList EmojiModel::history() const
{
    return _settings.value(historyKey, QVariantList()).toList();
}

void EmojiModel::setCategory(const QString &category)
{
    if (category == _category)
        return;
    _category = category;
    emit modelChanged();
}

void EmojiModel::emojiUsed(const QVariant &modelData)
{
    auto list = history();
    const auto unicode = emojiOf(modelData).unicode;
    // Removing the old entry before prepending keeps each text unique and moves a reused emoji to
    // the front: with A, B, C stored, using B gives B, A, C.
    list.erase(std::remove_if(list.begin(), list.end(),
                   [&unicode](const QVariant &entry) { return emojiOf(entry).unicode == unicode; }),
        list.end());
    list.prepend(modelData);
    _settings.setValue(historyKey, list);
    // Sent after the store is updated, because listeners answer by calling history(), which reads
    // the settings.
    emit historyChanged();
}

QVariantList EmojiModel::model() const
{
    if (_category == QLatin1String("history"))
        return history();
    if (auto list = EmojiCatalogue::list(_category))
        return *list;
    // A label the catalogue does not know falls back to the history instead of an empty picker.
    return history();
}

QAbstractListModel *EmojiModel::emojiCategoriesModel()
{
    return &_emojiCategoriesModel;
}

QVariantList EmojiModel::people() const
{
    return builtInList("people");
}
QVariantList EmojiModel::nature() const
{
    return builtInList("nature");
}
QVariantList EmojiModel::food() const
{
    return builtInList("food");
}
QVariantList EmojiModel::activity() const
{
    return builtInList("activity");
}
QVariantList EmojiModel::travel() const
{
    return builtInList("travel");
}
QVariantList EmojiModel::objects() const
{
    return builtInList("objects");
}
QVariantList EmojiModel::symbols() const
{
    return builtInList("symbols");
}
QVariantList EmojiModel::flags() const
{
    return builtInList("flags");
}

} // namespace Kiv
