#pragma once

#include "vandrasynclib.h"

#include <QDate>
#include <QDateTime>

namespace Kiv {

/// Source of "now"; tests derive from it to fix the time.
class VANDRASYNC_EXPORT DateTimeProvider {
public:
    virtual ~DateTimeProvider();

    virtual QDateTime currentDateTime() const;
    virtual QDate currentDate() const;
};

} // namespace Kiv
