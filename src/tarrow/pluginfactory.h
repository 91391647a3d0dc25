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

/// The factory of a plug-in that offers one class, constructible from a parent.
template <class PluginClass>
class DefaultPluginFactory : public PluginFactory {
public:
    QObject *create(QObject *parent) override { return new PluginClass(parent); }
};

} // namespace Kiv

Q_DECLARE_INTERFACE(Kiv::PluginFactory, "org.fenwold.PluginFactory")
