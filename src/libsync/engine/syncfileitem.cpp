/*
 * Converts sync items between three forms: the property map of a server listing entry, the item
 * itself, and the journal record that is stored for it. Listing values arrive as text, so small
 * parsers for dates, checksums and permissions feed fromProperties(), and values they can't read
 * become zero or empty instead of stopping the conversion. The two journal conversions mirror each
 * other field by field, so a field added to one usually belongs in the other as well. The inode is
 * the exception to pure copying: it can be read afresh from the local file when the record is
 * made.
 */
#include "engine/syncfileitem.h"

#include "network/etag.h"
#include "syncjournalfilerecord.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QVarLengthArray>

#include <sys/stat.h>

namespace Kiv {

namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date.
qint64 daysFromCivil(int year, int month, int day)
{
    // Years are counted from March, which puts the leap day at the end of the year: January and
    // February belong to the year before.
    year -= month <= 2;
    // Integer division rounds towards zero, so a negative year is shifted first to round down:
    // year -1 gives era -1 and year 399 of that era.
    const qint64 era = (year >= 0 ? year : year - 399) / 400;
    const int yearOfEra = int(year - era * 400);
    // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 0 for March,
    // 31 for April, 61 for May, 245 for November.
    const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1994-11-06: era 4, year 394, day 250 of the year, so 584388 + 144155 - 719468 = 9075.
    return era * 146097 + dayOfEra - 719468;
}

// The two overloads give bytes and UTF-16 units the same unsigned type, so one parser serves both.
// Without the uchar step a byte from 0x80 up could be sign-extended to a huge value.
uint unit(char c)
{
    return uchar(c);
}

uint unit(QChar c)
{
    return c.unicode();
}

// RFC 1123 ("Sun, 06 Nov 1994 08:49:37 GMT") of UTF-16 or of ASCII bytes.
template <typename View>
qint64 parseHttpDateText(View input)
{
    const View text = input.trimmed();
    qsizetype at = 0;
    const auto code = [&](qsizetype i) { return unit(text[i]); };
    // Reads exactly the given number of digits, so "6" is refused where "06" is due. On failure
    // the position may already have moved, which is harmless because the caller gives up at once.
    auto number = [&](int digits, int &out) {
        out = 0;
        for (int i = 0; i < digits; ++i, ++at) {
            // An HTTP date is ASCII: other scripts' digits are no digits here.
            if (at >= text.size() || code(at) < '0' || code(at) > '9')
                return false;
            out = out * 10 + int(code(at) - '0');
        }
        return true;
    };
    auto expect = [&](char c) {
        if (at >= text.size() || code(at) != uint(uchar(c)))
            return false;
        ++at;
        return true;
    };
    static const char *const weekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov",
        "Dec"};
    // Returns the index of the three-letter name at the current position and steps over it, or -1
    // without moving. Letter case has to match.
    auto word = [&](const char *const *names, int count) {
        if (at + 3 > text.size())
            return -1;
        for (int i = 0; i < count; ++i) {
            if (code(at) == uint(uchar(names[i][0])) && code(at + 1) == uint(uchar(names[i][1]))
                && code(at + 2) == uint(uchar(names[i][2]))) {
                at += 3;
                return i;
            }
        }
        return -1;
    };

    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    // The checks run left to right and each one advances the position, so their order is the date
    // format itself. The weekday must be a valid name but isn't compared with the date.
    if (word(weekdays, 7) < 0 || !expect(',') || !expect(' ') || !number(2, day) || !expect(' '))
        return 0;
    // A name that isn't found gives -1 + 1 = 0, so 0 means no month and is turned away before it
    // can index monthDays.
    const int month = word(months, 12) + 1;
    if (month == 0 || !expect(' ') || !number(4, year) || !expect(' ') || !number(2, hour) || !expect(':')
        || !number(2, minute) || !expect(':') || !number(2, second) || !expect(' ') || !expect('G') || !expect('M')
        || !expect('T') || at != text.size())
        return 0;
    // February is allowed 29 days here; the leap test below then refuses the 29th in other years.
    // 1900 is divisible by 100 but not by 400, so 29 Feb 1900 gives 0, while 29 Feb 2000 passes.
    static const int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day < 1 || day > monthDays[month - 1] || (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59
        || second > 59)
        return 0;
    // Seconds since 1970 in UTC. The day count is a qint64, so the product doesn't overflow after
    // 2038. For the example date: 9075 * 86400 + 31777 = 784111777. A failed parse returns 0,
    // which can't be told apart from midnight on 1970-01-01.
    return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

} // namespace

// RFC 1123 ("Sun, 06 Nov 1994 08:49:37 GMT"), the only form WebDAV servers send in practice. Parsed by hand:
// a listing holds one per entry, and the locale and time-zone machinery costs far more than the listing itself.
qint64 SyncFileItem::parseHttpDate(const QString &input)
{
    return parseHttpDate(QStringView(input));
}

