#!/usr/bin/env python3
"""Keeps the source folders' includes one-way (the layers of ARCHITECTURE.md).

Reads every `#include "..."` line under src/ and fails on an include against the layers:
  shared/   the helpers             includes shared/ only
  web/      the web platform        includes shared/, web/
  features  providers/ trends/ intelligence/ advisor/ storefront/ worker/ batch/
            include shared/, web/ and other features, never another feature's routes
            (a header named *routes*.h); the feature folders include each other one way
            only, with no cycle
  panel/    the control panel       includes everything below it
  roles/    the composition root    includes everything below it
  main.cpp  picks the role          includes roles/
An include of a folder that src/ does not have (a file added at an old place) fails too.

Usage: check_layers.py <src folder>     check the checker on small trees it writes, then the tree
       check_layers.py --self-test      only check the checker
"""

import os
import re
import shutil
import sys
import tempfile

SHARED = "shared"
WEB = "web"
FEATURES = ("providers", "trends", "intelligence", "advisor", "storefront", "worker", "batch")
PANEL = "panel"
ROLES = "roles"
ROOT = "."  # files directly in src/ (main.cpp)

RANK = {SHARED: 0, WEB: 1, PANEL: 3, ROLES: 4, ROOT: 5}
RANK.update({f: 2 for f in FEATURES})

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")


def folder_of(rel_path):
    parts = rel_path.split("/")
    return parts[0] if len(parts) > 1 else ROOT


def is_routes_header(include):
    return "routes" in os.path.basename(include)


def read_includes(src):
    """[(file relative to src, line number, included path)] for every quoted include."""
    found = []
    for dirpath, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m:
                        found.append((rel, number, m.group(1)))
    return found


def find_cycle(edges):
    """One cycle of the folder graph as a list of folders, or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == 1:
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                cycle = visit(nxt)
                if cycle:
                    return cycle
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(edges):
        if node not in state:
            cycle = visit(node)
            if cycle:
                return cycle
    return None


def check(src):
    """The list of faults of the tree under src (empty when it keeps the layers)."""
    faults = []
    folders = {d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d))}
    for d in sorted(folders - set(RANK)):
        faults.append(f"src/{d}/: a folder outside the layers (add it to ARCHITECTURE.md and {os.path.basename(__file__)})")
    edges = {}
    for rel, number, include in read_includes(src):
        if "/" not in include:
            continue  # a generated header or a neighbour in the same folder
        where = f"src/{rel}:{number}: #include \"{include}\""
        source, target = folder_of(rel), include.split("/")[0]
        if target not in folders:
            faults.append(f"{where}: src/ has no folder {target}/ (see ARCHITECTURE.md for where files go)")
            continue
        if target not in RANK or source not in RANK or source == target:
            continue
        if RANK[target] > RANK[source]:
            faults.append(f"{where}: {source} may not include {target} (an upward include)")
        elif RANK[target] == RANK[source] == RANK["worker"]:
            if is_routes_header(include):
                faults.append(f"{where}: a feature may not include another feature's routes")
            edges.setdefault(source, set()).add(target)
    for a in sorted(edges):
        for b in sorted(edges[a]):
            if a < b and a in edges.get(b, ()):
                faults.append(f"{a}/ and {b}/ include each other")
    cycle = find_cycle(edges)
    if cycle and len(cycle) > 3:  # two-way pairs are reported above
        faults.append("the feature folders include each other in a cycle: " + " -> ".join(cycle))
    return faults


def self_test():
    def tree(files):
        root = tempfile.mkdtemp(prefix="check_layers_")
        for folder in ("shared", "web", "providers", "worker", "batch", "trends", "panel", "roles"):
            os.makedirs(os.path.join(root, folder))
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        return root

    good = {
        "main.cpp": '#include "roles/web_app.h"\n',
        "roles/web_app.cpp": '#include "panel/ui_shell.h"\n#include "worker/loop.h"\n',
        "panel/ui_shell.cpp": '#include "providers/template_routes.h"\n#include "web/router.h"\n',
        "worker/loop.cpp": '#include "providers/printful.h"\n#include "web/router.h"\n#include "generated.h"\n',
        "worker/sub/deep.cpp": '#include "batch/announce.h"\n',
        "providers/printful.cpp": '#include "shared/log.h"\n#include <web/not_quoted.h>\n',
        "web/router.cpp": '#include "shared/log.h"\n',
        "shared/log.cpp": '#include "shared/log.h"\n',
    }
    cases = [
        ("a tree that keeps the layers", {}, []),
        ("shared including the platform", {"shared/x.cpp": '#include "web/router.h"\n'}, ["shared may not include web"]),
        ("the platform including a feature", {"web/x.cpp": '#include "worker/loop.h"\n'}, ["web may not include worker"]),
        ("a feature including the panel", {"trends/x.cpp": '#include "panel/ui_shell.h"\n'},
         ["trends may not include panel"]),
        ("the panel including a role", {"panel/x.h": '  #  include "roles/web_app.h"\n'},
         ["panel may not include roles"]),
        ("a feature including another's routes", {"worker/x.cpp": '#include "providers/template_routes.h"\n'},
         ["another feature's routes"]),
        ("two features both ways", {"batch/x.cpp": '#include "worker/loop.h"\n'},
         ["batch/ and worker/ include each other"]),
        ("a cycle of three features",
         {"providers/x.cpp": '#include "trends/t.h"\n', "trends/t.cpp": '#include "worker/loop.h"\n'},
         ["in a cycle: providers -> trends -> worker -> providers"]),
        ("a file added at an old place", {"worker/y.cpp": '#include "app/router.h"\n'}, ["src/ has no folder app/"]),
        ("a folder outside the layers", {"misc/z.cpp": "\n"}, ["src/misc/: a folder outside the layers"]),
    ]
    failed = 0
    for name, extra, expected in cases:
        root = tree({**good, **extra})
        try:
            faults = check(root)
        finally:
            shutil.rmtree(root)
        ok = len(faults) == len(expected) and all(any(e in f for f in faults) for e in expected)
        if not ok:
            failed += 1
            print(f"self-test FAILED: {name}: expected {expected}, got {faults}")
    print(f"{len(cases) - failed} passed, {failed} failed")
    return failed == 0


def main(argv):
    if len(argv) == 2 and argv[1] == "--self-test":
        return 0 if self_test() else 1
    if len(argv) != 2 or not os.path.isdir(argv[1]):
        print(__doc__)
        return 2
    if not self_test():
        return 1
    faults = check(argv[1])
    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} include(s) against the layers (see ARCHITECTURE.md)")
        return 1
    print("the includes of src/ keep the layers one way")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
