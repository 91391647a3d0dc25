#pragma once

#include "defaultpluginfactory.h"
#include "vfssuffix.h"

#include <QObject>

namespace Kiv {

/// Root object of the plug-in "vandrasync_vfs_suffix".
class VfsSuffixPluginFactory
    : public QObject
    , public DefaultPluginFactory<VfsSuffix> {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.fenwold.PluginFactory" FILE "vfssuffixmetadata.json")
    Q_INTERFACES(Kiv::PluginFactory)
};

} // namespace Kiv
