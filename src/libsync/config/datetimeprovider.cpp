/*
 * Takes date and time from the system clock, both in the computer's local time zone.
 */
#include "config/datetimeprovider.h"

namespace Kiv {

DateTimeProvider::~DateTimeProvider() = default;

QDateTime DateTimeProvider::currentDateTime() const
{
    return QDateTime::currentDateTime();
}

QDate DateTimeProvider::currentDate() const
{
    return QDate::currentDate();
}

} // namespace Kiv
