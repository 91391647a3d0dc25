#pragma once

#include "tarrowlib.h"
#include "vfs.h"

#include <QString>

#include <memory>

namespace Kiv {

// Virtual-files back ends other than "off" are Qt plug-ins in the program's plug-in folder, named
// "vandrasync_vfs_" + their plug-in name ("suffix" for mode 1, "cfapi" for mode 2). A plug-in is used
// only when its metadata holds
//   interface id  "org.fenwold.PluginFactory"
//   "type"        "vfs"
//   "version"     this library's version, optionally followed by a space and build details
// and its root object is a Kiv::PluginFactory whose create() gives a Kiv::Vfs of the asked mode. The
// loader logs why it refuses a plug-in.
//
// Mode 2 (placeholders) runs on a stand-in of the platform's placeholder service that does not hook
// into the kernel: other programs opening a dehydrated file would read zeros. It is therefore offered
// only when enabled: setPlaceholderVfsEnabled(true), or the environment variable
// VANDRA_ENABLE_PLACEHOLDER_VFS=1 when no setter call decided. Otherwise the functions below answer as
// on a platform without it.

/// Whether mode can be used: 0 always; others when their plug-in loads, passes the checks and gives a
/// VFS of that mode.
VANDRA_TARROW_EXPORT bool isVfsPluginAvailable(Vfs::Mode mode);
/// The best mode this installation offers: 2 when available, else 1 when available, else 0.
VANDRA_TARROW_EXPORT Vfs::Mode bestAvailableVfsMode();
/// A new VFS object of mode, owned by the caller; none when the mode is not available. Mode 0 is built
/// in and always succeeds.
VANDRA_TARROW_EXPORT std::unique_ptr<Vfs> createVfsFromPlugin(Vfs::Mode mode);

/// Where plug-ins are looked for: the setter's folder; else $VANDRA_PLUGIN_DIR; else the folder
/// "plugins" beside the program.
VANDRA_TARROW_EXPORT QString vfsPluginDirectory();
/// An empty path goes back to the default.
VANDRA_TARROW_EXPORT void setVfsPluginDirectory(const QString &path);
/// File name of a mode's plug-in without platform prefix and extension; empty for mode 0.
VANDRA_TARROW_EXPORT QString vfsPluginBaseName(Vfs::Mode mode);

VANDRA_TARROW_EXPORT bool isPlaceholderVfsEnabled();
VANDRA_TARROW_EXPORT void setPlaceholderVfsEnabled(bool enabled);
/// Forgets the setter's choice, so the environment variable decides again.
VANDRA_TARROW_EXPORT void resetPlaceholderVfsEnabled();

} // namespace Kiv
