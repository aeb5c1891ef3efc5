#!/usr/bin/env python3
"""quorvel-report on logs that tapsim runs write: the resets of each slot that
the report counts are the reset calls the receiver saw, the harness's
requests made, refused and rejected are the answers it got, and every
"# report:" line of the scenario (or line of NAME.report beside it) is in the
report.

check_report.py TAPSIM QUORVEL_REPORT WORKDIR SCENARIO..."""
import collections
import os
import re
import shutil
import subprocess
import sys

LOG = "ProgramFiles/Settings/Quorvel/Quorvel.log"
RESET_CALL = re.compile(r"^\d+\s+\S+\s+Cam_(?:ForcedReset|Init)\((-?\d+)\) called by Quorvel")
ANSWER = re.compile(r"tapcom answer: status (\d+) \(\w+\), return value (\d+)")
ROW = re.compile(r"^  (\d{4}-\d\d-\d\d)\s+(\S+)\s+(\d+)\s+(\d+)\s+(\d+)\s+")


def run(cmd):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
    return p.returncode, p.stdout, p.stderr


def check(tapsim, report, work, scn):
    name = os.path.splitext(os.path.basename(scn))[0]
    disk = os.path.join(work, name)
    shutil.rmtree(disk, ignore_errors=True)
    failures = []
    rc, trace, err = run([tapsim, "--strict", "--trace", "--disk", disk, scn])
    if rc != 0:
        return [f"{name}: tapsim exit {rc}: {err.strip()} {trace[-500:]}"]
    calls = collections.Counter()
    answers = collections.Counter()
    for line in trace.splitlines():
        m = RESET_CALL.match(line)
        if m:
            calls[m.group(1)] += 1
        m = ANSWER.search(line)
        if m:
            st, rv = int(m.group(1)), int(m.group(2))
            answers["made" if (st, rv) == (4, 1) else "refused" if st == 4 else
                    "rejected" if st == 3 else "other"] += 1
    rc, out, err = run([report, os.path.join(disk, LOG)])
    if rc != 0:
        return [f"{name}: quorvel-report exit {rc}: {err.strip()}"]
    # the log - is standard input: the same report, the log named "-"
    log_path = os.path.join(disk, LOG)
    with open(log_path, "rb") as log:
        piped = subprocess.run([report, "-"], stdin=log, capture_output=True, text=True,
                               errors="replace")
    if piped.returncode != 0 or piped.stdout != out.replace(log_path, "-"):
        failures.append(f"{name}: quorvel-report - (the log on standard input) exit "
                        f"{piped.returncode}, its report differs: {piped.stderr.strip()}")
    per_slot = collections.Counter()
    for line in out.splitlines():
        m = ROW.match(line)
        if m:
            per_slot[m.group(2)] += int(m.group(3)) + int(m.group(4)) + int(m.group(5))
    if per_slot != calls:
        failures.append(f"{name}: resets per slot in the report {dict(per_slot)}, "
                        f"reset calls the receiver saw {dict(calls)}")
    if "TestQuorvel_TAPCOM" not in open(scn).read():
        m = re.search(r"requested (\d+)\)", out)
        made = int(m.group(1)) if m else -1
        m = re.search(r"requests refused: (\d+), rejected \(not a reset service\): (\d+)", out)
        refused, rejected = (int(m.group(1)), int(m.group(2))) if m else (-1, -1)
        got = (made, refused, rejected)
        want = (answers["made"], answers["refused"], answers["rejected"])
        if got != want:
            failures.append(f"{name}: requests made, refused, rejected in the report {got}, "
                            f"answers of the harness {want}")
    expected = [l[len("# report: "):].rstrip("\n") for l in open(scn) if l.startswith("# report: ")]
    side = os.path.join(os.path.dirname(os.path.abspath(__file__)), name + ".report")
    if os.path.exists(side):
        expected += [l.rstrip("\n") for l in open(side) if l.strip()]
    if not expected:
        failures.append(f"{name}: no expected report lines")
    for text in expected:
        if text not in out:
            failures.append(f"{name}: report lacks: {text}")
    if failures:
        failures.append(out)
    return failures


def main():
    tapsim, report, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    failures = []
    for scn in sys.argv[4:]:
        f = check(tapsim, report, work, scn)
        print(f"{os.path.basename(scn)}: {'ok' if not f else 'FAILED'}")
        failures += f
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
