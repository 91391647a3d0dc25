// A stand-in VFS plug-in for the loader's tests. Its metadata comes from the "testvfsplugin.json" that
// the build writes for each variant; TEST_PLUGIN_MAKES_VFS chooses whether the factory gives a VFS of
// mode 2 or a plain object.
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

#if TEST_PLUGIN_MAKES_VFS
using Product = PlaceholderModeVfs;
#else
using Product = QObject;
#endif

} // namespace

class TestVfsPluginFactory
    : public QObject
    , public Kiv::DefaultPluginFactory<Product> {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.fenwold.PluginFactory" FILE "testvfsplugin.json")
    Q_INTERFACES(Kiv::PluginFactory)
};

#include "testvfsplugin.moc"
