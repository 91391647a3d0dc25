#pragma once

#include "tarrowlib.h"

#include <QByteArray>
#include <QString>
#include <QVariantMap>

namespace Kiv {

/// What the server lets the user do with an item, parsed from the WebDAV "permissions" property.
///
/// The server sends a string of letters, one per granted permission:
///   W  write the file's content            -> CanWrite
///   G  read / download                     -> CanRead
///   D  delete                              -> CanDelete
///   N  rename                              -> CanRename
///   V  move                                -> CanMove
///   C  add files inside (directories)      -> CanAddFile
///   K  add sub-directories (directories)   -> CanAddSubDirectories
///   R  reshare                             -> CanReshare
///   S  shared with the user                -> IsShared
///   M  on external or mounted storage      -> IsMounted (see MountedPermissionAlgorithm)
///   m  below a mount root (only in the journal's stored form, the server never sends it)
/// Unknown letters are ignored. Bit 0 tells that the server sent a permission string at all, so a null
/// value ("nothing known") differs from an empty string ("nothing allowed").
class VANDRA_TARROW_EXPORT RemotePermissions {
public:
    /// Bit numbers; hasPermission(n) tests bit n. Stored in the journal as letters, so these may change.
    enum Permissions {
        CanWrite = 1,
        CanRead = 2,
        CanDelete = 3,
        CanRename = 4,
        CanMove = 5,
        CanAddFile = 6,
        CanAddSubDirectories = 7,
        CanReshare = 8,
        IsShared = 9,
        IsMounted = 10,
        IsMountedSub = 11,
        PermissionsCount = IsMountedSub
    };

    /// How to tell a mount root from an item below it.
    enum MountedPermissionAlgorithm {
        /// The listing's "is-mount-root" property decides: "true" gives IsMounted, an 'M' on any other
        /// item gives IsMountedSub.
        UseMountRootProperty = 0,
        /// Only the letter: 'M' gives IsMounted.
        WildGuessMountedSubProperty = 1,
    };

    RemotePermissions() = default;

    /// Parses the server's text; an empty text gives a non-null value without permissions.
    static RemotePermissions fromServerString(const QString &value,
        MountedPermissionAlgorithm algorithm = WildGuessMountedSubProperty, const QVariantMap &otherProperties = {});
    /// Reads the stored form (toDbValue); an empty array is null.
    static RemotePermissions fromDbValue(const QByteArray &value);

    bool isNull() const { return !(_value & notNullMark); }
    bool hasPermission(Permissions p) const { return _value & (1u << p); }
    void setPermission(Permissions p) { _value |= (1u << p) | notNullMark; }
    void unsetPermission(Permissions p) { _value &= ~(1u << p); }

    /// The letters of the granted permissions; empty for a null value.
    QString toString() const;
    /// Stored form: the letters, or a single space for a non-null value without permissions, or empty
    /// for null, so that null survives a round trip through the journal.
    QByteArray toDbValue() const;

    friend bool operator==(RemotePermissions a, RemotePermissions b) { return a._value == b._value; }
    friend bool operator!=(RemotePermissions a, RemotePermissions b) { return a._value != b._value; }

private:
    static constexpr quint16 notNullMark = 1;
    quint16 _value = 0;
};

} // namespace Kiv
