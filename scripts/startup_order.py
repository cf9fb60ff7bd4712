#!/usr/bin/env python3
"""Writes the daemon's start-up symbol order (apps/velmiros/startup.order) from call profiles.

The release link lays out the functions named there first and together, in the list's order (see
apps/CMakeLists.txt), so that starting the daemon and keeping it idle touch a few hundred
kilobytes of its code instead of pages spread over all of it, an agent's turns the next two
megabytes instead of some ten spread over the rest, and making agents over the API a few pages
after those (spread out, the 47 functions it runs beyond the turns' held about 1.2 MiB of code
resident from the first agent made: the kernel maps the cached pages around each page touched).
A name that no longer exists is ignored by the link; a function missing from the list only
costs memory. Regenerate after large changes:

  valgrind --tool=callgrind --demangle=no --callgrind-out-file=start.cg \\
      build/release/apps/velmiros start        # on a fresh home, then again on the same home;
  callgrind_control -d <pid>                   # after a few health checks and some idle seconds,
                                               # then stop the daemon
  scripts/startup_order.py build/release/apps/velmiros start.cg.1 [more dumps...]

then the turns' block after it, from a daemon that answered some messages over a model provider
(the `long` section of bench/daemon_bench.cpp started through the same valgrind line, dumped
after its turns):

  scripts/startup_order.py --append build/release/apps/velmiros turn.cg.1 [more dumps...]

and last the creation block, from a daemon that made agents over POST /api/agents (the `agents`
section started the same way, its dump written when the bench stops the daemon):

  scripts/startup_order.py --append build/release/apps/velmiros agents.cg.1

Only functions of the program itself are kept, by their symbol names, sorted within a block;
`--append` keeps the list as it is and adds the functions it lacks after it, so that the start's
block stays on the pages an idle daemon holds and the turns' code does not spread over them.

The list goes stale as the start changes: functions that start-up runs now but that the list
lacks, or holds in a later block, are spread over the program, and an idle daemon keeps 64 KiB
of code resident around each (the idle figure of `make bench` rises). `--start` makes the
start's block again from fresh start-up dumps (the first command above) and keeps the rest of
the list after it in its order, without the functions that moved into the start's block:

  scripts/startup_order.py --start build/release/apps/velmiros start.cg.1 start.cg.2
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
    args = sys.argv[1:]
    mode = args[0] if args and args[0] in ("--append", "--start") else ""
    if mode:
        args = args[1:]
    if len(args) < 2:
        sys.exit(__doc__)
    program = Path(args[0])
    names = set()
    for profile in args[1:]:
        names |= functions_of(profile, program.name)
    # The release program keeps its symbols in velmiros.debug beside it.
    symbol_file = program.with_name(program.name + ".debug")
    if not symbol_file.exists():
        symbol_file = program
    symbols = subprocess.run(["nm", "--defined-only", str(symbol_file)], check=True,
                             capture_output=True, text=True).stdout
    defined = {line.split()[-1] for line in symbols.splitlines() if len(line.split()) == 3}
    out = Path(__file__).resolve().parent.parent / "apps" / "velmiros" / "startup.order"
    if mode == "--start":
        start = sorted(names & defined)
        rest = [name for name in out.read_text().split() if name not in set(start)]
        out.write_text("".join(name + "\n" for name in start + rest))
        print(f"{out}: {len(start)} start functions + {len(rest)} after them "
              f"({len(names - defined)} not in {program})")
        return
    before = out.read_text().split() if mode == "--append" else []
    kept = sorted((names & defined) - set(before))
    out.write_text("".join(name + "\n" for name in before + kept))
    print(f"{out}: {len(before)} + {len(kept)} functions "
          f"({len(names - defined)} not in {program})")


if __name__ == "__main__":
    main()
