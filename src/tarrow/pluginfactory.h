#pragma once

#include "tarrowlib.h"

#include <QObject>

namespace Kiv {

/// The root object of a plug-in of this program implements this interface; the loader asks it for one
/// object per use. A plug-in states what it offers in its metadata (see vfspluginloader.h).
class VANDRA_TARROW_EXPORT PluginFactory {
public:
    virtual ~PluginFactory();
    /// A new object with that parent; the caller owns it.
    virtual QObject *create(QObject *parent) = 0;
};

} // namespace Kiv

Q_DECLARE_INTERFACE(Kiv::PluginFactory, "org.fenwold.PluginFactory")
