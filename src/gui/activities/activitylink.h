#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QString>

class QJsonObject;

namespace Kiv {

/// One action of an activity: a server request (verb "POST", "DELETE", ...) or a client keyword
/// ("WEB", "REPLY", "FIX_CONFLICT_LOCALLY", ...). The image sources are filled for display only.
struct ActivityLink {
    Q_GADGET
    Q_PROPERTY(QString imageSource MEMBER imageSource)
    Q_PROPERTY(QString imageSourceHovered MEMBER imageSourceHovered)
    Q_PROPERTY(QString label MEMBER label)
    Q_PROPERTY(QString link MEMBER link)
    Q_PROPERTY(QByteArray verb MEMBER verb)
    Q_PROPERTY(bool primary MEMBER primary)
    /// The action opens the reply field in place of sending a request.
    Q_PROPERTY(bool isReply READ isReply)

public:
    QString imageSource;
    QString imageSourceHovered;
    QString label;
    QString link;
    QByteArray verb;
    bool primary = false;

    bool isReply() const { return verb == "REPLY"; }

    /// One element of an activity's "actions" array.
    static ActivityLink fromJson(const QJsonObject &json);
};

} // namespace Kiv

Q_DECLARE_METATYPE(Kiv::ActivityLink)
