#!/usr/bin/env python3
"""The timeline of a scenario is well-formed SVG and shows each reset call that
the trace shows, at the same tick, in the row of its slot; for the demo also
the answer of each of the client's requests (served or refused) and the waits of
the countdown."""
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"


def check_demo(root):
    """The client's five requests as labelled marks, four served and the last
    refused, and the too-early requests of each countdown as one bar each."""
    labels = []
    for g in root.iter(SVG + "g"):
        if g.get("class") != "mark":
            continue
        mark = g[0]
        kind = mark.get("class")
        if kind in ("made", "refused", "rejected", "notserved"):
            tick = int(re.match(r"tick (\d+)", mark.find(SVG + "title").text).group(1))
            labels.append((tick, g.find(SVG + "text").text, kind))
    want = [(4501, "selected: reset", "made"), (6501, "both: reset", "made"),
            (8501, "slot 0: reset", "made"), (10501, "slot 1: reset", "made"),
            (11001, "slot 1: refused", "refused")]
    if sorted(labels) != want:
        sys.exit("TAPCOM marks %s, expected %s" % (sorted(labels), want))
    waits = [t.text for t in root.iter(SVG + "title") if "too early" in (t.text or "")]
    want_waits = ["tick 102, 1.02 s: Reset request too early (499 times, to tick 600)",
                  "tick 2102, 21.02 s: Reset request too early (499 times, to tick 2600)"]
    if waits != want_waits:
        sys.exit("log bars of the waits %s, expected %s" % (waits, want_waits))


def main():
    tapsim, scenario = sys.argv[1], sys.argv[2]
    trace = subprocess.run([tapsim, "--trace", scenario], capture_output=True, text=True)
    if trace.returncode != 0:
        sys.exit("the scenario fails:\n" + trace.stdout[-2000:] + trace.stderr)
    calls = [(int(m.group(1)), m.group(2), int(m.group(3)))
             for m in re.finditer(r"^\s*(\d+)\s+\S+\s+(Cam_ForcedReset|Cam_Init)\((-?\d+)\) called",
                                  trace.stdout, re.M)]
    if not calls:
        sys.exit("the scenario makes no reset; nothing to compare")
    with tempfile.TemporaryDirectory() as d:
        out = d + "/t.svg"
        run = subprocess.run([tapsim, "--timeline", out, scenario], capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit("tapsim --timeline failed:\n" + run.stdout[-2000:] + run.stderr)
        root = ET.parse(out).getroot()  # raises on malformed XML
    if root.tag != SVG + "svg":
        sys.exit("the root element is %s, not svg" % root.tag)
    marks = []
    for el in root.iter():
        if "reset" in (el.get("class") or "").split():
            title = el.find(SVG + "title")
            m = re.match(r"(Cam_ForcedReset|Cam_Init)\((-?\d+)\) at tick (\d+)", title.text or "")
            if not m:
                sys.exit("a reset marker without its call in the title: %r" % title.text)
            marks.append((int(m.group(3)), m.group(1), int(m.group(2))))
    if sorted(marks) != sorted(calls):
        sys.exit("reset markers %s\n  differ from the reset calls %s" % (sorted(marks), sorted(calls)))
    if scenario.endswith("demo.scn"):
        check_demo(root)
    texts = [t for t in root.iter(SVG + "text")]
    if not any((t.text or "").strip() == "seconds" for t in texts):
        sys.exit("the time axis is not labelled in seconds")
    print("%d reset markers, as many as reset calls" % len(marks))


if __name__ == "__main__":
    main()
