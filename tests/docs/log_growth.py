#!/usr/bin/env python3
"""log_growth.py TAPSIM GUIDE [--write]: how fast the watchdog's log grows
with Debug=1, measured in tapsim, against the figures of the owner's guide.

Each situation runs twice, for one simulated minute and for eleven; the
difference is ten minutes of the steady state, without the start-up lines.
The guide's table between the log-growth markers must hold the figures
measured now; --write puts them there (make bench does).
"""
import os
import re
import subprocess
import sys
import tempfile

TICKS_PER_SECOND = 100
WARM = 60 * TICKS_PER_SECOND
SPAN = 600 * TICKS_PER_SECOND
LOG = ("ProgramFiles", "Settings", "Quorvel", "Quorvel.log")

SITUATIONS = [
    ("rain fade: an error stands, the signal below BadSQ",
     "signal 10\nstatus 0x11000000\n"),
    ("a CAM that does not come back: countdown, reset, 15 s, again",
     "status 0x11000000\n"),
]
BEGIN = "<!-- log-growth: measured by tests/docs/log_growth.py; make bench writes it -->"
END = "<!-- /log-growth -->"


def measure(tapsim, setup, ticks):
    with tempfile.TemporaryDirectory(prefix="quorvel-log-") as tmp:
        scn = os.path.join(tmp, "growth.scn")
        with open(scn, "w") as f:
            f.write('disk /ProgramFiles/Settings/Quorvel/Quorvel.ini "Debug=1\\r\\n"\n'
                    "load Quorvel\n%srun %d\n" % (setup, ticks))
        disk = os.path.join(tmp, "disk")
        r = subprocess.run([tapsim, "--strict", "--disk", disk, scn], capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit("tapsim failed:\n" + r.stdout + r.stderr)
        data = open(os.path.join(disk, *LOG), "rb").read()
        return data.count(b"\n"), len(data)


def table(tapsim):
    rows = ["| Situation | Lines per hour | MB per day |", "|---|---:|---:|"]
    for what, setup in SITUATIONS:
        l1, b1 = measure(tapsim, setup, WARM)
        l2, b2 = measure(tapsim, setup, WARM + SPAN)
        per_hour = 3600 * TICKS_PER_SECOND // SPAN
        lines = (l2 - l1) * per_hour
        mb_day = (b2 - b1) * per_hour * 24 / 1e6
        rows.append("| %s | %s | %.0f |" % (what, format(lines, ","), mb_day))
    return "\n".join(rows)


def main():
    tapsim, guide = sys.argv[1:3]
    write = "--write" in sys.argv[3:]
    text = open(guide, encoding="utf-8").read()
    m = re.search(re.escape(BEGIN) + r"\n(.*?)" + re.escape(END), text, re.S)
    if not m:
        sys.exit("%s has no log-growth table between its markers" % guide)
    now = table(tapsim) + "\n"
    print(now, end="")
    if write:
        with open(guide, "w", encoding="utf-8") as f:
            f.write(text[:m.start(1)] + now + text[m.end(1):])
    elif m.group(1) != now:
        sys.exit("the guide's figures differ from the measured ones:\n%s\n"
                 "make bench writes the measured ones" % m.group(1))


if __name__ == "__main__":
    main()
