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
    ("the sync library reaching the plug-in through its include folder", "libsync/sync/syncengine.cpp",
        '#include "vfs/cfapi/cfapiwrapper.h"', None, None, 1,
        "libsync/sync/syncengine.cpp:2 includes libsync/vfs/cfapi/cfapiwrapper.h: vfs is not below libsync"),
    ("a library below reached through its include folder passes", "gui/application.cpp",
        "#include <config/theme.h>", None, None, 0, ""),
    ("the plug-in reaching its platform passes", "libsync/vfs/cfapi/cfapiwrapper.cpp", "#include <cfapi.h>", None,
        None, 0, ""),
    ("a file in no library", None, None, None, "stray", 1, "files in no library of LIBRARIES: stray/pipe.h"),
]

# A path with a "." or ".." segment or an absolute one is refused whatever it names: up, down or out of src.
for name, path, included in [
    ("the sync library climbing into the program", "libsync/sync/syncengine.cpp", "../../gui/folders/folder.h"),
    ("the sync library climbing out of src", "libsync/sync/syncengine.cpp", "../../../src/gui/folders/folder.h"),
    ("the journal's library climbing into the sync library", "tarrow/utility.cpp", "../libsync/config/theme.h"),
    ("the socket protocol climbing into the sync library", "common/shellextensionutils.cpp",
        "../libsync/config/theme.h"),
    ("the platform stand-in climbing into the plug-in", "platform/cloudfiles/cfapi.cpp",
        "../../libsync/vfs/cfapi/cfapiwrapper.h"),
    ("the program climbing into the tests", "gui/folders/folder.cpp", "../../../test/support/testenv.h"),
    ("a relative include into a library below", "gui/application.cpp", "../libsync/config/theme.h"),
    ("the plug-in climbing to its platform", "libsync/vfs/cfapi/cfapiwrapper.cpp",
        "../../../platform/cloudfiles/cfapi.h"),
    ("a path through the folder itself", "gui/application.cpp", "./folders/folder.h"),
]:
    CASES.append((name, path, f'#include "{included}"', None, None, 1,
        f"{path}:2 includes {included}: a '.' or '..' segment"))
CASES.append(("an absolute include", "gui/application.cpp", "#include </usr/include/stdio.h>", None, None, 1,
    "gui/application.cpp:2 includes /usr/include/stdio.h: an absolute path"))

if __name__ == "__main__":
    sys.exit(run(sys.argv[1], sys.argv[2], CASES))
