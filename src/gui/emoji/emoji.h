#pragma once

#include <QMetaType>
#include <QString>

class QDataStream;

namespace Kiv {

/// One emoji of the picker: its text, its short code and whether it is a custom image.
class Emoji {
    Q_GADGET
    Q_PROPERTY(QString unicode MEMBER unicode)
    Q_PROPERTY(QString shortname MEMBER shortname)
    Q_PROPERTY(bool isCustom MEMBER isCustom)

public:
    Emoji() = default;
    Emoji(QString unicode, QString shortname, bool isCustom = false);

    QString unicode; // the text, or an "image://" URL for a custom emoji
    QString shortname; // ":name:"
    bool isCustom = false;
};

// The stream form is what the emoji history keeps in the settings: unicode, then shortname.
// isCustom is not written; reading sets it from the "image://" prefix of unicode.
QDataStream &operator<<(QDataStream &stream, const Emoji &emoji);
QDataStream &operator>>(QDataStream &stream, Emoji &emoji);

} // namespace Kiv

Q_DECLARE_METATYPE(Kiv::Emoji)
