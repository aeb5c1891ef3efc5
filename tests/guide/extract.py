#!/usr/bin/env python3
"""extract.py OUT GUIDE...: writes every named example of the guides into
OUT/<guide>/, so that the build compiles them and the tests run them as the
guides show them.

A named example is a fenced block whose opening line gives a language and a
file name: ```cpp BlueReset.cpp. A settings file (```ini NAME) also becomes
the scenario NAME.scn that loads the watchdog with it; the lines of a
```text NAME.log block are what that scenario expects the log to begin with.
Blocks without a name are not examples (output, sketches) and are left out.
"""
import os
import re
import sys

FENCE = re.compile(r"^```(\w+)[ \t]+(\S+)[ \t]*$")


def named_blocks(path):
    blocks, lines = [], open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if m:
            start = i + 1
            i = start
            while i < len(lines) and lines[i] != "```":
                i += 1
            if i == len(lines):
                sys.exit("%s:%d: example %s is not closed" % (path, start, m.group(2)))
            blocks.append((m.group(1), m.group(2), "\n".join(lines[start:i]) + "\n", start))
        i += 1
    return blocks


def scn_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\r\\n") + '"'


def main():
    out, guides = sys.argv[1], sys.argv[2:]
    for guide in guides:
        stem = os.path.splitext(os.path.basename(guide))[0]
        folder = os.path.join(out, stem)
        os.makedirs(folder, exist_ok=True)
        blocks = named_blocks(guide)
        names = [b[1] for b in blocks]
        for n in names:
            if names.count(n) > 1:
                sys.exit("%s: two examples named %s" % (guide, n))
        logs = {n[:-4]: text for lang, n, text, _ in blocks if lang == "text" and n.endswith(".log")}
        wanted = set()
        for lang, name, text, line in blocks:
            files = [(name, text)]
            if lang == "ini":
                scn = ["# The settings example of line %d of %s" % (line, guide),
                       "disk /ProgramFiles/Settings/Quorvel/Quorvel.ini " + scn_string(text),
                       "load Quorvel", "expect loaded Quorvel"]
                scn += ["expect log " + scn_string(l).replace("\\r\\n", "")
                        for l in logs.get(name, "").splitlines() if l]
                files.append((name + ".scn", "\n".join(scn) + "\n"))
            for fname, content in files:
                path = os.path.join(folder, fname)
                wanted.add(fname)
                # unchanged files keep their dates, so nothing is rebuilt for nothing
                if not os.path.exists(path) or open(path, encoding="utf-8").read() != content:
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(content)
        for stale in set(os.listdir(folder)) - wanted:
            os.remove(os.path.join(folder, stale))
        print("%s: %d examples" % (guide, len(blocks)))


if __name__ == "__main__":
    main()
