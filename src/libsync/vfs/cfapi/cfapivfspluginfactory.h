#pragma once

#include "defaultpluginfactory.h"
#include "vfscfapi.h"

#include <QObject>

namespace Kiv {

/// Root object of the plug-in "vandrasync_vfs_cfapi".
class CfApiVfsPluginFactory
    : public QObject
    , public DefaultPluginFactory<VfsCfApi> {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.fenwold.PluginFactory" FILE "vfscfapimetadata.json")
    Q_INTERFACES(Kiv::PluginFactory)
};

} // namespace Kiv
