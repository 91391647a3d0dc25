#pragma once

// The raw rows of the built-in emoji lists. The definitions are generated at build time by
// generate_emojicatalogue.py; EmojiCatalogue turns them into lists of Kiv::Emoji.
namespace Kiv::EmojiCatalogueData {

struct Row {
    const char *unicode; // UTF-8
    const char *shortname; // ASCII, ":name:"
};

struct List {
    const char *label;
    const Row *rows;
    int count;
};

constexpr int listCount = 8;

// people, nature, food, activity, travel, objects, symbols, flags
extern const List lists[listCount];

} // namespace Kiv::EmojiCatalogueData
