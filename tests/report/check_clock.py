#!/usr/bin/env python3
"""The picture of a log whose receiver clock went back, was not set at a
start-up, or wrote one line with a wrong date: its title gives the text's
span, its axis breaks where the clock did (and says so) instead of
stretching, every hover's time is the time the text and the log give that
line, and every mark stands where the axis reads its time.

check_clock.py TAPSIM QUORVEL_REPORT WORKDIR DEMO.scn"""
import datetime
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

LOG = "ProgramFiles/Settings/Quorvel/Quorvel.log"
SVG = "{http://www.w3.org/2000/svg}"
STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"


def stamp(s):
    return datetime.datetime.strptime(s, "%Y-%m-%d %H:%M:%S")


def restamp(line, delta=None, to=None):
    t = to or (stamp(line[:19].decode()) + delta).strftime("%Y-%m-%d %H:%M:%S")
    return t.encode() + line[19:]


def picture(report, path):
    svg = path + ".svg"
    r = subprocess.run([report, "--quiet", "--svg", svg, path], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("quorvel-report %s: exit %d: %s" % (path, r.returncode, r.stderr))
    return r.stdout, ET.parse(svg).getroot()


def problems(log, text, root, breaks):
    out = []
    span = re.search(r"^Log from (%s) to (%s):" % (STAMP, STAMP), text, re.M).groups()
    title = [t.text for t in root.iter(SVG + "text") if t.get("class") == "title"][0]
    if not title.endswith(": %s to %s" % span + title[title.rindex(" ("):]):
        out.append("title %r, the text's span %s to %s" % (title, *span))
    lines = set()
    for raw in log.decode().splitlines():
        lines.add((raw[:19], raw[20:]))
    stamps = {t for t, _ in lines}
    # every hover of one log line is a line of the log, at its stamp; every
    # other mark of one line is at the stamp of a line
    marks = [(el.get("class") or "", el.find(SVG + "title").text) for el in root.iter()
             if el.find(SVG + "title") is not None]
    hovers = [h for _, h in marks]
    for cls, h in marks:
        m = re.fullmatch(r"(%s): (.*?)(?: \(\d+ times, to %s\))?" % (STAMP, STAMP), h)
        if m and cls == "log" and m.groups() not in lines:
            out.append("hover %r is no line of the log" % h)
        if m and m.group(1) not in stamps:
            out.append("hover %r: no line of the log has that time" % h)
        m = re.fullmatch(r"\d+ messages from (%s) to %s, the first: (.*)" % (STAMP, STAMP), h)
        if m and (m.group(1), m.group(2)) not in lines:
            out.append("hover %r: its first message is no line of the log at that time" % h)
    # the resets: the text's, each at its time
    want = []
    for t, form in re.findall(r"^  (%s) \(line \d+\): [a-z ]+, (slot \d|both|selected \d)" % STAMP, text, re.M):
        slots = ["0", "1"] if form == "both" else [form[-1]]
        want += [(s, t) for s in slots]
    got = [m.groups() for m in (re.fullmatch(r"CAM in slot (\d) reset at (%s)" % STAMP, h) for h in hovers) if m]
    # marks too close to tell apart: as many as the text has of that slot from the first to the last
    for h in hovers:
        m = re.fullmatch(r"(\d+) resets of slot (\d) from (%s) to (%s)" % (STAMP, STAMP), h)
        if not m:
            continue
        n, slot, a, b = int(m.group(1)), m.group(2), m.group(3), m.group(4)
        inside = [w for w in want if w[0] == slot and a <= w[1] <= b]
        if (slot, a) not in want or (slot, b) not in want or len(inside) != n:
            out.append("hover %r: the text has %d resets of slot %s from %s to %s" % (h, len(inside), slot, a, b))
        got += inside
    if sorted(got) != sorted(want):
        out.append("resets drawn at %s, the text has %s" % (sorted(got), sorted(want)))
    # the breaks, each told
    drawn = [el.find(SVG + "title").text for el in root.iter(SVG + "line")
             if el.get("class") == "break" and el.find(SVG + "title") is not None]
    told = [re.sub(r"( from)? here.*", "", part) for d in drawn
            for part in d.split("; each side")[0].split("; then ")]
    if told != breaks:
        out.append("breaks %s, want %s" % (drawn, breaks))
    if breaks and not any((t.text or "").startswith("The time axis is broken %d time" % len(breaks))
                          for t in root.iter(SVG + "text")):
        out.append("no sentence says the axis is broken")
    out += positions(root, [float(el.get("x1")) for el in root.iter(SVG + "line")
                            if el.get("class") == "break" and el.find(SVG + "title") is not None])
    return out


def positions(root, drawn_breaks):
    """Each reset mark where the axis labels around it, on its side of every
    break, put its time of day."""
    labels = []
    for t in root.iter(SVG + "text"):
        if t.get("class") == "small" and t.get("text-anchor") == "middle" and \
                re.fullmatch(r"\d\d:\d\d:\d\d", t.text or ""):
            h, m, s = map(int, t.text.split(":"))
            labels.append((float(t.get("x")), h * 3600 + m * 60 + s))
    out = []
    edges = [-1e9] + sorted(drawn_breaks) + [1e9]
    for el in root.iter(SVG + "circle"):
        if el.find(SVG + "title") is None:
            continue  # the legend's
        m = re.search(r"at %s" % r"\d{4}-\d\d-\d\d (\d\d):(\d\d):(\d\d)", el.find(SVG + "title").text)
        x = float(el.get("cx"))
        lo = max(e for e in edges if e <= x)
        hi = min(e for e in edges if e > x)
        side = sorted(l for l in labels if lo < l[0] < hi)
        if not m or len(side) < 2:
            continue
        t = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + int(m.group(3))
        (x1, t1), (x2, t2) = side[0], side[-1]
        want = x1 + (t - t1) * (x2 - x1) / (t2 - t1)
        if abs(want - x) > 1.5:
            out.append("%s drawn at x %.1f, the axis has its time at %.1f" % (el.find(SVG + "title").text, x, want))
    return out


def main():
    tapsim, report, work, demo = sys.argv[1:5]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    disk = os.path.join(work, "disk")
    r = subprocess.run([tapsim, "--disk", disk, demo], capture_output=True)
    if r.returncode != 0:
        print("tapsim failed:", r.stderr.decode())
        return 1
    lines = open(os.path.join(disk, LOG), "rb").read().split(b"\n")[:-1]
    hour = datetime.timedelta(hours=-1)
    days = []
    for k in range(3):  # three evenings, each started before the clock was set
        day = [restamp(l, datetime.timedelta(days=k)) for l in lines]
        days += [restamp(day[0], to="2000-01-01 00:00:%02d" % (5 + k))] + day[1:]
    cases = [
        # name, log, the breaks it must show
        ("clock set back an hour", lines[:700] + [restamp(l, hour) for l in lines[700:]],
         ["the receiver's clock went back"]),
        ("a start-up before the clock was set",
         [restamp(lines[0], to="2000-01-01 00:00:05")] + lines[1:], ["the receiver's clock was set"]),
        ("one line back-dated by 19 days", lines[:1007] +
         [restamp(lines[1007], datetime.timedelta(days=-19))] + lines[1008:],
         ["the receiver's clock went back", "the receiver's clock jumped forward"]),
        ("three evenings, each started before the clock was set", days,
         ["the receiver's clock was set", "the receiver's clock was not set",
          "the receiver's clock was set", "the receiver's clock was not set",
          "the receiver's clock was set"]),
        ("the clock as it ran", lines, []),
    ]
    failures = []
    for name, log, breaks in cases:
        path = os.path.join(work, re.sub(r"\W+", "_", name) + ".log")
        data = b"\n".join(log) + b"\n"
        open(path, "wb").write(data)
        text, root = picture(report, path)
        failures += ["%s: %s" % (name, p) for p in problems(data, text, root, breaks)]
        if name.startswith("three"):
            axis = [t.text for t in root.iter(SVG + "text") if t.get("class") == "small" and
                    t.get("text-anchor") == "middle"]
            if not axis or not all(re.fullmatch(r"(2024-01-0[1-4]|\d\d:\d\d)", a) for a in axis):
                failures.append("%s: axis labels %s" % (name, axis))
            if "3 records stamped before the receiver's clock was set" not in text:
                failures.append("%s: the text does not tell the records of a clock not set" % name)
    shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("\n".join(failures))
        return 1
    print("%d logs: the picture's span, breaks, hovers and marks are the text's" % len(cases))
    return 0


if __name__ == "__main__":
    sys.exit(main())
