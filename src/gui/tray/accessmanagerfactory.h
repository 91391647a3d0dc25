#pragma once

#include <QQmlNetworkAccessManagerFactory>

namespace Kiv {

/// Every network request of the tray's QML goes through an access manager of the program, with a
/// disk cache.
class AccessManagerFactory : public QQmlNetworkAccessManagerFactory {
public:
    AccessManagerFactory() = default;
    ~AccessManagerFactory() override = default;
    QNetworkAccessManager *create(QObject *parent) override;
};

} // namespace Kiv
