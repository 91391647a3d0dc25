#pragma once

#include "vandrasynclib.h"

#include <QObject>
#include <QString>

namespace Kiv {

/// The app password in the keychain (never an insecure fallback), under a key the caller makes
/// (AbstractCredentials::keychainKey).
class VANDRASYNC_EXPORT AppPasswordKeychain : public QObject {
    Q_OBJECT

public:
    explicit AppPasswordKeychain(QObject *parent = nullptr);

    /// Stores the password once: later calls do nothing until remove() or a failed write.
    void writeOnce(const QString &key, const QString &appPassword);
    /// Reads the password; reports retrieved, empty on failure or without a key.
    void read(const QString &key);
    void remove(const QString &key);

signals:
    void retrieved(const QString &appPassword);
    /// A keychain operation failed; the text is for the user.
    void failed(const QString &message);

private:
    bool _written = false;
};

} // namespace Kiv
