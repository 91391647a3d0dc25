#!/usr/bin/env python3
"""Runs scripts/check-gui-layers on copies of src/gui, each changed in one way, and checks its verdict.

Usage: check_gui_layers_selftest.py <path to scripts/check-gui-layers> <path to src/gui>
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from layerselftest import run  # noqa: E402

# (name, file to change, line to add or None, line to take out or None, folder to add or None,
#  expected exit status, text the output must contain): layerselftest.py
CASES = [
    ("the tree as it is", None, None, None, None, 0, ""),
    ("upward quoted include", "widgets/elidedlabel.cpp", '#include "folders/folder.h"', None, None, 1,
        "widgets/elidedlabel.cpp includes folders/folder.h: folders sits above widgets"),
    ("upward angle-bracket include", "accounts/accountstate.cpp", "#include <tray/systray.h>", None, None, 1,
        "accounts/accountstate.cpp includes tray/systray.h: tray sits above accounts"),
    # A path with a "." or ".." segment is refused whatever it names, in or out of the tree.
    ("an include climbing back into an area above", "folders/folderman.cpp", '#include "folders/../tray/systray.h"',
        None, None, 1, "folders/folderman.cpp:2 includes folders/../tray/systray.h: a '.' or '..' segment"),
    ("an include starting at the area itself", "folders/folderman.cpp", '#include "./tray/systray.h"', None, None, 1,
        "folders/folderman.cpp:2 includes ./tray/systray.h: a '.' or '..' segment"),
    ("an include climbing out of the tree", "folders/folderman.cpp", '#include "../../../test/support/testenv.h"',
        None, None, 1, "folders/folderman.cpp:2 includes ../../../test/support/testenv.h: a '.' or '..' segment"),
    ("a relative include into an area above", "folders/folderman.cpp", '#include "../settings/settingsdialog.h"',
        None, None, 1, "folders/folderman.cpp:2 includes ../settings/settingsdialog.h: a '.' or '..' segment"),
    ("an area reaching the application level", "tray/systray.cpp", '#include "application.h"', None, None, 1,
        "tray/systray.cpp includes application.h: the application level sits above tray"),
    ("a QML type's header by file name", "widgets/elidedlabel.cpp", '#include "systray.h"', None, None, 1,
        "widgets/elidedlabel.cpp includes tray/systray.h"),
    ("downward includes pass", "settings/settingsdialog.cpp", "#include <widgets/elidedlabel.h>", None, None, 0, ""),
    ("an upward link", "folders/CMakeLists.txt", "target_link_libraries(vandragui_folders PUBLIC vandragui_wizard)",
        None, None, 1, "vandragui_folders links vandragui_wizard, which does not sit below it"),
    ("a link to no area library", "folders/CMakeLists.txt", "target_link_libraries(vandragui_folders PUBLIC vandragui_nowhere)",
        None, None, 1, "vandragui_folders or vandragui_nowhere is no area library"),
    ("an area missing from the order", None, None, None, "pipes", 1, "areas missing from LAYERS: pipes"),
    ("two modules using each other", "widgets/guiutility.cpp", '#include "widgets/linklabel.h"', None, None, 1,
        "modules that use each other both ways: widgets/guiutility, widgets/linklabel"),
    ("a known back edge", "accounts/accountstate.cpp", "#include <tray/systray.h>", None, None, 0, ""),
    ("a known back edge gone", None, None, None, None, 1,
        "accounts/accountstate.cpp no longer includes tray/systray.h"),
    ("a known module group", "widgets/guiutility.cpp", '#include "widgets/linklabel.h"', None, None, 0, ""),
    ("a known module group gone", None, None, None, None, 1,
        "widgets/guiutility, widgets/linklabel no longer use each other both ways"),
]

# The tree has no back edge and no module group left: these cases run a copy of the check that lists one.
KNOWN_BACK_EDGE = ("KNOWN_BACK_EDGES = set()", 'KNOWN_BACK_EDGES = {("accounts/accountstate.cpp", "tray/systray.h")}')
KNOWN_MODULE_GROUP = ("KNOWN_MODULE_GROUPS = [", 'KNOWN_MODULE_GROUPS = [\n    {"widgets/guiutility", "widgets/linklabel"},')
PATCHES = {
    "a known back edge": KNOWN_BACK_EDGE,
    "a known back edge gone": KNOWN_BACK_EDGE,
    "a known module group": KNOWN_MODULE_GROUP,
    "a known module group gone": KNOWN_MODULE_GROUP,
}

if __name__ == "__main__":
    sys.exit(run(sys.argv[1], sys.argv[2], CASES, PATCHES))
