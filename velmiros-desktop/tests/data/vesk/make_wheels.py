"""Builds the stand-in wheels the installer tests install: a tiny `veskcode` package with the
`vesk` and `vesk-mcp` programs, its import-checked module and its host installer module, and
one-module stand-ins of its four runtime dependencies.

usage: make_wheels.py OUT_DIR [VESKCODE_VERSION]
"""
import base64
import hashlib
import os
import sys
import zipfile


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def build(out_dir, dist, version, files, requires=(), extras=(), entry_points=""):
    info = f"{dist}-{version}.dist-info"
    metadata = [f"Metadata-Version: 2.1", f"Name: {dist}", f"Version: {version}"]
    metadata += [f"Provides-Extra: {extra}" for extra in extras]
    metadata += [f"Requires-Dist: {req}" for req in requires]
    files = dict(files)
    files[f"{info}/METADATA"] = "\n".join(metadata) + "\n"
    files[f"{info}/WHEEL"] = ("Wheel-Version: 1.0\nGenerator: velmiros-tests\n"
                              "Root-Is-Purelib: true\nTag: py3-none-any\n")
    if entry_points:
        files[f"{info}/entry_points.txt"] = entry_points
    path = os.path.join(out_dir, f"{dist}-{version}-py3-none-any.whl")
    records = []
    with zipfile.ZipFile(path, "w") as wheel:
        for name, text in files.items():
            data = text.encode()
            wheel.writestr(name, data)
            records.append(record_line(name, data))
        records.append(f"{info}/RECORD,,")
        wheel.writestr(f"{info}/RECORD", "\n".join(records) + "\n")
    return path


CLI_MAIN = '''import sys
import httpx, requests, yaml, mcp


def main():
    if "--help" in sys.argv[1:]:
        print("usage: vesk [--help]")
    return 0
'''

MCP_MAIN = '''import sys


def main():
    if "--help" in sys.argv[1:]:
        print("usage: vesk-mcp [--help]")
    return 0
'''

HOST_INSTALL = '''import json
import os

VELMIROS_PROFILE = "velmiros"


def _note(home, step, profile):
    path = home / ".vesk-host-steps.json"
    steps = json.loads(path.read_text()) if path.exists() else []
    steps.append({"step": step, "profile": profile, "path": os.environ.get("PATH", "")})
    path.write_text(json.dumps(steps))


def ensure_mcp_registration(profile, home, dry_run, verbose):
    _note(home, "mcp", profile)
    print("registered vesk MCP server for " + profile)


def ensure_vesk_run_wrapper(profile, home, dry_run, verbose):
    _note(home, "wrapper", profile)


def ensure_path_hint_in_shell_rc(profile, home, dry_run, verbose):
    _note(home, "path", profile)
'''


def main():
    out_dir = sys.argv[1]
    version = sys.argv[2] if len(sys.argv) > 2 else "1.3.0"
    os.makedirs(out_dir, exist_ok=True)
    build(out_dir, "veskcode", version,
          {"cli/__init__.py": "", "cli/main.py": CLI_MAIN, "tooling/__init__.py": "",
           "tooling/mcp_host_install.py": HOST_INSTALL, "vesk_mcp/__init__.py": MCP_MAIN},
          requires=["httpx>=0.27.0", "requests>=2.28.0", "PyYAML>=6.0",
                    'mcp[cli]>=1.0.0; extra == "mcp"'],
          extras=["mcp"],
          entry_points="[console_scripts]\nvesk = cli.main:main\nvesk-mcp = vesk_mcp:main\n")
    deps_dir = os.path.join(out_dir, "deps")
    os.makedirs(deps_dir, exist_ok=True)
    for dist, module, dep_version in (("httpx", "httpx", "0.27.0"), ("requests", "requests", "2.28.0"),
                                      ("PyYAML", "yaml", "6.0"), ("mcp", "mcp", "1.0.0")):
        build(deps_dir, dist, dep_version, {f"{module}/__init__.py": ""},
              extras=["cli"] if dist == "mcp" else ())


if __name__ == "__main__":
    main()
