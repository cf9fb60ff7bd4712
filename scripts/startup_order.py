#!/usr/bin/env python3
"""Writes the daemon's start-up symbol order (apps/velmiros/startup.order) from call profiles.

The release link lays out the functions named there first and together (see apps/CMakeLists.txt),
so that starting the daemon and keeping it idle touch a few hundred kilobytes of its code instead
of pages spread over all of it. A name that no longer exists is ignored by the link; a function
missing from the list only costs the page it sits on. Regenerate after large changes:

  valgrind --tool=callgrind --demangle=no --callgrind-out-file=start.cg \\
      build/release/apps/velmiros start        # on a fresh home, then again on the same home;
  callgrind_control -d <pid>                   # after a few health checks and some idle seconds,
                                               # then stop the daemon
  scripts/startup_order.py build/release/apps/velmiros start.cg.1 [more dumps...]

Only functions of the program itself are kept, by their symbol names, sorted.
"""
import re
import subprocess
import sys
from pathlib import Path


def functions_of(profile, program):
    """Names of the program's functions that ran in one callgrind dump."""
    names = set()
    current_object = None
    objects = {}
    functions = {}
    for line in Path(profile).read_text(errors="replace").splitlines():
        match = re.match(r"^(c?ob)=\((\d+)\)(?: (.*))?$", line)
        if match:
            kind, number, name = match.groups()
            if name:
                objects[number] = name
            if kind == "ob":
                current_object = objects.get(number)
            continue
        # Names are given once, at an id's first use, as a caller (fn) or a callee (cfn).
        match = re.match(r"^(c?fn)=\((\d+)\)(?: (.*))?$", line)
        if not match:
            continue
        kind, number, name = match.groups()
        if name:
            functions[number] = re.sub(r"'\d+$", "", name)
        if kind == "fn" and current_object and Path(current_object).name == program:
            name = functions.get(number, "")
            if name and not name.startswith("0x"):
                names.add(name)
    return names


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    program = Path(sys.argv[1])
    names = set()
    for profile in sys.argv[2:]:
        names |= functions_of(profile, program.name)
    symbols = subprocess.run(["nm", "--defined-only", str(program)], check=True,
                             capture_output=True, text=True).stdout
    defined = {line.split()[-1] for line in symbols.splitlines() if len(line.split()) == 3}
    kept = sorted(names & defined)
    out = Path(__file__).resolve().parent.parent / "apps" / "velmiros" / "startup.order"
    out.write_text("".join(name + "\n" for name in kept))
    print(f"{out}: {len(kept)} functions ({len(names) - len(kept)} not in {program})")


if __name__ == "__main__":
    main()
