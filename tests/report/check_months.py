#!/usr/bin/env python3
"""The picture of a log of 20 months, as an owner reads it: bars per month
of the CAM's freezes, its resets and the time of weak signal, each month's
figures those of the text; rows as density, not solid bars; marks that grow
with the count they stand for; only the rows the log uses, a legend of only
what is drawn, and hovers in an owner's words.

check_months.py TAPSIM QUORVEL_REPORT WORKDIR DEMO.scn RAIN_FADE.scn"""
import collections
import datetime
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

LOG = "ProgramFiles/Settings/Quorvel/Quorvel.log"
SVG = "{http://www.w3.org/2000/svg}"
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "timeline"))
import check_picture  # noqa: E402


def evening(tapsim, scn, work):
    disk = os.path.join(work, "disk")
    r = subprocess.run([tapsim, "--disk", disk, scn], capture_output=True)
    if r.returncode != 0:
        raise RuntimeError("tapsim %s: %s" % (scn, r.stderr.decode()))
    lines = open(os.path.join(disk, LOG), "rb").read().decode().splitlines()
    shutil.rmtree(disk)
    return lines


def on_day(lines, day):
    """The evening's lines moved to that day, their times of day kept."""
    first = datetime.datetime.strptime(lines[0][:19], "%Y-%m-%d %H:%M:%S")
    shift = datetime.datetime.combine(day, first.time()) - first
    return [(datetime.datetime.strptime(l[:19], "%Y-%m-%d %H:%M:%S") + shift)
            .strftime("%Y-%m-%d %H:%M:%S") + l[19:] for l in lines]


def duration(text):
    """Seconds of "1 h 05 min", "12 min 55 s", "0 s"."""
    units = {"h": 3600, "min": 60, "s": 1}
    return sum(int(n) * units[u] for n, u in re.findall(r"(\d+) (h|min|s)\b", text))


def main():
    tapsim, report, work, demo, rain = sys.argv[1:6]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    demo_lines, rain_lines = evening(tapsim, demo, work), evening(tapsim, rain, work)
    # 600 days; a month's evenings more or fewer by its number, rain fade every seventh day
    log = []
    for k in range(600):
        day = datetime.date(2024, 1, 1) + datetime.timedelta(days=k)
        if k % 7 == 3:
            log += on_day(rain_lines, day)
        elif day.day <= 4 + 2 * (day.month % 12):
            log += on_day(demo_lines, day)
    path = os.path.join(work, "months.log")
    open(path, "w").write("\n".join(log) + "\n")
    svg = path + ".svg"
    r = subprocess.run([report, "--quiet", "--svg", svg, path], capture_output=True, text=True)
    if r.returncode != 0:
        print("quorvel-report: exit %d: %s" % (r.returncode, r.stderr))
        return 1
    text, root = r.stdout, ET.parse(svg).getroot()
    failures = []

    # the month bars: each month's freezes and weak signal as the text's table has them,
    # its resets as the log's reset lines
    table = {m.group(1): (int(m.group(2)), duration(m.group(3)))
             for m in re.finditer(r"^  (\d{4}-\d\d) +(\d+) .*?((?:\d+ (?:h|min|s) ?)+) +((?:\d+ (?:h|min|s) ?)+) +\w+$",
                                  text, re.M)}
    weak = {m.group(1): duration(m.group(4)) for m in re.finditer(
        r"^  (\d{4}-\d\d) +(\d+) .*?((?:\d+ (?:h|min|s) ?)+) +((?:\d+ (?:h|min|s) ?)+) +\w+$", text, re.M)}
    resets = collections.Counter(l[:7] for l in log if re.search(r" (Key reset|Reset) \(", l))
    bars = {}
    for el in root.iter(SVG + "rect"):
        t = el.find(SVG + "title")
        m = t is not None and re.fullmatch(
            r"(\d{4}-\d\d): the CAM froze (\d+) times?, (\d+) resets?, signal too weak for (.*)", t.text)
        if m:
            bars[m.group(1)] = (int(m.group(2)), int(m.group(3)), duration(m.group(4)))
    want = {k: (table[k][0], resets[k], weak[k]) for k in table}
    if len(want) != 20 or bars != want:
        failures.append("month bars %s, the text and the log have %s" % (sorted(bars.items())[:4],
                                                                        sorted(want.items())[:4]))
    rows = [t.text for t in root.iter(SVG + "text") if t.get("class") == "row"]
    if rows != ["Per month", "CAM not decoding", "Signal too weak", "Resets, slot 0", "Resets, slot 1",
                "Other plug-ins", "Quorvel", "Log lines", "receiver's time"]:
        failures.append("rows %s" % rows)

    # density: the CAM's row in columns of a few pixels, of more than one height
    cam = [el for el in root.iter(SVG + "rect") if el.get("class") == "mainerr" and
           el.find(SVG + "title") is not None and el.find(SVG + "title").text.startswith("CAM not decoding")]
    if not cam or max(float(e.get("width")) for e in cam) > 3 or len({e.get("height") for e in cam}) < 2:
        failures.append("the CAM's row: %d marks, widths up to %s, heights %s" % (
            len(cam), max((e.get("width") for e in cam), default=None), sorted({e.get("height") for e in cam})))
    # a mark of more resets is larger
    sized = sorted((int(re.match(r"(\d+) resets", c.find(SVG + "title").text).group(1)), float(c.get("r")))
                   for c in root.iter(SVG + "circle")
                   if c.find(SVG + "title") is not None and " resets of slot " in c.find(SVG + "title").text)
    if not sized or sized[-1][0] < 2 * sized[0][0] or any(
            a[1] > b[1] or (b[0] >= 2 * a[0] and a[1] >= b[1]) for a, b in zip(sized, sized[1:])):
        failures.append("reset marks by count and radius %s" % sized)

    # the legend: what is drawn, nothing else; hovers without developer's words
    problems = check_picture.legend_problems(root)
    drawn = {(el.get("class") or "").split()[-1] for el in root.iter() if el.find(SVG + "title") is not None}
    legend = {(el.get("class") or "").split()[-1] for el in root.iter()
              if el.tag[len(SVG):] in check_picture.SHAPES and el.find(SVG + "title") is None
              and (el.get("class") or "") not in ("sep", "grid", "axis", "") and el.get("width") != "100%"}
    if legend - drawn:
        problems.append("the legend shows %s, which is not drawn" % sorted(legend - drawn))
    words = [t.text for t in root.iter(SVG + "title")
             if re.search(r"Cam_ForcedReset\(|caller 0x|return value|status 0x|TAP ID", t.text)]
    if words:
        problems.append("hovers in a developer's words: %s" % words[:3])
    failures += problems
    shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("\n".join(failures))
        return 1
    print("20 months: month bars as the text counts them, density rows, marks by count, "
          "a legend of what is drawn")
    return 0


if __name__ == "__main__":
    sys.exit(main())
