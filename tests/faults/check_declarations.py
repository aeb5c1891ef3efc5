#!/usr/bin/env python3
"""check_declarations.py TAPSIM: what faults-may-keep and faults-may-report
let through a fault sweep, and what they do not.

Every case is a scenario swept in both modes (--faults --faults-mode both).
It names the sweep's failures it must show, each a regular expression that
one "NOT SURVIVED" line at least must match; every such line must match one
of them, and a case that names none must pass with faults injected and all
survived. Two plug-ins give the cases:

- the watchdog keeps the image of a valid firmware data file until it ends
  (faults-may-keep NAME fwdat PATH, and the same block by its size);
- FaultFixture keeps a block of 100 bytes when its second allocation fails
  (with system ID 2 also both blocks, 300 bytes, when its third fails), and
  closes the handle of a failed open (faults-may-keep NAME block BYTES,
  faults-may-report "TEXT"); without its file on the disk the open fails
  without a fault too.

Beside the declarations: which calls a sweep fails (all in turn, or a sample
drawn with a seed), that a fault goes on across cases as its mode says, and
that each run starts on a fresh disk.
"""
import os
import re
import subprocess
import sys
import tempfile

SETTINGS = "/ProgramFiles/Settings/"
FWDAT = SETTINGS + "FirmwareTMS.dat"
# 20 header bytes and two 348-byte records
IMAGE = 716


def words(*values):
    """32-bit little-endian words as \\x escapes of a scenario string."""
    return "".join("\\x%02X" % (v >> shift & 0xFF) for v in values for shift in (0, 8, 16, 24))


def same_size(header):
    """A file of the image's size with these header words (signature, a word,
    the word that is 0, the record count, a word): no firmware data file
    unless the header is right."""
    return words(*header) + "x" * (IMAGE - 4 * len(header))


# Decoys for the declarations: files of the image's size that are none, and
# Other.dat, a valid firmware data file of another size.
DECOYS = {
    "NoSignature.dat": (0x87654321, 0, 0, 2, 0),
    "NotZero.dat": (0x12345678, 0, 1, 2, 0),
    "TooManyRecords.dat": (0x12345678, 0, 0, 3, 0),
}
RUN_WATCHDOG = ["load Quorvel", "run 3", "key Red", "stop", "expect ended Quorvel"]
WATCHDOG = [
    "fwdat %s 1=0 22010=2" % FWDAT,
    "fwdat %sOther.dat 1=0 22010=2 22011=1" % SETTINGS,
] + ['disk %s%s "%s"' % (SETTINGS, n, same_size(h)) for n, h in DECOYS.items()] + RUN_WATCHDOG
FIXTURE_FILE = 'disk /ProgramFiles/FaultFixture.txt "x"'
FIXTURE = ["load FaultFixture", "expect ended FaultFixture"]

MODES = "(once|from)"
IMAGE_KEPT = r"Quorvel still holds 1 block\(s\), %d bytes of TAP_MemAlloc memory$" % IMAGE
IMAGE_KEPT_ALWAYS = r": without a fault: 0 expectation\(s\) failed, at tick 3: " + IMAGE_KEPT
IMAGE_KEPT_UNDER_FAULT = r": %s \S+ call \d+ fails: at tick 3: %s" % (MODES, IMAGE_KEPT)
BLOCK_KEPT = (r": %s TAP_MemAlloc call 2 fails: at tick 0: FaultFixture still holds "
              r"1 block\(s\), 100 bytes of TAP_MemAlloc memory$" % MODES)
TWO_BLOCKS_KEPT = (r": %s TAP_MemAlloc call 3 fails: at tick 0: FaultFixture still holds "
                   r"2 block\(s\), 300 bytes of TAP_MemAlloc memory$" % MODES)
BAD_CLOSE = "FaultFixture called TAP_Hdd_Fclose with a handle that is not an open file"
CLOSED_UNDER_FAULT = r": %s TAP_Hdd_Fopen call 1 fails: at tick 0: %s$" % (MODES, re.escape(BAD_CLOSE))
CLOSED_WITHOUT_FAULT = (r": without a fault: 0 expectation\(s\) failed, at tick 0: %s$" %
                        re.escape(BAD_CLOSE))

