#pragma once

#include <QString>
#include <QUrl>

#include <limits>

namespace Kiv {

/// One row of the search result list: a result, or the row that loads a provider's next page.
/// Icon fields are image source lists: one or two sources joined by ";", the first tried first.
struct UnifiedSearchResultRecord {
    enum Type : quint8 {
        Default = 0,
        FetchMoreTrigger = 1,
    };

    QString title;
    QString subline;
    QString providerId;
    QString providerName;
    bool isRounded = false;
    qint32 order = std::numeric_limits<qint32>::max();
    QUrl resourceUrl;
    QString darkIcons;
    QString lightIcons;
    bool darkIconsIsThumbnail = false;
    bool lightIconsIsThumbnail = false;
    Type type = Default;
};

} // namespace Kiv
