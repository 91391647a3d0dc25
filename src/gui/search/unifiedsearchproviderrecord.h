#pragma once

#include <QString>

#include <limits>

namespace Kiv {

/// One search provider of the server (files, chat messages, events, ...) with the paging state of
/// the current search term.
struct UnifiedSearchProviderRecord {
    QString id;
    QString name;
    /// Where the next page starts: the cursor of the last non-empty reply.
    qint32 cursor = -1;
    /// Entries per page, learned from the first non-empty reply and kept from then on.
    qint32 pageSize = -1;
    bool isPaginated = false;
    /// The server's sort key for providers.
    qint32 order = std::numeric_limits<qint32>::max();
};

} // namespace Kiv