KEEP_100 = "faults-may-keep FaultFixture block 100"
REPORT = 'faults-may-report "not an open file"'
TWO_CASES = (["case one", FIXTURE_FILE, KEEP_100, REPORT] + FIXTURE +
             ["case two", FIXTURE_FILE, KEEP_100] + FIXTURE)

# name, scenario lines, the failures it must show (none: it passes); a
# declaration for another plug-in names Floor, which holds nothing
CASES = [
    # faults-may-keep NAME fwdat PATH
    ("fwdat: undeclared", WATCHDOG, [IMAGE_KEPT_ALWAYS, IMAGE_KEPT_UNDER_FAULT]),
    # resident to the end of the case, the watchdog is ended by the receiver's
    # shutdown, and what it holds then is counted as well
    ("fwdat: undeclared, resident to the end",
     [l for l in WATCHDOG if l not in ("stop", "expect ended Quorvel")],
     [IMAGE_KEPT_ALWAYS, IMAGE_KEPT_UNDER_FAULT]),
    ("fwdat: declared", ["faults-may-keep Quorvel fwdat " + FWDAT] + WATCHDOG, []),
    ("fwdat: one of the paths",
     ["faults-may-keep Quorvel fwdat %sMissing.dat %s" % (SETTINGS, FWDAT)] + WATCHDOG, []),
    ("fwdat: a valid file of another size",
     ["faults-may-keep Quorvel fwdat %sOther.dat" % SETTINGS] + WATCHDOG,
     [IMAGE_KEPT_ALWAYS, IMAGE_KEPT_UNDER_FAULT]),
] + [
    ("fwdat: %s, of the size" % n, ["faults-may-keep Quorvel fwdat %s%s" % (SETTINGS, n)] + WATCHDOG,
     [IMAGE_KEPT_ALWAYS, IMAGE_KEPT_UNDER_FAULT]) for n in DECOYS
] + [
    ("fwdat: no file at the path",
     ["faults-may-keep Quorvel fwdat %sMissing.dat" % SETTINGS] + WATCHDOG,
     [IMAGE_KEPT_ALWAYS, IMAGE_KEPT_UNDER_FAULT]),
    ("fwdat: another plug-in",
     ["faults-may-keep Floor fwdat " + FWDAT, "load Floor"] + WATCHDOG,
     [IMAGE_KEPT_ALWAYS, IMAGE_KEPT_UNDER_FAULT]),
    # faults-may-keep NAME block BYTES
    ("block: the image by its size", ["faults-may-keep Quorvel block %d" % IMAGE] + WATCHDOG, []),
    ("block: the image, sizes around it",
     ["faults-may-keep Quorvel block %d %d" % (IMAGE - 1, IMAGE + 1)] + WATCHDOG,
     [IMAGE_KEPT_ALWAYS, IMAGE_KEPT_UNDER_FAULT]),
    ("block: undeclared", [FIXTURE_FILE, REPORT] + FIXTURE, [BLOCK_KEPT]),
    ("block: declared", [FIXTURE_FILE, KEEP_100, REPORT] + FIXTURE, []),
    ("block: one of the sizes",
     [FIXTURE_FILE, "faults-may-keep FaultFixture block 64 0x64 4096", REPORT] + FIXTURE, []),
    ("block: other sizes, the other block's among them",
     [FIXTURE_FILE, "faults-may-keep FaultFixture block 99 101 200 300", REPORT] + FIXTURE,
     [BLOCK_KEPT]),
    ("block: two blocks are not one",
     ["sysid 2", FIXTURE_FILE, "faults-may-keep FaultFixture block 100 200 300", REPORT] + FIXTURE,
     [TWO_BLOCKS_KEPT]),
    ("block: another plug-in",
     [FIXTURE_FILE, "faults-may-keep Floor block 100", REPORT, "load Floor"] + FIXTURE,
     [BLOCK_KEPT]),
    # faults-may-report "TEXT"
    ("report: undeclared", [FIXTURE_FILE, KEEP_100] + FIXTURE, [CLOSED_UNDER_FAULT]),
    ("report: one of the texts",
     [FIXTURE_FILE, KEEP_100, 'faults-may-report "left a disk file open" "not an open file"'] +
     FIXTURE, []),
    ("report: the whole text", [FIXTURE_FILE, KEEP_100, 'faults-may-report "%s"' % BAD_CLOSE] +
     FIXTURE, []),
    ("report: a text the violation does not hold",
     [FIXTURE_FILE, KEEP_100, 'faults-may-report "not an open disk file"'] + FIXTURE,
     [CLOSED_UNDER_FAULT]),
    ("report: not without a fault", [KEEP_100, REPORT] + FIXTURE, [CLOSED_WITHOUT_FAULT]),
    # a firmware data file of its header alone holds no records, and is one
    ("fwdat: the header alone",
     ['disk %s "%s"' % (FWDAT, words(0x12345678, 0, 0, 0, 0)), "faults-may-keep Quorvel fwdat " +
      FWDAT] + RUN_WATCHDOG, []),
    # The calls count across the cases: a From fault begun at the first case's
    # open goes on into the second, which does not accept the bad close; a
    # Once fault there does not.
    ("cases: a fault goes on as its mode says", TWO_CASES,
     [r": from TAP_Hdd_Fopen call 1 fails: at tick 0: %s$" % re.escape(BAD_CLOSE),
      r": %s TAP_Hdd_Fopen call 2 fails: at tick 0: %s$" % (MODES, re.escape(BAD_CLOSE))]),
]

