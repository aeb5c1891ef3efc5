#!/usr/bin/env python3
"""Instructions per object file in callgrind dumps.

Prints one JSON line per dump: {"name": <the dump's client request text>,
"objects": {<plug-in name>: Ir}}. Only self cost is summed (the line after a
calls= line is the callee's inclusive cost and is skipped), so every
instruction counts once, in the file whose code ran it. Plug-in names lose
the row copy prefix the receiver gives a second load ("row3-Floor.tap").
"""
import json
import os
import re
import sys


def object_name(path):
    base = os.path.basename(path)
    base = re.sub(r"^row\d+-", "", base)
    return base[:-4] if base.endswith(".tap") else base


def parse(path):
    names = {}
    current = None
    name = None
    totals = {}
    skip_next = False
    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if skip_next:
                skip_next = False
                continue
            if line.startswith("desc: Trigger: Client Request: "):
                name = line[len("desc: Trigger: Client Request: "):]
            elif line.startswith(("ob=", "cob=")):
                # Both name objects in one table; only ob= moves the cost.
                key, _, value = line.partition("=")
                m = re.match(r"\((\d+)\)(?: (.*))?$", value)
                if m and m.group(2) is not None:
                    names[m.group(1)] = m.group(2)
                if key == "ob":
                    current = names.get(m.group(1)) if m else value
            elif line.startswith("calls="):
                skip_next = True
            elif line and (line[0].isdigit() or line[0] in "+-*"):
                parts = line.split()
                if len(parts) >= 2 and current is not None:
                    key = object_name(current)
                    totals[key] = totals.get(key, 0) + int(parts[1])
    return name, totals


def main():
    for path in sys.argv[1:]:
        name, totals = parse(path)
        if name is None:
            continue
        print(json.dumps({"name": name, "objects": totals}))


if __name__ == "__main__":
    main()
