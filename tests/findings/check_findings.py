#!/usr/bin/env python3
"""check_findings.py TAPSIM: a rule of the receiver that a plug-in breaks, and
memory or a file a plug-in still holds when it ends, are told without asking.

The fixture plug-in (tests/findings/fixture/Careless.cpp) breaks one rule
for each control event. Without options each finding is one WARNING line on
standard error with the scenario line (and its case) and the plug-in's name,
and the run's status and summary are those of its expectations; with
--strict each is a FAILED line on standard output naming the same line and
plug-in, and the run fails. A resident plug-in's memory when the receiver
shuts down at a case's end, and a clean end, are no finding; a fault sweep
tells none either, it judges them itself.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

TAPSIM = sys.argv[1]
# the tests' plug-ins, in the fixtures' folder beside the build's bin folder
FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(TAPSIM))), "fixtures")
problems = []

FCLOSE = "Careless called TAP_Hdd_Fclose with a handle that is not an open file"
LEAK = "Careless ended holding 1 block(s), 1000 bytes of TAP_MemAlloc memory"
OPEN = "Careless left a disk file open"

# name, scenario, findings (place after the file name, text), expectations
# passed
CASES = [
    ("a bad handle", "load Careless\ntick 7\ncontrol 1\nexpect loaded Careless\n",
     [(":3", FCLOSE + " at tick 7")], 1),
    ("ends holding a block and a file",
     "load Careless\ntick 40\ncontrol 2\nexpect ended Careless\n",
     [(":3", OPEN + " at tick 40"), (":3", LEAK + " at tick 40")], 1),
    ("ends clean", "load Careless\ncontrol 3\nexpect ended Careless\n", [], 1),
    ("resident with its block at the end", "load Careless\nrun 2\nexpect loaded Careless\n", [], 1),
    # the file still open at the shutdown: told at the case's last line
    ("resident with a file at the end", "load Careless\ncontrol 4\nrun 1\n",
     [(":3", OPEN + " at tick 1")], 0),
    ("in a case", "case first\nload Careless\nexpect loaded Careless\ncase second\n"
     "load Careless\ncontrol 1\n", [(":6 [second]", FCLOSE + " at tick 0")], 1),
    ("in a used file", "use careless.inc\nexpect loaded Careless\n",
     [("{dir}/careless.inc:2 (from {file}:1)", FCLOSE + " at tick 0")], 1),
]


def run(args, scenario, folder):
    path = os.path.join(folder, "t.scn")
    with open(path, "w") as f:
        f.write(scenario)
    r = subprocess.run([TAPSIM] + args + [path], capture_output=True, text=True, cwd=folder,
                       timeout=600)
    return r, path


with tempfile.TemporaryDirectory() as folder:
    # the fixture in the scenario's folder, where `load Careless` looks first
    shutil.copyfile(os.path.join(FIXTURES, "Careless.tap"), os.path.join(folder, "Careless.tap"))
    with open(os.path.join(folder, "careless.inc"), "w") as f:
        f.write("load Careless\ncontrol 1\n")
    for name, scenario, findings, passed in CASES:
        r, path = run([], scenario, folder)
        want = ["WARNING %s%s: %s" % ("" if "(from" in place else path, place.format(file=path, dir=folder),
                                      text) for place, text in findings]
        got = r.stderr.splitlines()
        if r.returncode != 0 or sorted(got) != sorted(want):
            problems.append("%s: status %d, standard error\n  %s\nexpected\n  %s" %
                            (name, r.returncode, "\n  ".join(got), "\n  ".join(want)))
        if r.stdout.splitlines()[-1:] != ["%d passed, 0 failed" % passed]:
            problems.append("%s: the summary of the expectations alone, got %r" % (name, r.stdout))

        r, path = run(["--strict"], scenario, folder)
        failed = [line for line in r.stdout.splitlines() if line.startswith("FAILED")]
        if r.returncode != (1 if findings else 0) or r.stderr or len(failed) != len(findings):
            problems.append("%s --strict: status %d, %r %r" % (name, r.returncode, r.stdout,
                                                               r.stderr))
        for (place, text), line in zip(sorted(findings), sorted(failed)):
            where = ("" if "(from" in place else path) + place.format(file=path, dir=folder)
            if not re.fullmatch(r"FAILED %s: (no receiver violation by|Careless to end holding "
                                r"no TAP_MemAlloc memory).*\(--strict\), got %s" %
                                (re.escape(where), re.escape(text)), line):
                problems.append("%s --strict: %s" % (name, line))
        if r.stdout.splitlines()[-1:] != ["%d passed, %d failed" % (passed, len(findings))]:
            problems.append("%s --strict: summary %r" % (name, r.stdout.splitlines()[-1:]))

    # a fault sweep keeps its own judgement and prints no warning
    r, _ = run(["--faults"], "load Careless\ncontrol 1\ncontrol 3\n", folder)
    if "WARNING" in r.stdout + r.stderr or "Careless called TAP_Hdd_Fclose" not in r.stdout:
        problems.append("--faults: %r %r" % (r.stdout, r.stderr))

for p in problems:
    print(p)
sys.exit(1 if problems else 0)
