#!/usr/bin/env python3
"""Runs scripts/check-class-files on copies of src, each changed in one way, and checks its verdict.

Usage: check_class_files_selftest.py <path to scripts/check-class-files> <path to src>
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from layerselftest import run  # noqa: E402

# (name, file to change, line to add or None, line to take out or None, folder to add or None,
#  expected exit status, text the output must contain): layerselftest.py
CASES = [
    ("the tree as it is", None, None, None, None, 0, ""),
    ("a source without a header continuing a class", "gui/main.cpp", "void Kiv::Application::sideJob() {}",
        None, None, 1, "gui/main.cpp continues Application of gui/application.h: define them in the source of gui/application.h"),
    ("a constructor defined in another class's source", "tarrow/utility_registry.cpp",
        "Kiv::RegistryStore::RegistryStore() = default;", None, None, 1,
        "tarrow/utility_registry.cpp continues RegistryStore of tarrow/registrystore.h"),
    ("a source with a header of its own defining another class's member", "gui/folders/folder.cpp",
        "namespace Kiv {\nvoid FolderMan::sideJob() {}\n}", None, None, 1,
        "gui/folders/folder.cpp continues FolderMan of gui/folders/folderman.h"),
    ("a constructor at the start of a line inside the namespace", "gui/main.cpp",
        "namespace Kiv {\nApplication::Application(int) {}\n}", None, None, 1,
        "gui/main.cpp continues Application of gui/application.h"),
    ("a destructor at the start of a line inside the namespace", "libsync/account/account.cpp",
        "namespace Kiv {\nCapabilities::~Capabilities() = default;\n}", None, None, 1,
        "libsync/account/account.cpp continues Capabilities of libsync/account/capabilities.h"),
    ("a member with its return type on the line before", "libsync/account/account.cpp",
        "namespace Kiv {\nQString\nCapabilities::sideJob() const { return {}; }\n}", None, None, 1,
        "libsync/account/account.cpp continues Capabilities of libsync/account/capabilities.h"),
    ("a class the source declares itself passes", "gui/main.cpp",
        "struct Helper { void f(); }; void Helper::f() {}", None, None, 0, ""),
    ("a constructor of the source's own class passes", "gui/folders/folder.cpp",
        "namespace Kiv {\nFolder::Folder(int) {}\n}", None, None, 0, ""),
]

# A continuation taken apart must leave the list.
PATCHES = {
    "a known continuation that is gone": ("KNOWN_CONTINUATIONS = set()", 'KNOWN_CONTINUATIONS = {"gui/gone.cpp"}'),
}
CASES.append(("a known continuation that is gone", None, None, None, None, 1,
    "gui/gone.cpp no longer continues a class of another header"))

if __name__ == "__main__":
    sys.exit(run(sys.argv[1], sys.argv[2], CASES, PATCHES))
