#pragma once

#include "vandrasynclib.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

class QMimeType;

namespace Kiv {

/// One editor the server offers for editing files in the browser ("files/directEditing").
/// Owned by the account's capabilities; callers only borrow it.
class VANDRASYNC_EXPORT DirectEditor : public QObject {
    Q_OBJECT

public:
    DirectEditor(const QString &id, const QString &name, QObject *parent = nullptr);

    void addMimetype(const QByteArray &mimeType);
    void addOptionalMimetype(const QByteArray &mimeType);

    bool hasMimetype(const QMimeType &mimeType) const;
    bool hasOptionalMimetype(const QMimeType &mimeType) const;

    QString id() const;
    QString name() const;
    QList<QByteArray> mimeTypes() const;
    QList<QByteArray> optionalMimeTypes() const;

private:
    QString _id;
    QString _name;
    QList<QByteArray> _mimeTypes;
    QList<QByteArray> _optionalMimeTypes;
};

} // namespace Kiv
