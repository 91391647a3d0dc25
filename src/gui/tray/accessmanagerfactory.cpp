/*
 * Creates network managers for the QML engine; the cache belongs to its manager and the manager to
 * `parent`, so deleting `parent` frees both.
 */
#include "tray/accessmanagerfactory.h"

#include "network/accessmanager.h"

#include <QNetworkDiskCache>
#include <QStandardPaths>

namespace Kiv {

QNetworkAccessManager *AccessManagerFactory::create(QObject *parent)
{
    auto manager = new AccessManager(parent);
    auto cache = new QNetworkDiskCache(manager);
    cache->setCacheDirectory(QStandardPaths::writableLocation(QStandardPaths::CacheLocation));
    manager->setCache(cache);
    return manager;
}

} // namespace Kiv
