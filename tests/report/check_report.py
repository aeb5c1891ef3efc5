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
import threading

sys.dont_write_bytecode = True  # dense_log leaves nothing in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dense_log  # noqa: E402

LOG = "ProgramFiles/Settings/Quorvel/Quorvel.log"
RESET_CALL = re.compile(r"^\d+\s+\S+\s+Cam_(?:ForcedReset|Init)\((-?\d+)\) called by Quorvel")
ANSWER = re.compile(r"tapcom answer: status (\d+) \(\w+\), return value (\d+)")
ROW = re.compile(r"^  (\d{4}-\d\d-\d\d)\s+(\S+)\s+(\d+)\s+(\d+)\s+(\d+)\s+")


def run(cmd):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
    return p.returncode, p.stdout, p.stderr


def same_picture(report, log_path, work, name):
    """The picture reads the log a second time: the log on standard input and a
    pipe given by name are kept for it, and draw what the file draws."""
    pictures, failures = {}, []
    data = open(log_path, "rb").read()
    for how in ("file", "-", "pipe"):
        svg = os.path.join(work, "%s.%s.svg" % (name, how))
        r = w = None
        if how == "pipe":
            r, w = os.pipe()
            feeder = threading.Thread(target=lambda: (os.write(w, data), os.close(w)))
        arg = "/dev/fd/%d" % r if how == "pipe" else log_path if how == "file" else "-"
        p = subprocess.Popen([report, "--svg", svg, arg], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             pass_fds=(r,) if r is not None else ())
        if r is not None:
            os.close(r)
            feeder.start()
        _, err = p.communicate(data if how == "-" else b"")
        if r is not None:
            feeder.join()
        if p.returncode != 0:
            failures.append(f"{name}: quorvel-report --svg of the log as {how}: exit "
                            f"{p.returncode}: {err.decode(errors='replace').strip()}")
            continue
        pictures[how] = open(svg, "rb").read().replace(b"Quorvel log %s:" % arg.encode(),
                                                       b"Quorvel log LOG:", 1)
    for how in ("-", "pipe"):
        if how in pictures and "file" in pictures and pictures[how] != pictures["file"]:
            failures.append(f"{name}: the picture of the log as {how} is not the file's "
                            f"({len(pictures[how])} bytes, the file's {len(pictures['file'])})")
    return failures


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
    failures += same_picture(report, log_path, work, name)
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


# A freeze of each kind as the watchdog writes it, from its first line at t:
# one reset brings the CAM back; three resets within a minute; the error
# gone before a reset was due; the log ending within the reset's minute;
# requested resets that put the watchdog on hold; an error with no countdown.
FREEZES = {
    "one": [(0, "svcStatus Err Main 1000000"), (0, "Start counter"), (5, dense_log.RESET)],
    "more": [(20 * k + d, m) for k in range(3) for d, m in (
        (0, "svcStatus Err Main 1000000"), (0, "Start counter"), (5, dense_log.RESET))],
    "before": [(0, "svcStatus Err Main 1000000"), (0, "Start counter")],
    "hold": [(0, "svcStatus Err Main 1000000"), (0, "Start counter"), (5, dense_log.RESET)] + [
        (d, m) for d in (10, 12) for m in (dense_log.GOOD % (0x81234567, 0), dense_log.RESET)],
    "unacted": [(0, "svcStatus Err Main 1000000")],
}
DAY = 86400

