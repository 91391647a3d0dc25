/*
 * Turns the generated rows into ready-made lists of QVariants during static initialisation, then
 * answers lookups from them. The picker reads its tabs through category() and passes a tab's label
 * to list() to get the emoji. The labels in the category table therefore have to match those in
 * the generated data.
 */
#include "emoji/emojicatalogue.h"

#include "emoji/emoji.h"
#include "emoji/emojicataloguedata.h"

#include <array>

namespace Kiv {
namespace {

// Registered by name before any list is built, so that a stored history can be read back.
const int emojiMetaTypeId = qRegisterMetaType<Emoji>();

// The two columns are decoded differently: the emoji text is UTF-8, while the short names are
// plain ASCII, for which Latin-1 decoding is enough.
QVariantList buildList(const EmojiCatalogueData::List &source)
{
    QVariantList list;
    list.reserve(source.count);
    for (int i = 0; i < source.count; ++i) {
        const auto &row = source.rows[i];
        list.append(QVariant::fromValue(Emoji(QString::fromUtf8(row.unicode), QString::fromLatin1(row.shortname))));
    }
    return list;
}

std::array<QVariantList, EmojiCatalogueData::listCount> buildLists()
{
    std::array<QVariantList, EmojiCatalogueData::listCount> lists;
    for (int i = 0; i < EmojiCatalogueData::listCount; ++i)
        lists[i] = buildList(EmojiCatalogueData::lists[i]);
    return lists;
}

// Entry i belongs to EmojiCatalogueData::lists[i]; list() relies on the shared index to go from a
// label to its emoji.
const std::array<QVariantList, EmojiCatalogueData::listCount> builtInLists = buildLists();

const std::array<EmojiCategory, 9> categories = {{
    {QStringLiteral(u"\u231B\uFE0F"), QStringLiteral("history")},
    {QStringLiteral(u"\U0001F60F"), QStringLiteral("people")},
    {QStringLiteral(u"\U0001F332"), QStringLiteral("nature")},
    {QStringLiteral(u"\U0001F35B"), QStringLiteral("food")},
    {QStringLiteral(u"\U0001F681"), QStringLiteral("activity")},
    {QStringLiteral(u"\U0001F685"), QStringLiteral("travel")},
    {QStringLiteral(u"\U0001F4A1"), QStringLiteral("objects")},
    {QStringLiteral(u"\U0001F523"), QStringLiteral("symbols")},
    {QStringLiteral(u"\U0001F3C1"), QStringLiteral("flags")},
}};

} // namespace

namespace EmojiCatalogue {

Optional<QVariantList> list(const QString &label)
{
    Q_UNUSED(emojiMetaTypeId)
    for (int i = 0; i < EmojiCatalogueData::listCount; ++i) {
        if (label == QLatin1String(EmojiCatalogueData::lists[i].label))
            return builtInLists[i];
    }
    // "history" ends up here too, since it is a category without a built-in list; the caller has
    // to supply its content.
    return {};
}

int categoryCount()
{
    return static_cast<int>(categories.size());
}

EmojiCategory category(int place)
{
    // Checked in debug builds only, so callers must keep the place between 0 and 8 themselves.
    Q_ASSERT(place >= 0 && place < categoryCount());
    return categories[place];
}

} // namespace EmojiCatalogue
} // namespace Kiv
