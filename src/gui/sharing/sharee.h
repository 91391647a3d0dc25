#pragma once

#include <QMetaType>
#include <QSharedPointer>
#include <QString>

namespace Kiv {

/// A possible recipient of a share: a user, group, e-mail address, federated user, team or room.
/// Always handled through ShareePtr.
class Sharee {
    Q_GADGET
    Q_PROPERTY(QString format READ format)
    Q_PROPERTY(QString shareWith READ shareWith)
    Q_PROPERTY(QString displayName READ displayName WRITE setDisplayName)
    Q_PROPERTY(QString iconUrlColoured READ iconUrlColoured)
    Q_PROPERTY(Kiv::Sharee::Type type READ type WRITE setType)

public:
    /// The positive values below 999 are the server's share types.
    enum Type {
        Invalid = -1,
        User = 0,
        Group = 1,
        Email = 4,
        Federated = 6,
        Team = 7,
        Room = 10,
        LookupServerSearch = 999,
        LookupServerSearchResults = 1000,
    };
    Q_ENUM(Type)

    Sharee(const QString &shareWith, const QString &displayName, Type type, const QString &iconUrl = QString());

    /// The display name with a suffix naming the kind of recipient, such as " (group)".
    QString format() const;
    QString shareWith() const { return _shareWith; }
    QString displayName() const { return _displayName; }
    QString iconUrlColoured() const { return _iconUrlColoured; }
    Type type() const { return _type; }

    void setDisplayName(const QString &displayName);
    void setType(Type type);
    void setColouredIconEnabled(bool enabled);
    /// Recomputes the coloured icon URL for the theme; true when it changed.
    bool updateColouredIconUrl();

private:
    QString _shareWith;
    QString _displayName;
    QString _iconUrlColoured;
    QString _iconColour;
    Type _type = Invalid;
    QString _iconUrl;
    bool _colouredIconEnabled = false;
};

using ShareePtr = QSharedPointer<Sharee>;

} // namespace Kiv

Q_DECLARE_METATYPE(Kiv::ShareePtr)
