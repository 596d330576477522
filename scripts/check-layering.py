#!/usr/bin/env python3
"""Fails when a product file includes a header of a folder that its folder may
not include, naming the file and the line. Dependencies run one way, down this
table; app/ is the only executable and may include everything.

Usage: scripts/check-layering.py [repository root, default: this script's]
"""
import pathlib
import re
import sys

BELOW_SERVICE = {"sessions", "lang", "engine", "base", "wire"}
MAY_INCLUDE = {
    "wire": set(),
    "base": {"wire"},
    "engine": {"base", "wire"},
    "apertium": {"engine", "base", "wire"},
    "lang": {"engine", "base", "wire"},
    "sessions": {"lang", "engine", "base", "wire"},
    "service": BELOW_SERVICE,
    "http": {"service"} | BELOW_SERVICE,
    "native": {"service"} | BELOW_SERVICE,
    "selftest": {"http", "service"} | BELOW_SERVICE,
    "app": None,  # everything
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def violations(root):
    for folder, allowed in sorted(MAY_INCLUDE.items()):
        if allowed is None:
            continue
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
            for number, line in enumerate(lines, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1).split("/")[0]
                if target == folder or target not in MAY_INCLUDE:
                    continue
                if target not in allowed:
                    yield f"{path.relative_to(root)}:{number}: {folder}/ may not include {match.group(1)}"


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    found = list(violations(root))
    for line in found:
        print(line, file=sys.stderr)
    if found:
        print(f"layering: {len(found)} include(s) point up or across", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