# (span of the log in seconds, freezes spread over it or over its first
# seconds as given, lines of the verdict; "no line: X", no line begins X):
# the span as days from a day on, a tenth of a day rounded, whole days from
# ten days on; each threshold with the case at it and the one past it.
VERDICTS = [
    # a log of one record: its settings line
    (0, [], ["Verdict: healthy: the CAM never froze on a good signal in 0 s"]),
    (3600, [], ["Verdict: healthy: the CAM never froze on a good signal in 1 h 00 min",
                "  The log covers only 1 h 00 min: a log of some days or weeks tells more."]),
    (DAY - 1, [], ["Verdict: healthy: the CAM never froze on a good signal in 23 h 59 min",
                   "  The log covers only 23 h 59 min: a log of some days or weeks tells more."]),
    (DAY, [], ["Verdict: healthy: the CAM never froze on a good signal in 1.0 days",
               "no line:   The log covers only"]),
    # the rate is shown from a day on, and only where the CAM froze
    (DAY - 1, ["one"], ["  The CAM froze (stopped decoding on a good signal): 1 time in 23 h 59 min"]),
    (DAY, ["one"] * 2, ["  The CAM froze (stopped decoding on a good signal): 2 times in 1.0 days "
                        "(2.0 a day)"]),
    (10 * DAY, [], ["  The CAM froze (stopped decoding on a good signal): 0 times in 10 days"]),
    (107999, [], ["Verdict: healthy: the CAM never froze on a good signal in 1.2 days"]),
    (116641, [], ["Verdict: healthy: the CAM never froze on a good signal in 1.4 days"]),
    (9.5 * DAY, [], ["Verdict: healthy: the CAM never froze on a good signal in 9.5 days"]),
    (10 * DAY, [], ["Verdict: healthy: the CAM never froze on a good signal in 10 days"]),
    (10.25 * DAY, [], ["Verdict: healthy: the CAM never froze on a good signal in 10 days"]),
    # a log shorter than a day counts as a day
    (3600, ["one"] * 2, ["Verdict: flaky: the CAM froze 2 times in 1 h 00 min (2.0 a day, more "
                         "than once a day)",
                         "  The CAM froze (stopped decoding on a good signal): 2 times in 1 h 00 min"]),
    (10 * DAY, ["one"] * 10, ["Verdict: healthy: the CAM froze 10 times in 10 days, and one reset "
                              "or none brought it back each time",
                              "  The CAM froze (stopped decoding on a good signal): 10 times in 10 "
                              "days (1.0 a day)"]),
    (10 * DAY - 1, ["one"] * 10, ["Verdict: flaky: the CAM froze 10 times in 10.0 days (1.0 a day, "
                                  "more than once a day)"]),
    (10 * DAY, ["one"] * 100, ["Verdict: flaky: the CAM froze 100 times in 10 days (10.0 a day, "
                               "more than once a day)"]),
    (10 * DAY, ["one"] * 101, ["Verdict: failing: the CAM froze 101 times in 10 days (10.1 a day, "
                               "more than 10)"]),
    # two that one reset did not end are failing where they are a third
    (10 * DAY, ["more"] * 2 + ["one"] * 4, [
        "Verdict: failing: one reset did not bring it back 2 times of 6"]),
    (10 * DAY, ["more"] * 2 + ["one"] * 5, [
        "Verdict: flaky: one reset did not bring it back 2 times of 7"]),
    # a rate that shows as 0.9 or more is a rate a day, one below as one in days
    (10 * DAY, ["one"] * 5, ["  The CAM froze (stopped decoding on a good signal): 5 times in 10 "
                             "days (one in 2 days)"]),
    (20 * DAY, ["one"] * 19, ["  The CAM froze (stopped decoding on a good signal): 19 times in 20 "
                              "days (0.9 a day)"]),

    # a week's verdict by the week's own rate
    (15 * DAY, ["one"] * 10, ["  Mon 2024-01-01    10      10    0      0   0       0       0     50 s"
                              "         0 s   flaky"], DAY),
    (2 * DAY, ["before", "hold", "unacted", "one"], [
        "    one reset brought it back within a minute: 1",
        "    it took more than one reset, or more than a minute: 1",
        "    it came back before a reset was due: 1",
        "  The watchdog on hold after requested resets: 1 time; requests of other plug-ins "
        "refused: 0",
        "  Errors with no countdown (a channel without the watch flag, TimeOut=0, or gone at "
        "once): 1"]),
]


def verdicts(report, work):
    """The verdict of logs written to order, each freeze as the watchdog
    writes it: the failures."""
    failures = []
    for n, (span, freezes, want, *over) in enumerate(VERDICTS):
        span = int(span)
        over = over[0] if over else span
        lines = [(0, dense_log.SETTINGS)] + ([(span, "Goodbye.")] if span else [])
        for k, kind in enumerate(freezes):
            at = 100 + k * (over - 200) // len(freezes)
            lines += [(at + d, m) for d, m in FREEZES[kind]]
        path = os.path.join(work, "verdict-%d.log" % n)
        with open(path, "w", newline="\n") as f:
            for t, m in sorted(lines, key=lambda x: x[0]):
                f.write(dense_log.stamp(dense_log.START + t) + " " + m + "\n")
        rc, out, err = run([report, path])
        got = out.splitlines()
        lacking = [w for w in want if (any(l.startswith(w[9:]) for l in got)
                                       if w.startswith("no line: ") else w not in got)]
        if rc != 0 or lacking:
            failures.append(f"{span} s, {freezes}: exit {rc} {err.strip()}, lacks {lacking}; "
                            f"the verdict: {[l for l in got if l.startswith(('Verdict', '  '))][:12]}")
    return failures


def main():
    tapsim, report, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    failures = verdicts(report, work)
    print(f"verdicts of logs written to order: {'ok' if not failures else 'FAILED'}")
    for scn in sys.argv[4:]:
        f = check(tapsim, report, work, scn)
        print(f"{os.path.basename(scn)}: {'ok' if not f else 'FAILED'}")
        failures += f
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
