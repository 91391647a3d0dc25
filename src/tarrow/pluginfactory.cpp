#include "pluginfactory.h"

namespace Kiv {

// Out of line, so the interface's type information lives in this library only.
PluginFactory::~PluginFactory() = default;

} // namespace Kiv
