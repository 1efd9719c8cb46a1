#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer above its own, or reaches around a component.

The layers, lowest first: platform/win32 <- common <- libs/protocol <- configuration <- collector, with the
component library (components/) apart, reaching only platform/ (and the collector reaching the components only
through components/api). Inside collector/ and components/ the folders have an order of their own (RANKS below):
a folder includes only folders of a lower rank, or of the same rank when listed as a peer. tools/ stand on
everything below the collector. Tests and benchmarks may include anything. Code above the components drives
them through components/api only: it neither fishes a socket handle out of a component (ClientSocketHandle)
nor walks /proc for one (REACH_AROUND below).

Usage: check_includes.py [SOURCE_DIR]   (prints every upward include with its file and line; exit 1 if any)
"""
import pathlib
import re
import sys

# What each folder may include besides itself. A folder is the longest prefix listed here.
ALLOWED = {
    "platform/win32": [],
    "common": ["platform/win32"],
    "libs/protocol": ["platform/win32", "common"],
    "configuration": ["platform/win32", "common", "libs/protocol"],
    "components/runtime": ["platform/win32"],
    "components/net": ["platform/win32", "components/runtime"],
    "components/crypto": ["platform/win32", "components/runtime"],
    "components/security": ["platform/win32", "components/runtime", "components/net", "components/crypto"],
    "components/mail": ["platform/win32", "components/runtime", "components/net", "components/crypto",
                        "components/security"],
    "components/api": ["platform/win32", "components/runtime", "components/net", "components/crypto",
                       "components/security", "components/mail"],
    "tools/velmora-reg": ["platform/win32", "common", "libs/protocol", "configuration"],
    "tools/vl_agent": ["platform/win32", "common", "libs/protocol", "configuration"],
}
BELOW_COLLECTOR = ["platform/win32", "common", "libs/protocol", "configuration", "components/api"]
# Inside the collector, lowest first; a folder reaches every folder of a lower rank.
COLLECTOR_RANKS = [
    ["collector/formatters", "collector/hostauth"],
    ["collector/ingest"],
    ["collector/actions"],
    ["collector/listeners"],
    ["collector/service_threads"],
    ["collector/service"],
]
for rank, folders in enumerate(COLLECTOR_RANKS):
    lower = [f for below in COLLECTOR_RANKS[:rank] for f in below]
    for folder in folders:
        ALLOWED[folder] = BELOW_COLLECTOR + lower

# Upward includes that cannot move yet: (folder, header it may include), each with the reason. Remove an entry
# when its include goes.
EXCEPTIONS = set()

# Texts that code above the components must not hold, each with what to use instead.
REACH_AROUND = [
    (re.compile(r"ClientSocketHandle"), "a component's socket: ask the component (e.g. IPDaemon disconnectNow)"),
    (re.compile(r'"/proc/'), "another layer's sockets: use the component's interrupt (interruptFromAnyThread)"),
]
ABOVE_COMPONENTS = ("collector/", "common/", "configuration/", "libs/protocol/")

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCES = (".h", ".hpp", ".cpp", ".cc")


def folder_of(path):
    best = None
    for folder in ALLOWED:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def main():
    usage = __doc__.split("\n\n")[-1].strip() + "\n\n" + __doc__.split("\n\n")[0]
    if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help"):
        print(usage)
        return 0
    # An unknown option, or a second argument, would be taken for the source folder and find nothing to check.
    if len(sys.argv) > 2 or (len(sys.argv) == 2 and sys.argv[1].startswith("-")):
        print(usage, file=sys.stderr)
        return 2
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    known_tops = {f.split("/")[0] for f in ALLOWED}
    faults = []
    checked = 0
    for top in sorted(known_tops):
        for file in sorted((root / top).rglob("*")):
            if file.suffix not in SOURCES or not file.is_file():
                continue
            relative = file.relative_to(root).as_posix()
            own = folder_of(relative)
            if own is None:
                faults.append(f"{relative}: in no layer; add its folder to scripts/check_includes.py")
                continue
            checked += 1
            for number, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
                if relative.startswith(ABOVE_COMPONENTS):
                    for pattern, instead in REACH_AROUND:
                        if pattern.search(line):
                            faults.append(f"{relative}:{number}: reaches around the components to {instead}")
                match = INCLUDE.match(line)
                # A bare name is the folder's own header or a generated protocol header.
                if not match or "/" not in match.group(1):
                    continue
                target = match.group(1)
                if target.split("/")[0] not in known_tops:
                    continue
                theirs = folder_of(target)
                if theirs == own or theirs in ALLOWED[own] or (own, target) in EXCEPTIONS:
                    continue
                faults.append(f"{relative}:{number}: {own} must not include {target}")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) point up the layers or reach around a component "
              "(see scripts/check_includes.py)")
        return 1
    print(f"includes point down the layers in {checked} files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
