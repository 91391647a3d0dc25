"""Runs a layer check on copies of a source tree, each changed in one way, and compares its verdict.

A case is (name, file to change, line to add or None, line to take out or None, folder to add or None,
expected exit status, text the output must contain). A folder to add gets one header, pipe.h, holding the
line FOLDER_HEADER. Cases named in patches run a copy of the check with one text replaced in it, for lists
(known back edges, known groups) the real tree no longer needs.
"""

import os
import shutil
import subprocess
import sys
import tempfile


def run(script, source, cases, patches=None, folder_header='#pragma once\n'):
    patches = patches or {}
    failures = 0
    for name, path, add, remove, folder, status, text in cases:
        with tempfile.TemporaryDirectory() as temporary:
            root = os.path.join(temporary, os.path.basename(os.path.normpath(source)))
            shutil.copytree(source, root, ignore=shutil.ignore_patterns("*.json", "*.in", "*.qml", "*.ui", "*.svg", "*.png"))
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
                os.makedirs(os.path.join(root, folder))
                with open(os.path.join(root, folder, "pipe.h"), "w", encoding="utf-8") as handle:
                    handle.write(folder_header)
            checker = script
            if name in patches:
                old, new = patches[name]
                with open(script, encoding="utf-8") as handle:
                    text_of_script = handle.read()
                if old not in text_of_script:
                    print(f"FAIL {name}: the check has no text {old}")
                    failures += 1
                    continue
                checker = os.path.join(temporary, os.path.basename(script))
                with open(checker, "w", encoding="utf-8") as handle:
                    handle.write(text_of_script.replace(old, new))
                # The modules the check imports from its folder.
                folder_of_script = os.path.dirname(os.path.abspath(script))
                for helper in os.listdir(folder_of_script):
                    if helper.endswith(".py"):
                        shutil.copy(os.path.join(folder_of_script, helper), temporary)
            result = subprocess.run([sys.executable, checker, root], capture_output=True, text=True)
            if result.returncode != status or text not in result.stdout:
                print(f"FAIL {name}: exit {result.returncode} (wanted {status}), output:\n{result.stdout}{result.stderr}")
                failures += 1
            else:
                print(f"PASS {name}")
    print(f"{len(cases) - failures} passed, {failures} failed")
    return 1 if failures else 0
