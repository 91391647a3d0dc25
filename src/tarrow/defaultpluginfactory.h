#pragma once

#include "pluginfactory.h"

#include <QObject>

namespace Kiv {

/// The factory of a plug-in that offers one class, constructible from a parent.
template <class PluginClass>
class DefaultPluginFactory : public PluginFactory {
public:
    QObject *create(QObject *parent) override { return new PluginClass(parent); }
};

} // namespace Kiv