qint64 SyncFileItem::parseHttpDateUtf8(QByteArrayView input)
{
    // ASCII bytes are read as they are; anything else takes the long way.
    for (const char c : input) {
        // Decoding matters for the trimming: a no-break space around the date is white space as a
        // QChar but not as separate UTF-8 bytes.
        if (uchar(c) >= 0x80)
            return parseHttpDate(QString::fromUtf8(input));
    }
    return parseHttpDateText(input);
}

qint64 SyncFileItem::parseHttpDate(QStringView input)
{
    return parseHttpDateText(input);
}

SyncFileItem::SyncFileItem() = default;

QByteArray SyncFileItem::firstChecksum(const QString &checksums)
{
    if (checksums.isEmpty())
        return {};
    // Static, so the pattern is compiled once and not for every entry of a listing.
    static const QRegularExpression separators(QStringLiteral("[\\s<>]+"));
    const auto tokens = checksums.split(separators, Qt::SkipEmptyParts);
    for (const auto &token : tokens) {
        // A token counts as a checksum when it has a colon; a leading slash marks a closing tag.
        // "SHA1:ab MD5:cd" gives "SHA1:ab", so the order in the listing decides which one is used.
        if (token.contains(QLatin1Char(':')) && !token.startsWith(QLatin1Char('/')))
            return token.toUtf8();
    }
    return {};
}

RemotePermissions SyncFileItem::permissionsFromProperties(const QMap<QString, QString> &properties,
    RemotePermissions::MountedPermissionAlgorithm algorithm)
{
    const auto permissions = properties.constFind(QStringLiteral("permissions"));
    // Without the property the result is a default-constructed RemotePermissions; an empty value
    // that is present still goes through fromServerString().
    if (permissions == properties.constEnd())
        return {};
    // The only other property the permissions read.
    QVariantMap other;
    const auto mountRoot = properties.constFind(QStringLiteral("is-mount-root"));
    if (mountRoot != properties.constEnd())
        other.insert(mountRoot.key(), mountRoot.value());
    return RemotePermissions::fromServerString(*permissions, algorithm, other);
}

QString SyncFileItem::destination() const
{
    return _renameTarget.isEmpty() ? _file : _renameTarget;
}

bool SyncFileItem::hasErrorStatus() const
{
    switch (_status) {
    case NoStatus:
    case Success:
    case Conflict:
    case FileIgnored:
    case Restoration:
        return false;
    // Statuses not listed above count as errors, so a new harmless status has to be added to the
    // list.
    default:
        return true;
    }
}

SyncFileItemPtr SyncFileItem::fromSyncJournalFileRecord(const SyncJournalFileRecord &record)
{
    auto item = SyncFileItemPtr::create();
    // The item starts at the journal's path with no rename target, so destination() gives the same
    // path until one is set.
    item->_file = record.path();
    item->_shownFile = item->_file;
    item->_inode = record._inode;
    item->_modtime = record._modtime;
    item->_type = record._type;
    item->_etag = record._etag;
    item->_fileId = record._fileId;
    item->_size = record._fileSize;
    item->_remotePerm = record._remotePerm;
    item->_serverHasIgnoredFiles = record._serverHasIgnoredFiles;
    item->_checksumHeader = record._checksumHeader;
    item->_encryptedFileName = record.e2eMangledName();
    item->_isEncrypted = record.isE2eEncrypted();
    item->_locked = record._lockstate._locked ? SyncFileItemEnums::LockedItem : SyncFileItemEnums::UnlockedItem;
    item->_lockOwnerDisplayName = record._lockstate._lockOwnerDisplayName;
    item->_lockOwnerId = record._lockstate._lockOwnerId;
    item->_lockOwnerType = static_cast<SyncFileItemEnums::LockOwnerType>(record._lockstate._lockOwnerType);
    item->_lockEditorApp = record._lockstate._lockEditorApp;
    item->_lockTime = record._lockstate._lockTime;
    item->_lockTimeout = record._lockstate._lockTimeout;
    item->_lockToken = record._lockstate._lockToken;
    item->_isShared = record._isShared;
    item->_sharedByMe = record._sharedByMe;
    return item;
}

SyncJournalFileRecord SyncFileItem::toSyncJournalFileRecordWithInode(const QString &localFileName) const
{
    SyncJournalFileRecord rec = toSyncJournalFileRecord();
    struct stat st { };
    // lstat() looks at a symbolic link itself, not at its target. If it fails, the record keeps
    // the item's own inode. Local renames are followed by inode, so a wrong one here would mislead
    // a later run.
    if (::lstat(QFile::encodeName(localFileName).constData(), &st) == 0)
        rec._inode = st.st_ino;
    return rec;
}

