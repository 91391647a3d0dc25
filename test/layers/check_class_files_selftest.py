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

    # One class per header.
    ("a header defining a second class", "gui/folders/folderman.h",
        "namespace Kiv {\nclass SideJob {\npublic:\n    void run();\n};\n} // namespace Kiv", None, None, 1,
        "gui/folders/folderman.h defines FolderMan, SideJob: give each class a header/source pair of its own"),
    ("a struct with a member function counts", "gui/folders/folderman.h",
        "namespace Kiv {\nstruct Row {\n    int size = 0;\n    bool isEmpty() const { return size == 0; }\n};\n}",
        None, None, 1, "gui/folders/folderman.h defines FolderMan, Row"),
    ("a struct with a base class counts", "gui/folders/folderman.h",
        "namespace Kiv {\nstruct Tagged : QObject {\n    int tag = 0;\n};\n}", None, None, 1,
        "gui/folders/folderman.h defines FolderMan, Tagged"),
    ("a class template counts", "gui/folders/folderman.h",
        "namespace Kiv {\ntemplate <typename T>\nclass Box final : public QObject {\n    T _value;\n};\n}", None, None,
        1, "gui/folders/folderman.h defines Box, FolderMan"),
    ("a class after a link in a literal counts", "gui/folders/folderman.h",
        'namespace Kiv { inline const char *home = "http://host/"; struct Real { void f(); }; }', None, None, 1,
        "gui/folders/folderman.h defines FolderMan, Real"),
    ("plain data structs beside the class pass", "gui/folders/folderman.h",
        "namespace Kiv {\nstruct Options {\n    Q_GADGET\n    Q_PROPERTY(int depth MEMBER depth)\npublic:\n"
        "    enum Kind { Full, Partial } kind = Full;\n    int depth = 0;\n    QString name = QStringLiteral(\"a;b{c}\");\n"
        "    QStringList parts{QStringLiteral(\"x\")};\n    std::function<void(int)> done;\n"
        "    union {\n        int whole;\n        struct {\n            short low;\n            short high;\n"
        "        } halves;\n    };\n};\nstruct Summary {\n    qint64 bytes = 0;\n};\n}",
        None, None, 0, ""),
    ("forward declarations and nested classes pass", "gui/wizard/folderwizardchoice.h",
        "namespace Kiv {\nclass Account;\nstruct Row;\nclass Outer : public QObject {\n    class Inner {\n"
        "        void f();\n    };\n    struct Step {\n        int g() const;\n    };\n    void h();\n};\n}",
        None, None, 0, ""),
    ("a class in a function, a specialisation and a QML registration pass", "gui/folders/folderman.h",
        "namespace Kiv {\ninline int depth()\n{\n    struct Local {\n        int f() { return 1; }\n    };\n"
        "    return Local().f();\n}\n}\nnamespace std {\ntemplate <>\nstruct hash<Kiv::FolderMan> {\n"
        "    size_t operator()(const Kiv::FolderMan &) const;\n};\n}\nnamespace Kiv {\nstruct FolderManForeign {\n"
        "    Q_GADGET\n    QML_FOREIGN(Kiv::FolderMan)\npublic:\n    static int create();\n};\n}",
        None, None, 0, ""),
    ("classes in comments and literals pass", "gui/folders/folderman.h",
        '// class Fake { void f(); };\n/* struct Other { void g(); }; */\n'
        'inline const char *sample = "class Third { void h(); };";', None, None, 0, ""),
]

# A continuation taken apart, or a header split, must leave its list.
PATCHES = {
    "a known continuation that is gone": ("KNOWN_CONTINUATIONS = set()", 'KNOWN_CONTINUATIONS = {"gui/gone.cpp"}'),
    "a known header that was split": ('KNOWN_MULTI_CLASS_HEADERS = {', 'KNOWN_MULTI_CLASS_HEADERS = {\n    "gui/gone.h",'),
}
CASES.append(("a known continuation that is gone", None, None, None, None, 1,
    "gui/gone.cpp no longer continues a class of another header"))
CASES.append(("a known header that was split", None, None, None, None, 1,
    "gui/gone.h no longer defines more than one class: take it out of KNOWN_MULTI_CLASS_HEADERS"))

if __name__ == "__main__":
    sys.exit(run(sys.argv[1], sys.argv[2], CASES, PATCHES))
