// A plug-in that states another interface id than the loader's.
#include "defaultpluginfactory.h"
#include "vfsoff.h"

#include <QObject>

class WrongIidPluginFactory
    : public QObject
    , public Kiv::DefaultPluginFactory<Kiv::VfsOff> {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.example.OtherPluginFactory" FILE "testvfsplugin.json")
    Q_INTERFACES(Kiv::PluginFactory)
};

#include "wrongiidplugin.moc"
