#!/usr/bin/env python3
"""Runs scripts/check-sync-layers on copies of src/libsync, each changed in one way, and checks its verdict.

Usage: check_sync_layers_selftest.py <path to scripts/check-sync-layers> <path to src/libsync>
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from layerselftest import run  # noqa: E402

# (name, file to change, line to add or None, line to take out or None, folder to add or None,
#  expected exit status, text the output must contain): layerselftest.py
CASES = [
    ("the tree as it is", None, None, None, None, 0, ""),
    ("upward quoted include", "config/theme.cpp", '#include "engine/syncresult.h"', None, None, 1,
        "config/theme.cpp includes engine/syncresult.h: engine sits above config"),
    ("upward angle-bracket include", "network/etag.cpp", "#include <propagation/propagator.h>", None, None, 1,
        "network/etag.cpp includes propagation/propagator.h"),
    # A path with a "." or ".." segment is refused whatever it names, in or out of the tree.
    ("an include climbing out of the tree", "sync/syncengine.cpp", '#include "../../../src/gui/folders/folder.h"',
        None, None, 1, "sync/syncengine.cpp:2 includes ../../../src/gui/folders/folder.h: a '.' or '..' segment"),
    ("an include climbing back into a folder above", "engine/discoveryphase.cpp",
        '#include "engine/../sync/syncengine.h"', None, None, 1,
        "engine/discoveryphase.cpp:2 includes engine/../sync/syncengine.h: a '.' or '..' segment"),
    ("an include starting at the folder itself", "engine/discoveryphase.cpp", '#include "./sync/syncengine.h"',
        None, None, 1, "engine/discoveryphase.cpp:2 includes ./sync/syncengine.h: a '.' or '..' segment"),
    ("a relative include going down is refused too", "services/avatarjob.cpp", '#include "../engine/syncresult.h"',
        None, None, 1, "services/avatarjob.cpp:2 includes ../engine/syncresult.h: a '.' or '..' segment"),
    ("an absolute include", "config/theme.cpp", '#include "/usr/include/stdio.h"', None, None, 1,
        "config/theme.cpp:2 includes /usr/include/stdio.h: an absolute path"),
    ("upward include from the top-level header", "vandrasynclib.h", '#include "config/theme.h"', None, None, 1,
        "vandrasynclib.h includes config/theme.h"),
    ("downward includes pass", "services/avatarjob.cpp", '#include <engine/syncresult.h>', None, None, 0, ""),
    ("a known back edge", "account/account.cpp", '#include "services/pushnotifications.h"', None, None, 0, ""),
    ("a known back edge gone", None, None, None, None, 1,
        "account/account.cpp no longer includes services/pushnotifications.h"),
    ("the engine's lower part reaching the sync engine", "engine/discoveryphase.cpp", '#include "sync/syncengine.h"',
        None, None, 1, "engine/discoveryphase.cpp includes sync/syncengine.h: sync sits above engine"),
    ("a folder missing from the order", None, None, None, "transport", 1, "folders missing from LAYERS: transport"),
    ("two modules using each other", "config/logcategories.cpp", '#include "config/theme.h"', None, None, 1,
        "modules that use each other both ways: config/logcategories, config/theme"),
    ("modules using each other through others", "propagation/propagatorjob.h",
        '#include "propagation/propagateremotemove.h"', None, None, 1,
        "modules that use each other both ways: propagation/propagateitemjob, propagation/propagateremotemove, "
        "propagation/propagator, propagation/propagatorjob"),
    ("a known module group", "config/logcategories.cpp", '#include "config/theme.h"', None, None, 0, ""),
    ("a known module group gone", None, None, None, None, 1,
        "config/logcategories, config/theme no longer use each other both ways"),
]

# The tree has no back edge and no module group left: these cases run a copy of the check that lists one.
KNOWN_BACK_EDGE = ("KNOWN_BACK_EDGES = set()",
                   'KNOWN_BACK_EDGES = {("account/account.cpp", "services/pushnotifications.h")}')
KNOWN_MODULE_GROUP = ("KNOWN_MODULE_GROUPS = [", 'KNOWN_MODULE_GROUPS = [\n    {"config/logcategories", "config/theme"},')
PATCHES = {
    "a known back edge": KNOWN_BACK_EDGE,
    "a known back edge gone": KNOWN_BACK_EDGE,
    "a known module group": KNOWN_MODULE_GROUP,
    "a known module group gone": KNOWN_MODULE_GROUP,
}

if __name__ == "__main__":
    sys.exit(run(sys.argv[1], sys.argv[2], CASES, PATCHES, folder_header='#pragma once\n#include "config/theme.h"\n'))
