#!/usr/bin/env python3
"""quorvel-report on damaged logs and wrong arguments: a report or a clear
error naming the file (and line), never a crash.

check_damage.py TAPSIM QUORVEL_REPORT WORKDIR DEMO.scn"""
import ctypes
import mmap
import os
import random
import re
import shutil
import subprocess
import sys

LOG = "ProgramFiles/Settings/Quorvel/Quorvel.log"


def run(cmd):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def body(out):
    """The report without its first line, which names the file."""
    return out.split("\n", 1)[1] if "\n" in out else ""


def log_cut_by_a_gap(text):
    """A descriptor of this process's memory whose reads give text and then
    fail (EIO): text stands at the end of a page whose next page is unmapped.
    The first read returns what is mapped, the next one fails, as a log on a
    failing disk does part-way."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                          ctypes.c_int, ctypes.c_long]
    libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    page = mmap.PAGESIZE
    size = (len(text) // page + 2) * page
    base = libc.mmap(None, size, mmap.PROT_READ | mmap.PROT_WRITE,
                     mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0)
    if base in (None, ctypes.c_void_p(-1).value):
        raise OSError(ctypes.get_errno(), "mmap")
    gap = base + size - page
    if libc.munmap(ctypes.c_void_p(gap), page) != 0:
        raise OSError(ctypes.get_errno(), "munmap")
    ctypes.memmove(gap - len(text), text, len(text))
    fd = os.open("/proc/self/mem", os.O_RDONLY)
    os.lseek(fd, gap - len(text), os.SEEK_SET)
    return fd


def read_failures(report, log):
    """A log whose read fails, at the first read or part-way, is an error
    with its reason, never a report of what was read before."""
    failures = []
    with open(log, "rb") as f:
        text = f.read()
    whole = run([report, log])
    # whole lines, so that what comes before the failure is a report's worth
    cut = log_cut_by_a_gap(text[:text.rfind(b"\n", 0, len(text) // 2) + 1])
    mem = open("/proc/self/mem", "rb")
    try:
        cases = [("a log whose first read fails", [report, "/proc/self/mem"], None),
                 ("standard input whose first read fails", [report, "-"], mem),
                 ("standard input whose read fails part-way", [report, "-"], cut)]
        for what, cmd, stdin in cases:
            p = subprocess.run(cmd, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            err = p.stderr.decode("utf-8", "replace")
            if p.returncode != 2 or "Input/output error" not in err or p.stdout:
                failures.append(f"{what}: exit {p.returncode}, expected 2 with the reason and no report; "
                                f"stderr {err!r}, {len(p.stdout)} bytes of report")
    finally:
        os.close(cut)
        mem.close()
    if whole[0] != 0:
        failures.append(f"the whole log: exit {whole[0]}: {whole[2]}")
    return failures


def main():
    tapsim, report, work, demo = sys.argv[1:5]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    disk = os.path.join(work, "disk")
    rc, _, err = run([tapsim, "--strict", "--disk", disk, demo])
    if rc != 0:
        print("tapsim failed:", err)
        return 1
    clean = open(os.path.join(disk, LOG), "rb").read()
    lines = clean.split(b"\n")[:-1]
    rc, clean_out, _ = run([report, os.path.join(disk, LOG)])
    if rc != 0:
        print("the clean demo log gives exit", rc)
        return 1

    rng = random.Random(13)
    junk = bytes(rng.randrange(256) for _ in range(3000))
    glued = lines[:300] + [lines[300][:10] + lines[301]] + lines[302:]
    cases = [
        # name, bytes, (exit, exit with --strict), text (or texts) in the report, text on
        # standard error
        ("crlf", b"".join(l + b"\r\n" for l in lines), (0, 0), None, None),
        ("no line end at the end", clean[:-1], (0, 0), None, None),
        ("last line cut short", clean[:-12], (0, 1), "1 line not read", ":1016: not one of"),
        ("a record cut short and glued to the next", b"\n".join(glued) + b"\n", (0, 1),
         ["resets: 6 (automatic 2, by key 0, requested 4)", ": 1015 records, 1 line not read"],
         ":301: cut short, the next record follows"),
        # cut in its message, its own stamp whole; a stray byte before a record
        ("a record cut in its message and glued to the next", b"\n".join(
            lines[:300] + [lines[300][:25] + lines[301]] + lines[302:]) + b"\n", (0, 1),
         ": 1015 records, 1 line not read", ":301: cut short, the next record follows"),
        ("a byte before a record", b"\n".join(lines[:300] + [b"x" + lines[300]] + lines[301:]) + b"\n",
         (0, 1), ": 1016 records, 1 line not read", ":301: cut short, the next record follows"),
        ("binary bytes in the middle", b"\n".join(lines[:600]) + b"\n" + junk + b"\n" +
         b"\n".join(lines[600:]) + b"\n", (0, 1), "requested 4)", "not read"),
        ("a NUL in a line", clean.replace(b"Start counter", b"Start\0counter", 1), (0, 1),
         "1 line not read", ":5: not one of"),
        ("a line of a megabyte", b"\n".join(lines[:10]) + b"\n" + b"x" * 1000000 + b"\n" +
         b"\n".join(lines[10:]) + b"\n", (0, 1), "line 11: longer than", ":11: longer than 512 bytes"),
        # and the lines after it read whole, those that cross a piece read too
        ("a line of a megabyte, then lines of more than a piece", b"\n".join(lines[:10]) + b"\n" +
         b"x" * 1000000 + b"\n" + b"\n".join(lines[10:] * 3) + b"\n", (0, 1), ": 3028 records, 1 line not read",
         ":11: longer than 512 bytes"),
        # a stamp alone, with its blank alone, with no blank after it
        ("a stamp alone", clean.replace(lines[3], lines[3][:19], 1), (0, 1), "1 line not read",
         ":4: too short for a time stamp and a message"),
        ("a stamp and a blank", clean.replace(lines[3], lines[3][:20], 1), (0, 1), "1 line not read",
         ":4: not one of the watchdog's messages"),
        ("twenty characters, no stamp", clean.replace(lines[3], b"x" * 20, 1), (0, 1), "1 line not read",
         ":4: no time stamp"),
        ("no blank after the stamp", clean.replace(lines[3], lines[3][:19] + b"x" + lines[3][20:], 1),
         (0, 1), "1 line not read", ":4: no blank after the time stamp"),
        ("an impossible date", clean.replace(b"2024-01-01 20:00:01", b"2024-02-30 20:00:01", 1), (0, 1),
         "1 line not read", ":4: no time stamp"),
        ("clock set back a day in the middle", b"\n".join(lines[:700] + [
            l.replace(b"2024-01-01", b"2023-12-31", 1) for l in lines[700:]]) + b"\n", (0, 0),
         "The clock went back 1 time, first at line 701", None),
        # what an empty log means is the report, and it names the setting
        # one line back-dated by 19 days inside a spell: the time line does
        # not jump forward again after it, so the spell keeps its length
        ("one back-dated line", b"\n".join(lines[:299] + [lines[299].replace(b"2024-01-01", b"2023-12-13", 1)] +
                                lines[300:]) + b"\n", (0, 0),
         "to 2024-01-01 20:00:26: at least 25 s, slot 0, 2 automatic resets", None),
        ("empty", b"", (2, 2), "The log is empty. Quorvel writes its log only while the setting "
         "Debug is 1", ": empty log: Quorvel writes it only with Debug=1"),
        ("only junk", junk, (2, 2), "change the line Debug=0 to\nDebug=1", "not a Quorvel log"),
        ("blank lines only", b"\n\n\r\n", (2, 2), "The log is empty.", ": empty log"),
    ]
    # Lines that cross the end of a piece the log is read in (64 KiB): one of
    # the longest length read is read as a line, a longer one is damage, and
    # the line after either is read whole.
    def crossing(long_line):
        body = lines[0] + b"\n"
        while len(body) + len(lines[1]) + 1 <= (1 << 16) - 100:
            body += lines[1] + b"\n"
        return body + long_line + b"\n" + b"\n".join(lines[1:]) + b"\n", body.count(b"\n") + 1
    text, at = crossing(b"x" * 512)
    cases.append(("512 bytes across a piece", text, (0, 1), "1 line not read", ":%d: no time stamp" % at))
    text, at = crossing(b"x" * 600)
    cases.append(("600 bytes across a piece", text, (0, 1), "1 line not read",
                  ":%d: longer than 512 bytes" % at))
    # A log one byte longer than a piece, without a line end after its last
    # record: that byte is read as well (a routine's name makes the size).
    text = lines[0] + b"\n"
    while len(text) + len(lines[1]) + 1 < (1 << 16) - 200:
        text += lines[1] + b"\n"
    goodbye = b"\n" + lines[0][:20] + b"Goodbye."
    settings = lines[0].replace(b"Cam_ForcedReset", b"%s")
    text += settings % (b"F" * ((1 << 16) + 1 - len(text) - len(goodbye) - len(settings) + 2)) + goodbye
    assert len(text) == (1 << 16) + 1
    cases.append(("one byte past a piece", text, (0, 0), ["0 lines not read", "stopped (Goodbye) 1 time"],
                  None))
    # The stamps' calendar: a day that its month has in that year is read,
    # one that it has not is no stamp (the line of 2024-01-01 20:00:01 moved).
    def moved(date):
        return clean.replace(b"2024-01-01 20:00:01", date.encode() + b" 20:00:01", 1)
    for date, back in [("2000-02-29", "at line 4 (2024-01-01 20:00:00 to 2000-02-29 20:00:01)"),
                       ("2023-12-31", "at line 4 (2024-01-01 20:00:00 to 2023-12-31 20:00:01)"),
                       ("2024-02-29", "at line 5 (2024-02-29 20:00:01 to 2024-01-01 20:00:01)")]:
        cases.append(("the day " + date, moved(date), (0, 0), "first " + back, None))
    for date in ("1900-02-29", "2023-02-29", "2024-04-31", "2024-13-01", "2024-00-10", "2024-01-00"):
        cases.append(("no day " + date, moved(date), (0, 1), "1 line not read", ":4: no time stamp"))
    # Nor is a stamp of other separators, or with a blank for any of its
    # digits (a field written %2d); the date here is a new one, read whole.
    stamps = ["2024/01/02 20:00:01", "2024-01-02T20:00:01", "2024-01-02 20.00.01"]
    # (a colon for the units of the month and the day: 10 once read as a digit)
    for at, c in [(at, " ") for at in (0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18)] + [
            (6, ":"), (9, ":")]:
        stamps.append("2024-01-02 20:00:01"[:at] + c + "2024-01-02 20:00:01"[at + 1:])
    stamps += ["2024-01-02 24:00:00", "2024-01-02 20:60:01", "2024-01-02 20:00:60"]
    for stamp in stamps:
        cases.append(("no stamp " + stamp, clean.replace(b"2024-01-01 20:00:01", stamp.encode(), 1),
                      (0, 1), "1 line not read", ":4: no time stamp"))
    # the last second of a day is one
    cases.append(("the second 23:59:59", clean.replace(b"2024-01-01 20:00:01", b"2024-01-01 23:59:59", 1),
                  (0, 0), "first at line 5 (2024-01-01 23:59:59 to 2024-01-01 20:00:01)", None))
    # A message is a record only as the watchdog's formats write it: hex of
    # the case and the count of digits each field has, a word where a word
    # stands, a 32-bit number, nothing after the last field; a record read
    # gives its fields (text of the report, or None), and each kind is read
    # as itself (none as the Goodbye that a record starts as).
    request = "Good TAPCOM request received from CallerID 0x%s with ServiceID 0x00000000"
    settings = "Slot 0 TimeOut 5 Key0 0 Key1 0 CheckSub 0 Func %s SQ 25"
    for message, read, shown in [
            ("svcStatus Err Main abcdef", True, None), ("svcStatus Err Main ffffffff", True, None),
            ("svcStatus Err Main 123456789", False, None), ("svcStatus Err Main ", False, None),
            ("svcStatus Err Main 1000000 again", False, None),
            (request % "ABCDEF09", True, None), (request % "8123456a", False, None),
            (request % "8123456G", False, None), (settings % "", False, None),
            ("Reset (Slot )! Waiting 15 seconds.", False, None),
            ("Reset (Slot 000000000001)! Waiting 15 seconds.", False, None),
            ("Slot 1 TimeOut 19 Key0 1003f Key1 0 CheckSub 0 Func Cam_Init SQ 39", True,
             "Settings at the last start: Slot 1, TimeOut 19 s, CheckSub 0, reset routine "
             "Cam_Init, BadSQ 39"),
            ("Slot -2147483648 TimeOut 2147483647 Key0 0 Key1 0 CheckSub 0 Func F SQ 0", True,
             "Settings at the last start: Slot -2147483648, TimeOut 2147483647 s"),
            ("Slot 0 TimeOut 2147483648 Key0 0 Key1 0 CheckSub 0 Func F SQ 0", False, None),
            ("Reset (Slot 2147483648)! Waiting 15 seconds.", False, None),
            ("Reset (Selected 2147483648)! Waiting 15 seconds.", False, None),
            ("Key reset (Slot 2147483648)! Waiting 15 seconds.", False, None)] + [
            (m, True, "could not start 1 time") for m in (
                "reset function not found!", "_svcStatus not found!",
                "_currentSelectedCam not found!")] + [
            (m, True, None) for m in (
                "svcStatus Err Sub 1", "Bad signal quality", "Start counter",
                "Channel changed before Reset", "Reset request too early",
                "Reset (Both, this was slot 0)! Waiting 15 seconds.",
                "Reset (Both, this was slot 1)! Waiting 15 seconds.",
                "Reset (Selected 1)! Waiting 15 seconds.", "Reset (Slot 1)! Waiting 15 seconds.",
                "Key reset (Slot 1)! Waiting 15 seconds.")] + [
            ("Bad TAPCOM request received from CallerID 0x80000001 with ServiceID 0x00000099", True,
             "caller 0x80000001, service 0x00000099: not a reset service")]:
        text = lines[0] + b"\n" + lines[0][:20] + message.encode() + b"\n"
        cases.append(("message " + message, text, (0, 0 if read else 1),
                      shown or ("stopped (Goodbye) 0 times" if read else None),
                      None if read else ":2: not one of the watchdog's messages"))
    failures = []
    for name, data, (want, want_strict), text, errtext in cases:
        path = os.path.join(work, re.sub(r"\W+", "_", name) + ".log")
        with open(path, "wb") as f:
            f.write(data)
        for strict in (False, True):
            rc, out, err = run([report] + (["--strict"] if strict else []) + [path])
            expect = want_strict if strict else want
            problem = []
            if rc != expect:
                problem.append(f"exit {rc}, expected {expect}")
            if rc >= 128 or rc < 0 or "Sanitizer" in err or "runtime error" in err:
                problem.append("crashed")
            if rc != 0 and path not in err:
                problem.append("the message does not name the file")
            if name in ("crlf", "no line end at the end") and body(out) != body(clean_out):
                problem.append("report differs from the clean log's")
            for t in [text] if isinstance(text, str) else text or []:
                if t not in out:
                    problem.append(f"report lacks: {t}")
            if errtext and errtext not in err:
                problem.append(f"standard error lacks: {errtext}")
            if problem:
                failures.append(f"{name}{' --strict' if strict else ''}: {'; '.join(problem)}\n{err}{out[:2000]}")

    # Warnings that cannot be written (standard error full) change nothing
    # of the report: what a failed write leaves in errno is no failure of a
    # number read after it.
    junk_log = os.path.join(work, "binary_bytes_in_the_middle.log")
    with open(os.devnull, "wb") as null, open("/dev/full", "wb") as full:
        said = [subprocess.run([report, junk_log], stdout=subprocess.PIPE, stderr=e).stdout
                for e in (null, full)]
    if said[0] != said[1] or b"requested 4)" not in said[0]:
        failures.append("the report with standard error full differs:\n" +
                        said[1].decode("utf-8", "replace")[:2000])

    # A spell of more than an hour and one of seconds: the per-day table's
    # columns stay aligned whatever their durations.
    import datetime
    t0 = datetime.datetime(2024, 3, 1, 10, 0, 0)
    long_log = ["%s Slot 0 TimeOut 5 Key0 0 Key1 0 CheckSub 0 Func Cam_ForcedReset SQ 25" % t0]
    long_log += ["%s %s" % (t0 + datetime.timedelta(seconds=10 * i),
                            "Start counter" if i == 1 else "svcStatus Err Main 1000000")
                 for i in range(500)]
    long_log += ["%s %s" % (t0 + datetime.timedelta(days=1, seconds=i),
                            "Start counter" if i == 1 else "svcStatus Err Main 1000000")
                 for i in range(3)]
    path = os.path.join(work, "long_spell.log")
    with open(path, "w") as f:
        f.write("\n".join(long_log) + "\n")
    rc, out, err = run([report, path])
    table = out.split("Per day and slot")[1].split("\n  (")[0].splitlines()[1:] if rc == 0 else []
    # the right edge of each right-aligned column, from the header
    edges = [m.end() for m in re.finditer(r"\S+(?: \S+)*?(?=  |$)", table[0])][1:] if table else []
    misaligned = [row for row in table[1:] if len(row) != len(table[0]) or
                  any(row[e - 1] == " " or (e < len(row) and row[e] != " ") for e in edges)]
    if rc != 0 or len(table) != 3 or "1 h 23 min" not in out or misaligned:
        failures.append("the per-day table of a spell of hours is not aligned:\n" + "\n".join(table) +
                        "\n" + err)

    # Wrong arguments and files that cannot be read.
    log = os.path.join(disk, LOG)
    unwritable = os.path.join(work, "no-such-folder", "x.svg")
    arg_cases = [
        ([], 2, "no log named"),
        (["--svg"], 2, "--svg needs a file name"),
        (["--bogus", log], 2, "unknown option --bogus"),
        ([log, log], 2, "one log at a time"),
        ([os.path.join(work, "missing.log")], 2, "missing.log: No such file or directory"),
        ([work], 2, work + ": Is a directory"),
        (["--svg", unwritable, log], 2, unwritable + ": No such file or directory"),
        (["--help"], 0, None),
        (["--version"], 0, None),
    ]
    for args, want, errtext in arg_cases:
        rc, out, err = run([report] + args)
        if rc != want or (errtext and errtext not in err) or (rc == 2 and "usage:" not in err and
                                                              "No such" not in err and "directory" not in err):
            failures.append(f"quorvel-report {' '.join(args)}: exit {rc}, expected {want}; {err}")
    rc, out, _ = run([report, "--help"])
    for text in ("Exit status", "16 seconds", "within 60 seconds", "cannot show"):
        if text not in out:
            failures.append(f"--help lacks: {text}")

    read_errors = read_failures(report, log)
    failures += read_errors

    # The picture: written, well formed, with a mark for every reset of each slot.
    svg = os.path.join(work, "demo.svg")
    rc, out, err = run([report, "--svg", svg, log])
    if rc != 0:
        failures.append(f"--svg: exit {rc}: {err}")
    else:
        import xml.etree.ElementTree as ET
        root = ET.parse(svg).getroot()
        ns = "{http://www.w3.org/2000/svg}"
        titles = [t.text or "" for t in root.iter(ns + "title")]
        labels = [t.text or "" for t in root.iter(ns + "text")]
        # drawn by the receiver's timeline: a reset call per slot reset, the
        # requests with their answers, and no signal or channel row (the log
        # does not know them)
        got = (sum(t.startswith("CAM in slot 0 reset at ") for t in titles),
               sum(t.startswith("CAM in slot 1 reset at ") for t in titles),
               sum(l.endswith(": reset") for l in labels), sum(l.endswith(": refused") for l in labels),
               sum(l in ("Signal quality", "Channel") for l in labels),
               sum(t.startswith("CAM not decoding from ") for t in titles))
        if got != (4, 3, 4, 1, 0, 1):
            failures.append(f"picture: resets of slot 0 and 1, requests made and refused, receiver rows, "
                            f"error bands {got}; expected (4, 3, 4, 1, 0, 1)")
    for f in failures:
        print("FAILED:", f)
    print(f"{len(cases)} damaged logs, {len(arg_cases)} argument cases: "
          f"{'ok' if not failures else str(len(failures)) + ' failed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
