#!/usr/bin/env python3
"""MIPS instructions per plug-in file, counted from qemu's log.

qemu_count.py [--whole] MAPS [LOG]  (the log on standard input without LOG)

The log is qemu's `-singlestep -d in_asm,exec,nochain`, limited by -dfilter
to the mappings of MAPS (lines "FIRST END PATH", as bench_events --maps
writes them). in_asm shows each translated block once with its
instructions, exec shows every run of a block, so a file's count is the sum
over the runs of its blocks' lengths. Without chaining every run is logged;
single-stepping keeps each block to one instruction, so that a block that
is left early (a system call) counts no instruction it did not run. Prints
one JSON object: {"objects": {<plug-in name>: instructions},
"runs": {<address>: runs}, "text": {<address>: instruction}}, the last two
for every instruction of the plug-ins that ran. With --whole the log is of
the whole process (no -dfilter), and what ran outside the plug-ins' mappings
is the receiver's: counted as "receiver" instead of refused.
"""
import json
import os
import re
import sys

TRACE = re.compile(r"^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/")
INSN = re.compile(r"^0x([0-9a-f]+):\s+(.*)$")


def plugin_name(path):
    base = re.sub(r"^row\d+-", "", os.path.basename(path))
    return base[:-4] if base.endswith(".tap") else base


def main():
    args = sys.argv[1:]
    whole = args[:1] == ["--whole"]
    if whole:
        args = args[1:]
    ranges = []
    with open(args[0]) as f:
        for line in f:
            lo, hi, path = line.split(None, 2)
            ranges.append((int(lo, 16), int(hi, 16), plugin_name(path.strip())))
    log = open(args[1], errors="replace") if len(args) > 1 else sys.stdin
    blocks = {}  # block start -> its instructions' addresses
    text = {}  # address -> instruction
    runs = {}  # address -> runs
    block = None
    totals = {name: 0 for _, _, name in ranges}
    if whole:
        totals["receiver"] = 0
    unplaced = 0
    for line in log:
        if line.startswith("IN:"):
            block = []
            continue
        if block is not None:
            m = INSN.match(line)
            if m:
                address = int(m.group(1), 16)
                block.append(address)
                text[address] = " ".join(m.group(2).split())
                continue
            if block:
                blocks[block[0]] = block
            block = None
        m = TRACE.match(line)
        if m:
            pc = int(m.group(1), 16)
            for lo, hi, name in ranges:
                if lo <= pc < hi:
                    if pc not in blocks:
                        sys.exit("qemu_count.py: a run of block 0x%x, never translated" % pc)
                    totals[name] += len(blocks[pc])
                    for address in blocks[pc]:
                        runs[address] = runs.get(address, 0) + 1
                    break
            else:
                if whole and pc in blocks:
                    totals["receiver"] += len(blocks[pc])
                else:
                    unplaced += 1
    if unplaced:
        sys.exit("qemu_count.py: %d block runs outside the plug-ins' mappings" % unplaced)
    print(json.dumps({"objects": totals,
                      "runs": {"0x%x" % a: n for a, n in sorted(runs.items())},
                      "text": {"0x%x" % a: text[a] for a in sorted(runs)}}))


if __name__ == "__main__":
    main()
