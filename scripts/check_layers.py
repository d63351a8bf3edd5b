#!/usr/bin/env python3
"""Fails when a source file includes a header of a higher layer, naming the file and the line.

The layers, from the bottom up; a file may include its own layer and those below it:
  orvane/ (the server client library) and devserver/ stand apart and include nothing of ovtessal/.
  core < dao < metrics < auth, osi < client < engine, updater < app (the top of ovtessal/) < gui
"""
import pathlib
import re
import sys

# Layer name, its rank, and the layers it may include besides its own and the ones below it.
LAYERS = [
    ("core", "ovtessal/core/"),
    ("dao", "ovtessal/dao/"),
    ("metrics", "ovtessal/metrics/"),
    ("auth", "ovtessal/auth/"),
    ("osi", "ovtessal/osi/"),
    ("client", "ovtessal/client/"),
    ("engine", "ovtessal/engine/"),
    ("updater", "ovtessal/updater/"),
    ("app", "ovtessal/"),  # files at the top of ovtessal/ only
    ("gui", "ovtessal/gui/"),
    ("gui", "ovtessal/qt/"),
]
RANK = {"core": 0, "dao": 1, "metrics": 2, "auth": 3, "osi": 3, "client": 4, "engine": 5,
        # The updater uses the client and below; it and the engine do not include each other.
        "updater": 5, "app": 6, "gui": 7}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path: str):
    if path.startswith("orvane/"):
        return "orvane"
    if path.startswith("devserver/"):
        return "devserver"
    if not path.startswith("ovtessal/"):
        return None
    rest = path[len("ovtessal/"):]
    # The entry point builds the executable, which links every layer (it installs the interface's
    # fatal-error screen).
    if rest == "main.cpp":
        return "gui"
    if "/" not in rest:
        return "app"
    for name, prefix in LAYERS:
        if prefix != "ovtessal/" and path.startswith(prefix):
            return name
    return "unknown"


def allowed(source: str, target: str) -> bool:
    if source in ("orvane", "devserver"):
        return target == source
    if target == "orvane":
        return True
    if target == "devserver":
        return False
    if source == target:
        return True
    # Layers of the same rank (auth and osi, engine and updater) do not include each other.
    return RANK[target] < RANK[source]


def main(root: pathlib.Path) -> int:
    faults = []
    for folder in ("orvane", "ovtessal", "devserver"):
        for file in sorted((root / folder).rglob("*")):
            if file.suffix not in (".h", ".cpp"):
                continue
            relative = file.relative_to(root).as_posix()
            source = layer_of(relative)
            if source == "unknown":
                faults.append(f"{relative}: its folder has no place in the layers (add it to scripts/check_layers.py)")
                continue
            for number, line in enumerate(file.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = layer_of(match.group(1))
                if target is None or target == "unknown":
                    continue
                if not allowed(source, target):
                    faults.append(f"{relative}:{number}: the {source} layer includes {match.group(1)} of the {target} layer")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) against the direction of the layers")
        return 1
    print("every include runs down the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)))
