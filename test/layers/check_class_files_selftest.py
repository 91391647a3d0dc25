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
        None, None, 1, "gui/main.cpp continues Application of gui/application.h: give it a header of its own"),
    ("a constructor defined in another class's source", "tarrow/utility_registry.cpp",
        "Kiv::RegistryStore::RegistryStore() = default;", None, None, 1,
        "tarrow/utility_registry.cpp continues RegistryStore of tarrow/registrystore.h"),
    ("a class the source declares itself passes", "gui/main.cpp",
        "struct Helper { void f(); }; void Helper::f() {}", None, None, 0, ""),
]

# A continuation taken apart must leave the list.
PATCHES = {
    "a known continuation that is gone": ("KNOWN_CONTINUATIONS = set()", 'KNOWN_CONTINUATIONS = {"gui/gone.cpp"}'),
}
CASES.append(("a known continuation that is gone", None, None, None, None, 1,
    "gui/gone.cpp no longer continues a class of another header"))

if __name__ == "__main__":
    sys.exit(run(sys.argv[1], sys.argv[2], CASES, PATCHES))
