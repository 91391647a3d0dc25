#pragma once

#include "optional.h"

#include <QString>
#include <QVariantList>

namespace Kiv {

/// One tab of the emoji picker: the picture shown for it and the label that selects it.
struct EmojiCategory {
    QString emoji;
    QString label;
};

/// The built-in emoji lists and the picker's categories. Built once during static
/// initialisation (which also registers the Kiv::Emoji meta-type) and never changed.
namespace EmojiCatalogue {

/// The list of a built-in category ("people" … "flags") as QVariants holding Kiv::Emoji,
/// handed out as a shared copy; absent when the label names none (compared case-sensitively).
Optional<QVariantList> list(const QString &label);

/// The nine picker categories: "history" first, then the eight built-in lists.
int categoryCount();
EmojiCategory category(int place);

} // namespace EmojiCatalogue
} // namespace Kiv
