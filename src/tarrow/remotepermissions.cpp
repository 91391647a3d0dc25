/*
 * Turns permission letters into bits and back. Both parsers mark the value as known and feed the
 * text through one letter table, except that an empty stored value stays null. toString() walks
 * the same table, so its output follows the table's order whatever order came in: "DW" comes back
 * as "WD".
 */
#include "remotepermissions.h"

namespace Kiv {

namespace {
struct Letter {
    char letter;
    RemotePermissions::Permissions permission;
};

// Stored and parsed in this order; 'm' only appears in the stored form.
constexpr Letter letters[] = {
    {'W', RemotePermissions::CanWrite},
    {'G', RemotePermissions::CanRead},
    {'D', RemotePermissions::CanDelete},
    {'N', RemotePermissions::CanRename},
    {'V', RemotePermissions::CanMove},
    {'C', RemotePermissions::CanAddFile},
    {'K', RemotePermissions::CanAddSubDirectories},
    {'R', RemotePermissions::CanReshare},
    {'S', RemotePermissions::IsShared},
    {'M', RemotePermissions::IsMounted},
    {'m', RemotePermissions::IsMountedSub},
};

// Letters compare with case, which keeps 'M' and 'm' apart; repeated letters change nothing.
void applyLetters(RemotePermissions &perm, const QByteArray &text)
{
    for (const char c : text) {
        for (const auto &l : letters) {
            if (l.letter == c)
                perm.setPermission(l.permission);
        }
    }
}
} // namespace

RemotePermissions RemotePermissions::fromServerString(const QString &value, MountedPermissionAlgorithm algorithm,
    const QVariantMap &otherProperties)
{
    RemotePermissions perm;
    perm._value = notNullMark;
    // The server never sends 'm'; drop it so that only our own stored form carries it.
    QByteArray text = value.toUtf8();
    text.replace('m', QByteArray());
    applyLetters(perm, text);

    // A listing without the property gives an empty string here, so its 'M' counts as below a
    // mount root.
    if (algorithm == UseMountRootProperty && perm.hasPermission(IsMounted)) {
        const bool isMountRoot = otherProperties.value(QStringLiteral("is-mount-root")).toString()
            == QLatin1String("true");
        if (!isMountRoot) {
            perm.unsetPermission(IsMounted);
            perm.setPermission(IsMountedSub);
        }
    }
    return perm;
}

RemotePermissions RemotePermissions::fromDbValue(const QByteArray &value)
{
    RemotePermissions perm;
    if (value.isEmpty())
        return perm;
    // Set before the letters are read, so the stored single space, which matches no letter, still
    // gives a non-null value without permissions.
    perm._value = notNullMark;
    applyLetters(perm, value);
    return perm;
}

QString RemotePermissions::toString() const
{
    QString result;
    for (const auto &l : letters) {
        if (hasPermission(l.permission))
            result.append(QLatin1Char(l.letter));
    }
    return result;
}

QByteArray RemotePermissions::toDbValue() const
{
    if (isNull())
        return {};
    const QByteArray letters = toString().toLatin1();
    return letters.isEmpty() ? QByteArray(" ") : letters;
}

} // namespace Kiv
