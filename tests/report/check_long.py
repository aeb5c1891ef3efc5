#!/usr/bin/env python3
"""A log of many resets, as quorvel-report tells it: each list shows its first
and its last kListEnds entries with a line for the count left out between
them, the counts and tables are those of the whole log, the text is the same
whether the picture is drawn or not, the picture counts every reset and
freeze where it counts marks together, and with or without the picture the
report's memory stays under 16 MiB for 300,000 resets. So it does for one
spell of 300,000 stretches of weak signal, whose picture draws each stretch
and the CAM's time between them as the log has them, and for the text of a
clock set back 200,000 times.

check_long.py QUORVEL_REPORT WORKDIR [--memory]"""
import fcntl
import os
import re
import resource
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dense_log  # noqa: E402
import clock_breaks_log  # noqa: E402
import weak_spell_log  # noqa: E402

ENDS = 50


def write_log(path, resets):
    with open(path, "w", newline="\n") as f:
        for t, msg in dense_log.lines(resets):
            f.write(dense_log.stamp(t) + " " + msg + "\n")


def section(text, title):
    """The lines of a list, from its title to the blank line after it."""
    m = re.search(r"\n" + re.escape(title) + r"[^\n]*\n((?:  [^\n]*\n)*)", text)
    if not m:
        raise AssertionError("no list %r" % title)
    return m.group(1).splitlines()


def check_picture(svg, text, what, check):
    """The picture of a long log counts what the text counts: the resets in
    the hovers of the reset row of slot 0, and per month or week the freezes
    and resets of its bars (a reset of both slots one of each), add up to the
    log's."""
    freezes = int(re.search(r"\n  freezes: (\d+) ", text).group(1))
    per_slot = {}
    for m in re.finditer(r"\n  \d{4}-\d\d-\d\d +(\d+) +(\d+) +(\d+) +(\d+) ", text):
        per_slot[m.group(1)] = per_slot.get(m.group(1), 0) + sum(int(g) for g in m.groups()[1:])
    slot_resets = sum(per_slot.values())
    row = [int(n) for n in re.findall(r"<title>(\d+) resets of slot 0 from ", svg)]
    row += [1 for _ in re.findall(r"<title>CAM in slot 0 reset at ", svg)]
    check(sum(row) == per_slot.get("0"), "%s: the reset row of slot 0 counts %d resets, the log has %d"
          % (what, sum(row), per_slot.get("0", 0)))
    bars = set(re.findall(r"<title>([^<]*): the CAM froze (\d+) times?, (\d+) resets?", svg))
    check(bars, "%s: no bars per period" % what)
    counted = (sum(int(f) for _, f, _ in bars), sum(int(r) for _, _, r in bars))
    check(counted == (freezes, slot_resets),
          "%s: the bars per period count %d freezes and %d resets of a slot, the log %d and %d"
          % ((what,) + counted + (freezes, slot_resets)))


# Runs a program from a small interpreter of its own and writes its peak
# memory last on standard error: a child forked from this script would count
# this script's memory as its own.
PEAK = """import os, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
sys.stderr.write("\\n%d\\n" % usage.ru_maxrss)
sys.exit(os.waitstatus_to_exitcode(status))
"""


def peak_run(args):
    """The run's exit status, standard output and peak memory in KiB."""
    p = subprocess.run([sys.executable, "-S", "-c", PEAK] + args, capture_output=True, text=True)
    return p.returncode, p.stdout, int(p.stderr.split()[-1])


def write_weak_spell(path, stretches, freeze):
    """The log of weak_spell_log.py, and how often in it the CAM's error
    stands between two stretches of weak signal (a status error line before a
    "Bad signal quality" line)."""
    cam, before = 0, ""
    with open(path, "w", newline="\n") as f:
        for t, msg in weak_spell_log.lines(stretches, freeze):
            f.write(dense_log.stamp(t) + " " + msg + "\n")
            cam += before.startswith("svcStatus Err") and msg == "Bad signal quality"
            before = msg
    return cam


