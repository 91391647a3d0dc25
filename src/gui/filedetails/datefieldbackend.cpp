/*
 * Keeps one date in step with its millisecond and text forms. The setters turn their input into a
 * QDate, drop it if nothing changed and otherwise pass it to storeDate, which notifies every view
 * of the date. The bounds do not clamp or reject a date; they only affect validDate.
 */
#include "datefieldbackend.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>

namespace Kiv::Quick {

namespace {

// Using UTC in both directions keeps the day from shifting with the local time zone.
qlonglong utcStartMsecs(const QDate &date)
{
    return QDateTime(date, QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
}

QDate utcDateOf(qlonglong msecs)
{
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC).date();
}

// Replaces the first match only and returns the text unchanged if there is none.
QString replaceFirst(const QString &text, const QRegularExpression &pattern, const QString &replacement)
{
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return text;
    QString result = text;
    result.replace(match.capturedStart(), match.capturedLength(), replacement);
    return result;
}

} // namespace

DateFieldBackend::DateFieldBackend(QObject *parent)
    : QObject(parent)
{
    _dateFormat = fourDigitYearFormat(QLocale::system().dateFormat(QLocale::ShortFormat));
    _leadingZeroDateFormat = leadingZeroMonthFormat(_dateFormat);
}

QString DateFieldBackend::fourDigitYearFormat(const QString &shortFormat)
{
    // The lookarounds demand exactly two y's: "M/d/yy" becomes "M/d/yyyy", while "yyyy" is left
    // alone.
    static const QRegularExpression twoDigitYear(QStringLiteral("(?<!y)y{2}(?!y)"));
    return replaceFirst(shortFormat, twoDigitYear, QStringLiteral("yyyy"));
}

QString DateFieldBackend::leadingZeroMonthFormat(const QString &format)
{
    // Matches a single M only, so "M/d/yyyy" becomes "MM/d/yyyy" and "MM" or "MMM" stays.
    static const QRegularExpression loneMonth(QStringLiteral("(?<!M)M{1}(?!M)"));
    return replaceFirst(format, loneMonth, QStringLiteral("MM"));
}

qlonglong DateFieldBackend::dateMsecs() const
{
    return utcStartMsecs(_date);
}

QString DateFieldBackend::dateString() const
{
    return _date.toString(_dateFormat);
}

qlonglong DateFieldBackend::minimumDateMsecs() const
{
    return utcStartMsecs(_minimumDate);
}

qlonglong DateFieldBackend::maximumDateMsecs() const
{
    return utcStartMsecs(_maximumDate);
}

bool DateFieldBackend::validDate() const
{
    if (!_date.isValid())
        return false;
    // A bound that is unset, or lies at or before 1 January 1970 (0 ms), does not limit the date.
    // Both bounds are inclusive.
    const bool aboveMinimum = !_minimumDate.isValid() || minimumDateMsecs() <= 0 || _date >= _minimumDate;
    const bool belowMaximum = !_maximumDate.isValid() || maximumDateMsecs() <= 0 || _date <= _maximumDate;
    return aboveMinimum && belowMaximum;
}

void DateFieldBackend::storeDate(const QDate &date)
{
    // Stored before the signals, so handlers read the new value.
    _date = date;
    emit dateChanged();
    emit dateMsecsChanged();
    emit dateStringChanged();
    emit validDateChanged();
}

void DateFieldBackend::setDate(const QDate &date)
{
    if (date == _date)
        return;
    storeDate(date);
}

void DateFieldBackend::setDateMsecs(qlonglong msecs)
{
    if (msecs == dateMsecs())
        return;
    // The time of day is lost: 90000000 becomes 2 January 1970, and dateMsecs then returns
    // 86400000. Another time on the stored day therefore emits nothing.
    const QDate date = utcDateOf(msecs);
    if (date == _date)
        return;
    storeDate(date);
}

void DateFieldBackend::setDateString(const QString &dateString)
{
    const QLocale locale = QLocale::system();
    // Two-digit years, where a format has them, count from 1900.
    QDate date = locale.toDate(dateString, _dateFormat);
    // If both formats fail, the invalid date is stored as well and validDate turns false.
    if (!date.isValid())
        date = locale.toDate(dateString, _leadingZeroDateFormat);
    if (date == _date)
        return;
    storeDate(date);
}

void DateFieldBackend::setMinimumDate(const QDate &minimumDate)
{
    if (minimumDate == _minimumDate)
        return;
    _minimumDate = minimumDate;
    emit minimumDateChanged();
    emit minimumDateMsecsChanged();
    // A moved bound can change the validity of an unchanged date.
    emit validDateChanged();
}

void DateFieldBackend::setMinimumDateMsecs(qlonglong msecs)
{
    if (msecs == minimumDateMsecs())
        return;
    setMinimumDate(utcDateOf(msecs));
}

void DateFieldBackend::setMaximumDate(const QDate &maximumDate)
{
    if (maximumDate == _maximumDate)
        return;
    _maximumDate = maximumDate;
    emit maximumDateChanged();
    emit maximumDateMsecsChanged();
    emit validDateChanged();
}

void DateFieldBackend::setMaximumDateMsecs(qlonglong msecs)
{
    if (msecs == maximumDateMsecs())
        return;
    setMaximumDate(utcDateOf(msecs));
}

} // namespace Kiv::Quick
