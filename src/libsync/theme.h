#pragma once

#include "vandrasynclib.h"

#include <QObject>
#include <QString>

namespace Kiv {

/// Branding: names, version, icons, URLs and feature switches. One instance per process.
class VANDRASYNC_EXPORT Theme : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString appName READ appName CONSTANT)
    Q_PROPERTY(QString appNameGUI READ appNameGUI CONSTANT)
    Q_PROPERTY(QString version READ version CONSTANT)

public:
    static Theme *instance();
    ~Theme() override;

    /// Application id: settings folder, keychain service, socket names.
    QString appName() const;
    /// Name shown to the user.
    QString appNameGUI() const;
    QString version() const;

private:
    Theme();
};

} // namespace Kiv