def check_weak_spell(report, work, check):
    """One spell of more stretches of weak signal than the picture holds
    until the spell ends. Weather alone for weeks: the report's memory stays
    under 16 MiB, its text is the same with the picture, and the picture's
    bars per week count the weak signal's time the text does. A freeze of
    the CAM whose countdown comes only at its end, short enough for each
    stretch to be drawn: the picture draws every stretch and every stretch
    of the CAM's error between them."""
    log, svg = os.path.join(work, "weak.log"), os.path.join(work, "weak.svg")
    write_weak_spell(log, 300000, False)
    what = "a spell of 300,000 stretches of weak signal"
    rc, text, peak = peak_run([report, log])
    check(rc == 0 and peak < 16 * 1024, "%s: exit %d, %d KiB" % (what, rc, peak))
    rc, drawn, peak = peak_run([report, "--svg", svg, log])
    check(rc == 0 and peak < 16 * 1024, "%s, --svg: exit %d, %d KiB" % (what, rc, peak))
    check(drawn == text, "%s: the text differs with --svg" % what)
    minutes = lambda h, m: 60 * int(h) + int(m)
    weeks = set(re.findall(r"<title>the week from ([-\d]+): [^<]*signal too weak for (\d+) h (\d\d) min",
                           open(svg).read()))
    said = minutes(*re.search(r"\n  The signal too weak for a reset [^:]*: (\d+) h (\d+) min", text).groups())
    check(weeks and sum(minutes(h, m) for _, h, m in weeks) == said,
          "%s: the bars per week count %d min of weak signal, the text %d"
          % (what, sum(minutes(h, m) for _, h, m in weeks), said))

    stretches = 20000
    cam = write_weak_spell(log, stretches, True)
    subprocess.run([report, "--svg", svg, log], capture_output=True, check=True)
    pic = open(svg).read()
    weak = sum(int(n or 1) for n in re.findall(
        r"<title>(?:(\d+) stretches of signal too weak|signal too weak) for a reset", pic))
    check(weak == stretches, "a freeze of %d stretches of weak signal: the picture draws %d"
          % (stretches, weak))
    bands = sum(int(n or 1) for n in re.findall(r"<title>CAM not decoding(?:, (\d+) times)?, from", pic))
    check(bands == cam, "a freeze of %d stretches of weak signal: the picture draws the CAM's error "
          "%d times, the log %d times" % (stretches, bands, cam))
    os.remove(log)
    os.remove(svg)


def check_clock_breaks(report, work, check):
    """A clock set back 200,000 times: the text alone stays under 16 MiB and
    counts every time, and is the same with the picture (which draws each
    piece of the clock, and so still grows with them)."""
    log = os.path.join(work, "clock.log")
    back, before = 0, None
    with open(log, "w", newline="\n") as f:
        for t, msg in clock_breaks_log.lines(400000):
            f.write(dense_log.stamp(t) + " " + msg + "\n")
            back += before is not None and t < before
            before = t
    rc, text, peak = peak_run([report, log])
    check(rc == 0 and peak < 16 * 1024, "a clock set back %d times: exit %d, %d KiB" % (back, rc, peak))
    said = re.search(r"\nThe clock went back (\d+) times", text)
    check(said and int(said.group(1)) == back, "a clock set back %d times: the text says %s"
          % (back, said and said.group(1)))
    small = os.path.join(work, "clock_small.log")
    with open(small, "w", newline="\n") as f:
        for t, msg in clock_breaks_log.lines(2000):
            f.write(dense_log.stamp(t) + " " + msg + "\n")
    plain = subprocess.run([report, small], capture_output=True, check=True).stdout
    drawn = subprocess.run([report, "--svg", os.path.join(work, "clock.svg"), small],
                           capture_output=True, check=True).stdout
    check(plain == drawn, "a clock set back 1,000 times: the text differs with --svg")
    os.remove(log)


def check_growing(report, log, work, check):
    """A log the receiver goes on writing while the report reads it: the
    picture, read a second time, draws only what the text counted. The report
    is held writing its text into a small pipe after its first reading while
    the log grows."""
    grown = os.path.join(work, "grown.log")
    shutil.copyfile(log, grown)
    want_svg, got_svg = os.path.join(work, "want.svg"), os.path.join(work, "got.svg")
    want = subprocess.run([report, "--svg", want_svg, grown], capture_output=True, check=True)
    check(len(want.stdout) > 3 * 4096, "the text is too short to hold the report in its writing")
    r, w = os.pipe()
    fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 4096)
    p = subprocess.Popen([report, "--svg", got_svg, grown], stdout=w, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r, "rb") as out:
        text = out.read(1)  # the first reading is over
        with open(grown, "a") as f:
            f.writelines(open(log).readlines()[:300])
        text += out.read()
    check(p.wait() == 0 and text == want.stdout, "the text of a log that grew differs")
    check(open(got_svg, "rb").read() == open(want_svg, "rb").read(),
          "the picture of a log that grew while it was read draws the lines added")


