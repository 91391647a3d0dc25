#!/usr/bin/env python3
"""Runs scripts/check-library-layers on copies of src, each changed in one way, and checks its verdict.

Usage: check_library_layers_selftest.py <path to scripts/check-library-layers> <path to src>
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from layerselftest import run  # noqa: E402

# (name, file to change, line to add or None, line to take out or None, folder to add or None,
#  expected exit status, text the output must contain): layerselftest.py
CASES = [
    ("the tree as it is", None, None, None, None, 0, ""),
    ("the sync library climbing into the program", "libsync/sync/syncengine.cpp",
        '#include "../../gui/folders/folder.h"', None, None, 1,
        "libsync/sync/syncengine.cpp:2 includes gui/folders/folder.h: gui is not below libsync"),
    ("the journal's library climbing into the sync library", "tarrow/utility.cpp",
        '#include "../libsync/config/theme.h"', None, None, 1,
        "tarrow/utility.cpp:2 includes libsync/config/theme.h: libsync is not below tarrow"),
    ("the journal's library climbing into the program", "tarrow/utility.cpp", '#include "../gui/application.h"',
        None, None, 1, "includes gui/application.h: gui is not below tarrow"),
    ("the socket protocol climbing into the sync library", "common/shellextensionutils.cpp",
        '#include "../libsync/config/theme.h"', None, None, 1, "libsync is not below common"),
    ("the platform stand-in climbing into the plug-in", "platform/cloudfiles/cfapi.cpp",
        '#include "../../libsync/vfs/cfapi/cfapiwrapper.h"', None, None, 1, "vfs is not below platform"),
    ("the sync library reaching the plug-in's platform", "libsync/sync/syncengine.cpp",
        '#include "../../platform/cloudfiles/cfapi.h"', None, None, 1, "platform is not below libsync"),
    ("a relative include into a library below passes", "gui/application.cpp",
        '#include "../libsync/config/theme.h"', None, None, 0, ""),
    ("the plug-in reaching its platform passes", "libsync/vfs/cfapi/cfapiwrapper.cpp",
        '#include "../../../platform/cloudfiles/cfapi.h"', None, None, 0, ""),
    ("a file in no library", None, None, None, "stray", 1, "files in no library of LIBRARIES: stray/pipe.h"),
]

if __name__ == "__main__":
    sys.exit(run(sys.argv[1], sys.argv[2], CASES))
