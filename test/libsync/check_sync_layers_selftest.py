#!/usr/bin/env python3
"""Runs scripts/check-sync-layers on copies of src/libsync, each changed in one way, and checks its verdict.

Usage: check_sync_layers_selftest.py <path to scripts/check-sync-layers> <path to src/libsync>
"""

import os
import shutil
import subprocess
import sys
import tempfile

# (name, file to change, line to add or None, line to take out or None, folder to add or None,
#  expected exit status, text the output must contain)
CASES = [
    ("the tree as it is", None, None, None, None, 0, ""),
    ("upward quoted include", "config/theme.cpp", '#include "engine/syncresult.h"', None, None, 1,
        "config/theme.cpp includes engine/syncresult.h: engine sits above config"),
    ("upward angle-bracket include", "network/etag.cpp", "#include <propagation/propagator.h>", None, None, 1,
        "network/etag.cpp includes propagation/propagator.h"),
    ("upward include by a path beside the file", "account/capabilities.cpp", '#include "../services/avatarjob.h"',
        None, None, 1, "account/capabilities.cpp includes services/avatarjob.h"),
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

# The tree has no back edge left: these cases run a copy of the script that lists one.
KNOWN_BACK_EDGE_CASES = {"a known back edge", "a known back edge gone"}
KNOWN_BACK_EDGE = '{("account/account.cpp", "services/pushnotifications.h")}'
# These run a copy of the script that knows one more module group.
KNOWN_MODULE_GROUP_CASES = {"a known module group", "a known module group gone"}
KNOWN_MODULE_GROUP = 'KNOWN_MODULE_GROUPS = [\n    {"config/logcategories", "config/theme"},'


def main():
    script, source = sys.argv[1], sys.argv[2]
    failures = 0
    for name, path, add, remove, folder, status, text in CASES:
        with tempfile.TemporaryDirectory() as temporary:
            root = os.path.join(temporary, "libsync")
            shutil.copytree(source, root, ignore=shutil.ignore_patterns("*.txt", "*.json", "*.in"))
            if path:
                with open(os.path.join(root, path), encoding="utf-8") as handle:
                    lines = handle.read().split("\n")
                if remove:
                    if remove not in lines:
                        print(f"FAIL {name}: {path} has no line {remove}")
                        failures += 1
                        continue
                    lines.remove(remove)
                if add:
                    lines.insert(1, add)
                with open(os.path.join(root, path), "w", encoding="utf-8") as handle:
                    handle.write("\n".join(lines))
            if folder:
                os.mkdir(os.path.join(root, folder))
                with open(os.path.join(root, folder, "pipe.h"), "w", encoding="utf-8") as handle:
                    handle.write('#pragma once\n#include "config/theme.h"\n')
            checker = script
            if name in KNOWN_BACK_EDGE_CASES | KNOWN_MODULE_GROUP_CASES:
                checker = os.path.join(temporary, "check-sync-layers")
                with open(script, encoding="utf-8") as handle:
                    text_of_script = handle.read()
                if name in KNOWN_BACK_EDGE_CASES:
                    text_of_script = text_of_script.replace("KNOWN_BACK_EDGES = set()", "KNOWN_BACK_EDGES = " + KNOWN_BACK_EDGE)
                else:
                    text_of_script = text_of_script.replace("KNOWN_MODULE_GROUPS = [", KNOWN_MODULE_GROUP)
                with open(checker, "w", encoding="utf-8") as handle:
                    handle.write(text_of_script)
                shutil.copy(os.path.join(os.path.dirname(script), "modulegraph.py"), temporary)
            run = subprocess.run([sys.executable, checker, root], capture_output=True, text=True)
            if run.returncode != status or text not in run.stdout:
                print(f"FAIL {name}: exit {run.returncode} (wanted {status}), output:\n{run.stdout}{run.stderr}")
                failures += 1
            else:
                print(f"PASS {name}")
    print(f"{len(CASES) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