def main():
    report, work = sys.argv[1:3]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    if "--memory" in sys.argv[3:]:
        # first, so that the largest child so far is the one measured: the
        # text alone, then with the picture (which needs more)
        big = os.path.join(work, "big.log")
        write_log(big, 300000)
        plain = subprocess.run([report, big], capture_output=True, text=True)
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss  # KiB
        check(plain.returncode == 0, "quorvel-report failed on 300,000 resets")
        check(peak < 16 * 1024, "quorvel-report took %d KiB for 300,000 resets" % peak)
        big_svg = os.path.join(work, "big.svg")
        drawn = subprocess.run([report, "--svg", big_svg, big], capture_output=True, text=True)
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        check(drawn.returncode == 0, "quorvel-report --svg failed on 300,000 resets")
        check(peak < 16 * 1024, "quorvel-report --svg took %d KiB for 300,000 resets" % peak)
        check(drawn.stdout == plain.stdout, "the text of 300,000 resets differs with --svg")
        check_picture(open(big_svg).read(), plain.stdout, "300,000 resets", check)
        os.remove(big)
        os.remove(big_svg)
        check_clock_breaks(report, work, check)
        check_weak_spell(report, work, check)

    log = os.path.join(work, "dense.log")
    write_log(log, 3000)
    # the lines of the log where a reset is told: of a reset of both slots its first line
    reset_lines = [n for n, l in enumerate(open(log).read().splitlines(), 1)
                   if re.search(r"\d (Key r|R)eset \((Slot|Selected|Both, this was slot 0)", l)]
    text = subprocess.run([report, log], capture_output=True, text=True, check=True).stdout
    drawn = subprocess.run([report, "--svg", os.path.join(work, "dense.svg"), log],
                           capture_output=True, text=True, check=True).stdout
    check(text == drawn, "the text differs with --svg")
    check_growing(report, log, work, check)
    # more resets than the picture's rows hold each on its own (4,096)
    many = os.path.join(work, "many.log")
    write_log(many, 20000)
    many_svg = os.path.join(work, "many.svg")
    many_text = subprocess.run([report, "--svg", many_svg, many], capture_output=True, text=True,
                               check=True).stdout
    check_picture(open(many_svg).read(), many_text, "20,000 resets", check)

    total = int(re.search(r"\n  resets: (\d+) ", text).group(1))
    check(total == len(reset_lines), "resets: %d, the log has %d" % (total, len(reset_lines)))
    listed = section(text, "Resets")
    gap = "  ... %d more resets not listed; the first %d and the last %d are ..." % (
        total - 2 * ENDS, ENDS, ENDS)
    check(listed[ENDS:ENDS + 1] == [gap], "the resets' gap line: %r" % listed[ENDS:ENDS + 1])
    shown = [int(re.search(r"\(line (\d+)\)", l).group(1)) for l in listed if "(line " in l]
    check(shown == reset_lines[:ENDS] + reset_lines[-ENDS:],
          "the resets listed are not the first and the last %d of the log" % ENDS)
    for title, count in (("Error spells", r"error spells: (\d+)"),
                         ("Requests refused", r"requests refused: (\d+), rejected[^:]*: (\d+)"),
                         ("Bursts", r"bursts: (\d+)")):
        n = sum(int(g) for g in re.search(count, text).groups())
        lines = section(text, title)
        check(n > 2 * ENDS and len(lines) == 2 * ENDS + 1 and
              lines[ENDS].startswith("  ... %d more " % (n - 2 * ENDS)),
              "%s: %d in all, %d lines listed" % (title, n, len(lines)))
    # the table of each day counts every reset, not those listed
    per_day = sum(int(m.group(1)) + int(m.group(2)) + int(m.group(3)) for m in re.finditer(
        r"\n  \d{4}-\d\d-\d\d +0 +(\d+) +(\d+) +(\d+) ", text))
    check(per_day == total, "the per-day table counts %d resets of slot 0, not %d" % (per_day, total))

    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("long lists: ends and counts as the log has them")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