SyncJournalFileRecord SyncFileItem::toSyncJournalFileRecord() const
{
    SyncJournalFileRecord rec;
    // Uses the rename target when there is one, so a moved item is recorded under its new path.
    rec._path = destination().toUtf8();
    rec._modtime = _modtime;
    // Placeholder type changes are finished once the item is in the journal.
    rec._type = _type;
    if (rec._type == ItemTypeVirtualFileDehydration)
        rec._type = ItemTypeVirtualFile;
    else if (rec._type == ItemTypeVirtualFileDownload)
        rec._type = ItemTypeFile;
    rec._etag = _etag;
    rec._fileId = _fileId;
    rec._fileSize = _size;
    rec._remotePerm = _remotePerm;
    rec._serverHasIgnoredFiles = _serverHasIgnoredFiles;
    rec._checksumHeader = _checksumHeader;
    rec._e2eMangledName = _encryptedFileName.toUtf8();
    rec._e2eEncryptionStatus = _isEncrypted ? SyncJournalFileRecord::Encrypted : SyncJournalFileRecord::NotEncrypted;
    rec._lockstate._locked = _locked == SyncFileItemEnums::LockedItem;
    rec._lockstate._lockOwnerDisplayName = _lockOwnerDisplayName;
    rec._lockstate._lockOwnerId = _lockOwnerId;
    rec._lockstate._lockOwnerType = _lockOwnerType;
    rec._lockstate._lockEditorApp = _lockEditorApp;
    rec._lockstate._lockTime = _lockTime;
    rec._lockstate._lockTimeout = _lockTimeout;
    rec._lockstate._lockToken = _lockToken;
    rec._isShared = _isShared;
    rec._sharedByMe = _sharedByMe;

    rec._inode = _inode;
    return rec;
}

SyncFileItemPtr SyncFileItem::fromProperties(const QString &filePath, const QMap<QString, QString> &properties,
    RemotePermissions::MountedPermissionAlgorithm algorithm)
{
    auto item = SyncFileItemPtr::create();
    item->_file = filePath;
    item->_shownFile = filePath;
    item->_originalFile = filePath;

    // A missing resourcetype reads as an empty string, which makes the entry a file.
    const bool isDirectory = properties.value(QStringLiteral("resourcetype")).contains(QLatin1String("collection"));
    item->_type = isDirectory ? ItemTypeDirectory : ItemTypeFile;

    item->_modtime = parseHttpDate(properties.value(QStringLiteral("getlastmodified")));

    // The fallback applies only when "size" is absent, not when it is empty or malformed; such
    // text becomes 0.
    const auto size = properties.value(QStringLiteral("size"), properties.value(QStringLiteral("getcontentlength")));
    item->_size = size.toLongLong();

    item->_etag = cleanEtag(properties.value(QStringLiteral("getetag")).toUtf8());

    const auto fileId = properties.value(QStringLiteral("id"), properties.value(QStringLiteral("fileid")));
    item->_fileId = fileId.toUtf8();

    item->_remotePerm = permissionsFromProperties(properties, algorithm);

    item->_checksumHeader = firstChecksum(properties.value(QStringLiteral("checksums")));
    item->_isShared = !properties.value(QStringLiteral("share-types")).trimmed().isEmpty();
    item->_isEncrypted = properties.value(QStringLiteral("is-encrypted")) == QLatin1String("1");

    // The lock details are read only for a locked entry; otherwise they keep their defaults, even
    // if the map holds values for them.
    if (properties.value(QStringLiteral("lock")) == QLatin1String("1")) {
        item->_locked = SyncFileItemEnums::LockedItem;
        item->_lockOwnerId = properties.value(QStringLiteral("lock-owner"));
        item->_lockOwnerDisplayName = properties.value(QStringLiteral("lock-owner-displayname"));
        const int ownerType = properties.value(QStringLiteral("lock-owner-type")).toInt();
        // The number comes from the server, so it is checked before the cast; one outside the
        // range leaves the default owner type. Missing or non-numeric text reads as 0 and takes
        // the same check.
        if (ownerType >= SyncFileItemEnums::UserLock && ownerType <= SyncFileItemEnums::TokenLock)
            item->_lockOwnerType = static_cast<SyncFileItemEnums::LockOwnerType>(ownerType);
        item->_lockEditorApp = properties.value(QStringLiteral("lock-owner-editor"));
        item->_lockTime = properties.value(QStringLiteral("lock-time")).toLongLong();
        item->_lockTimeout = properties.value(QStringLiteral("lock-timeout")).toLongLong();
        item->_lockToken = properties.value(QStringLiteral("lock-token"));
    }
    return item;
}

} // namespace Kiv
