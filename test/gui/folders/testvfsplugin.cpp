// A stand-in for the placeholder (mode 2) plug-in, so that folder tests can take the mode-2 paths on a
// system without the real back end. Pin states live in the journal, as for mode 0.
#include "defaultpluginfactory.h"
#include "vfsoff.h"

#include <QObject>

namespace {

class PlaceholderModeVfs : public Kiv::VfsOff {
    Q_OBJECT
public:
    explicit PlaceholderModeVfs(QObject *parent = nullptr)
        : Kiv::VfsOff(parent)
    {
    }
    Mode mode() const override { return WindowsCfApi; }
};

} // namespace

class TestVfsPluginFactory
    : public QObject
    , public Kiv::DefaultPluginFactory<PlaceholderModeVfs> {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.fenwold.PluginFactory" FILE "testvfsplugin.json")
    Q_INTERFACES(Kiv::PluginFactory)
};

#include "testvfsplugin.moc"
