#!/usr/bin/env python3
"""Checks that include edges follow the layer order of the libraries.

The order comes from the command line (CMakeLists.txt passes VELMIROS_LAYERS, lowest first). A
library may include its own headers and those of libraries before it in the order; the test
library (velmiros-test-support) may be included by test code only, and includes no library of
the order itself (its own tests may). A folder with a
CMakeLists.txt and an include/ folder that is missing from the order is an error too, so that a
new library gets its place.

Inside a library, a file includes another of the library by its path from the library's src/,
tests/ or include/ folder (or beside itself), never by a path upwards ("../x.hpp"), and no
files of a library include each other in a circle. Nor do its rooms: each folder directly under
src/ (with its headers in the same folder of include/<prefix>/) and each file at the top of
src/ or of include/<prefix>/ (a source with its header) is a room, and no room may include,
directly or through others, a room that includes it. Tests may include any room.
"""
import argparse
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
QUOTED_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def header_prefixes(root, library):
    """The include prefixes of a library's public headers: the first two parts of their paths
    ("velmiros/types/"), and below them each folder ("velmiros/runtime/llm/") and each header
    directly there ("velmiros/runtime/env_lookup.hpp"), for libraries that share the first two."""
    include = root / library / "include"
    prefixes = set()
    if include.is_dir():
        for header in include.rglob("*.h*"):
            parts = header.relative_to(include).parts
            if len(parts) >= 2:
                prefixes.add("/".join(parts[:2]) + "/")
            if len(parts) >= 3:
                prefixes.add("/".join(parts[:3]) + ("/" if len(parts) > 3 else ""))
    return prefixes


def header_owners(root, libraries):
    """Prefix -> library; a prefix that two libraries share names neither of them."""
    owner = {}
    shared = set()
    for lib in libraries:
        for prefix in header_prefixes(root, lib):
            if owner.get(prefix, lib) != lib:
                shared.add(prefix)
            owner[prefix] = lib
    for prefix in shared:
        del owner[prefix]
    return owner


def owner_of(owner, target):
    """The library of an include path by its longest prefix that names one, or None."""
    parts = target.split("/")
    longest = "/".join(parts[:3]) + "/" if len(parts) > 3 else target
    return owner.get(longest, owner.get("/".join(parts[:2]) + "/"))


def own_file(library_root, including, target):
    """The file of the library that a quoted include names, or None when it is another's."""
    for folder in (including.parent, library_root / "src", library_root / "include",
                   library_root / "tests"):
        candidate = (folder / target).resolve()
        if candidate.is_file() and library_root.resolve() in candidate.parents:
            return candidate
    return None


def first_circle(graph):
    """One circle of the include graph as a list of files (first file repeated at the end)."""
    state = {}
    for start in sorted(graph):
        if start in state:
            continue
        path = [start]
        pending = [iter(sorted(graph[start]))]
        state[start] = "open"
        while pending:
            step = next(pending[-1], None)
            if step is None:
                state[path.pop()] = "done"
                pending.pop()
                continue
            if state.get(step) == "open":
                return path[path.index(step):] + [step]
            if step not in state:
                state[step] = "open"
                path.append(step)
                pending.append(iter(sorted(graph.get(step, ()))))
    return None


def room_of(library_root, path):
    """The room of a file of the library ("routes/" for a folder, "app_state" for a file at the
    top of src/ or of the public headers), or None for tests and other files."""
    parts = path.relative_to(library_root).parts
    if parts[0] == "src":
        rest = parts[1:]
    elif parts[0] == "include":
        rest = parts[3:] or parts[-1:]
    else:
        return None
    if len(rest) == 1:
        return pathlib.PurePath(rest[0]).stem
    return rest[0] + "/"


def room_circle_problem(library, library_root, includes):
    """The first circle among the library's rooms, named with one include per arrow."""
    arrows = {}
    for path, number, target, found in sorted(includes):
        source, used = room_of(library_root, path), room_of(library_root, found)
        if source is None or used is None or source == used:
            continue
        arrows.setdefault(source, {}).setdefault(
            used, f"{path.relative_to(library_root)}:{number} -> {target}")
    circle = first_circle({room: set(used) for room, used in arrows.items()})
    if not circle:
        return None
    steps = "; ".join(arrows[a][b] for a, b in zip(circle, circle[1:]))
    return (f"{library}: folders include each other in a circle: {' -> '.join(circle)} "
            f"({steps})")


def own_include_problems(root, library):
    """Upward relative includes and include circles among the library's own files and rooms."""
    library_root = root / library
    problems = []
    graph = {}
    includes = []
    for folder in ("src", "include", "tests", "module"):
        for path in sorted((library_root / folder).rglob("*")):
            if path.suffix not in (".cpp", ".hpp", ".h") or not path.is_file():
                continue
            edges = graph.setdefault(path.resolve(), set())
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                match = QUOTED_INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1)
                if target.startswith("../") or "/../" in target:
                    problems.append(f"{path.relative_to(root)}:{number}: includes {target} by a "
                                    "path upwards; name it from src/, tests/ or include/")
                    continue
                found = own_file(library_root, path, target)
                # A header naming itself is a no-op under #pragma once; circles need two files.
                if found is not None and found != path.resolve():
                    edges.add(found)
                    includes.append((path.resolve(), number, target, found))
    circle = first_circle(graph)
    if circle:
        names = " -> ".join(str(p.relative_to(library_root.resolve())) for p in circle)
        problems.append(f"{library}: files include each other in a circle: {names}")
    room_circle = room_circle_problem(library, library_root.resolve(), includes)
    if room_circle:
        problems.append(room_circle)
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--test-library", required=True)
    parser.add_argument("layers", nargs="+")
    args = parser.parse_args()
    root = pathlib.Path(args.root)
    layers = [lib for lib in args.layers if (root / lib).is_dir()]
    rank = {lib: i for i, lib in enumerate(layers)}
    owner = header_owners(root, layers + [args.test_library])

    problems = []
    for folder in sorted(p for p in root.iterdir() if p.is_dir()):
        if (folder / "CMakeLists.txt").exists() and (folder / "include").is_dir():
            if folder.name not in rank and folder.name != args.test_library:
                problems.append(f"{folder.name}: library missing from VELMIROS_LAYERS")

    for lib in layers + [args.test_library]:
        for path in sorted((root / lib).rglob("*")):
            if path.suffix not in (".cpp", ".hpp", ".h") or not path.is_file():
                continue
            in_tests = path.relative_to(root / lib).parts[0] == "tests"
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1)
                parts = target.split("/")
                if len(parts) < 3:
                    continue
                used = owner_of(owner, target)
                if used is None or used == lib:
                    continue
                where = f"{path.relative_to(root)}:{number}"
                if used == args.test_library:
                    if not in_tests and lib != args.test_library:
                        problems.append(f"{where}: {lib} includes {target} of the test library")
                elif lib == args.test_library:
                    if in_tests:
                        continue
                    problems.append(f"{where}: the test library includes {target} of {used}")
                elif rank[used] > rank[lib]:
                    problems.append(f"{where}: {lib} includes {target} of {used}, a higher layer")
    for lib in layers + [args.test_library]:
        problems += own_include_problems(root, lib)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include problem(s); the layer order: " + " < ".join(layers))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