SUMMARY = re.compile(r"^faults injected: (\d+), survived: (\d+)$", re.M)
IN_TURN = re.compile(r"^(once|from) (\S+): (\d+) call\(s\), (\d+) failed in turn$", re.M)

# A scenario that stops on a mistake of its own is no sweep that survived,
# with a fault or without (line 4: the case file begins with its name); the
# expectation that failed before the stop is counted.
STOPPED = ("a scenario that stops on a mistake",
           ["load Quorvel", "expect ended Quorvel", "load NoSuchPlugin"],
           [r": without a fault: 1 expectation\(s\) failed, line 4: plug-in file not found: ",
            r": %s \S+ call \d+ fails: line 4: plug-in file not found: " % MODES])


def run(tapsim, folder, name, lines, *args):
    scn = os.path.join(folder, name + ".scn")
    with open(scn, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    return subprocess.run([tapsim, "--faults", "--faults-mode", "both", *args, scn],
                          capture_output=True, text=True, timeout=300)


def check(tapsim, folder, index, name, lines, fails):
    r = run(tapsim, folder, "case%d" % index, ["# " + name] + lines)
    said = "\n  status %d\n  %s\n  stderr %s" % (r.returncode, r.stdout.replace("\n", "\n  "),
                                                 r.stderr[-600:])
    problems = []
    want = 1 if fails else 0
    if r.returncode != want:
        problems.append("status %d, expected %d" % (r.returncode, want))
    summary = SUMMARY.findall(r.stdout)
    if len(summary) != 1 or int(summary[0][0]) == 0:
        problems.append("no faults injected, or no summary")
    elif not fails and summary[0][0] != summary[0][1]:
        problems.append("not every fault survived")
    lost = [l for l in r.stdout.splitlines() if l.startswith("NOT SURVIVED ")]
    for l in lost:
        if not any(re.search(p, l) for p in fails):
            problems.append("a failure the case does not name: " + l)
    for p in fails:
        if not any(re.search(p, l) for l in lost):
            problems.append("no failure matches " + p)
    return ["%s: %s%s" % (name, "; ".join(problems), said)] if problems else []


def in_turn(tapsim, folder):
    """Every call of each kind fails in turn, or with --faults-sample N as
    many as N of them."""
    scn = os.path.join(folder, "in_turn.scn")
    with open(scn, "w", encoding="utf-8") as f:
        f.write("\n".join(["faults-may-keep Quorvel block %d" % IMAGE] + WATCHDOG) + "\n")
    problems = []
    for sample in (None, 3):
        args = ["--faults-sample", str(sample)] if sample else []
        r = subprocess.run([tapsim, "--faults", *args, scn], capture_output=True, text=True,
                           timeout=300)
        rows = IN_TURN.findall(r.stdout)
        wrong = [" ".join(row) for row in rows
                 if int(row[3]) != min(int(row[2]), sample or int(row[2]))]
        if r.returncode != 0 or not any(int(row[2]) > 3 for row in rows) or wrong:
            problems.append("calls failed in turn%s: %s\n  %s" % (
                " of a sample of %d" % sample if sample else "", "; ".join(wrong) or
                "status %d" % r.returncode, r.stdout.replace("\n", "\n  ")[-1500:]))
    return problems


FAILED_CALL = re.compile(r"^NOT SURVIVED .*?: (once|from) (\S+) call (\d+) fails: ", re.M)


def drawn(tapsim, folder):
    """A sample of N holds each kind's first call, its last and N-2 drawn in
    between, any of them; a seed draws the same calls each time, another seed
    others. The scenario stops on a mistake after every fault, so the failures
    name exactly the calls that the sweep failed."""
    sample = 3
    draws, problems = [], []
    between = {}  # kind: its calls between the first and the last, and those drawn
    for seed in (1, 1, 2, 3):
        r = run(tapsim, folder, "drawn", STOPPED[1], "--faults-sample", str(sample),
                "--faults-seed", str(seed))
        failed = {}
        for mode, kind, n in FAILED_CALL.findall(r.stdout):
            failed.setdefault((mode, kind), set()).add(int(n))
        rows = IN_TURN.findall(r.stdout)
        wrong = []
        for mode, kind, calls, _ in rows:
            calls, got = int(calls), failed.get((mode, kind), set())
            if len(got) != min(calls, sample) or (calls and not {1, calls} <= got):
                wrong.append("%s %s of %d calls failed %s" % (mode, kind, calls, sorted(got)))
            if calls > sample:
                all_of, drawn_of = between.setdefault(kind, (set(range(2, calls)), set()))
                drawn_of |= got - {1, calls}
        if not any(int(row[2]) > sample for row in rows):
            wrong.append("no kind with more calls than the sample")
        if wrong:
            problems.append("seed %d: %s\n  %s" % (seed, "; ".join(wrong),
                                                 r.stdout.replace("\n", "\n  ")[-1500:]))
        draws.append(failed)
    if draws[0] != draws[1]:
        problems.append("seed 1 drew two samples: %s, %s" % (draws[0], draws[1]))
    if draws[0] == draws[2]:
        problems.append("seeds 1 and 2 drew the same sample: %s" % draws[0])
    for kind, (all_of, drawn_of) in between.items():
        if drawn_of != all_of:
            problems.append("of the calls of %s between the first and the last, seeds 1 to 3 drew "
                            "%s, never %s" % (kind, sorted(drawn_of), sorted(all_of - drawn_of)))
    return problems


def fresh_disks(tapsim, folder):
    """With --disk DIR every run of a sweep still starts on a fresh disk of
    its own: DIR stays as it was, and the sweep finds what it finds without
    --disk."""
    disk = os.path.join(folder, "disk")
    os.mkdir(disk)
    plain = run(tapsim, folder, "fresh", TWO_CASES)
    on_disk = run(tapsim, folder, "fresh", TWO_CASES, "--disk", disk)
    left = sorted(os.listdir(disk))
    if left or (on_disk.returncode, on_disk.stdout) != (plain.returncode, plain.stdout):
        return ["a sweep with --disk: left %s in the folder, status %d and %d\n  %s\n  %s" % (
            left, plain.returncode, on_disk.returncode, plain.stdout.replace("\n", "\n  "),
            on_disk.stdout.replace("\n", "\n  "))]
    return []


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_declarations.py TAPSIM")
    problems = []
    with tempfile.TemporaryDirectory(prefix="check-declarations-") as folder:
        for i, (name, lines, fails) in enumerate(CASES + [STOPPED]):
            problems += check(sys.argv[1], folder, i, name, lines, fails)
        problems += in_turn(sys.argv[1], folder)
        problems += drawn(sys.argv[1], folder)
        problems += fresh_disks(sys.argv[1], folder)
    if problems:
        sys.exit("\n".join(problems))
    print("%d cases as declared" % (len(CASES) + 1))


if __name__ == "__main__":
    main()
