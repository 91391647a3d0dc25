/*
 * Declares a date field's state for QML, where date, dateMsecs and dateString are three writable
 * views of the single member `_date`. Writing one of them notifies all three, and validDate is
 * computed on reading from the date and its bounds.
 */
#pragma once

#include <QDate>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace Kiv::Quick {

/// The back end of a date input field: one date with optional bounds, as a date, as milliseconds
/// since the epoch (UTC midnight) and as text in the user's short date format with a four-digit year.
class DateFieldBackend : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QDate date READ date WRITE setDate NOTIFY dateChanged)
    Q_PROPERTY(qlonglong dateMsecs READ dateMsecs WRITE setDateMsecs NOTIFY dateMsecsChanged)
    Q_PROPERTY(QString dateString READ dateString WRITE setDateString NOTIFY dateStringChanged)
    Q_PROPERTY(QDate minimumDate READ minimumDate WRITE setMinimumDate NOTIFY minimumDateChanged)
    Q_PROPERTY(
        qlonglong minimumDateMsecs READ minimumDateMsecs WRITE setMinimumDateMsecs NOTIFY minimumDateMsecsChanged)
    Q_PROPERTY(QDate maximumDate READ maximumDate WRITE setMaximumDate NOTIFY maximumDateChanged)
    Q_PROPERTY(
        qlonglong maximumDateMsecs READ maximumDateMsecs WRITE setMaximumDateMsecs NOTIFY maximumDateMsecsChanged)
    Q_PROPERTY(bool validDate READ validDate NOTIFY validDateChanged)

public:
    explicit DateFieldBackend(QObject *parent = nullptr);

    QDate date() const { return _date; }
    qlonglong dateMsecs() const;
    QString dateString() const;
    QDate minimumDate() const { return _minimumDate; }
    qlonglong minimumDateMsecs() const;
    QDate maximumDate() const { return _maximumDate; }
    qlonglong maximumDateMsecs() const;
    bool validDate() const;

    // Used for display and tried first when parsing; the leading-zero variant is only the second
    // try.
    QString dateFormat() const { return _dateFormat; }
    QString leadingZeroDateFormat() const { return _leadingZeroDateFormat; }

    /// The two text formats for a locale's short date format.
    static QString fourDigitYearFormat(const QString &shortFormat);
    // Expects the result of fourDigitYearFormat, as the constructor passes it: "d.M.yy" becomes
    // "d.M.yyyy" there and "d.MM.yyyy" here.
    static QString leadingZeroMonthFormat(const QString &format);

signals:
    void dateChanged();
    void dateMsecsChanged();
    void dateStringChanged();
    void minimumDateChanged();
    void minimumDateMsecsChanged();
    void maximumDateChanged();
    void maximumDateMsecsChanged();
    // Sent on each change of the date or a bound, even if validity stays the same.
    void validDateChanged();

public slots:
    void setDate(const QDate &date);
    void setDateMsecs(qlonglong dateMsecs);
    // Text that cannot be parsed makes the date invalid instead of keeping the old one.
    void setDateString(const QString &dateString);
    void setMinimumDate(const QDate &minimumDate);
    void setMinimumDateMsecs(qlonglong minimumDateMsecs);
    void setMaximumDate(const QDate &maximumDate);
    void setMaximumDateMsecs(qlonglong maximumDateMsecs);

private:
    // Does not compare with the old date; callers must do that first to avoid needless signals.
    void storeDate(const QDate &date);

    // Starts as today, so a new field is valid until bounds say otherwise.
    QDate _date = QDate::currentDate();
    // A default-constructed QDate is invalid, which here means no bound.
    QDate _minimumDate;
    QDate _maximumDate;
    QString _dateFormat;
    QString _leadingZeroDateFormat;
};

} // namespace Kiv::Quick
