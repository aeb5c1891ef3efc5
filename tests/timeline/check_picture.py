#!/usr/bin/env python3
"""check_picture.py TAPSIM SCENARIO...: the timeline tells the truth.

For each scenario that runs (one that cannot run draws nothing):
- no two labels of the picture overlap, and each lies inside the picture;
  a label's box is reckoned from its font size at 0.6 em a character (0.65 em
  bold) from the baseline 0.8 em up and 0.25 em down;
- every kind of mark drawn has its legend entry, drawn in the same shape;
- each key press is drawn as taken when a plug-in's handler returned 0 for it
  in the trace, as passed when none did;
- each request of the harness is drawn as served, refused, rejected or not
  served as the trace's answer says (the watchdog's reset service answers 1
  for a reset made, 0 for a refusal).
"""
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"
SIZES = {"row": (12, True), "small": (10, False), "label": (11, False), "title": (15, True),
         "nrow": (10, True)}
SHAPES = ("rect", "circle", "path", "line")
UNMARKED = {"sep", "grid", "axis", None}  # rules of the layout, not marks
WATCHDOG = 0x8E0AFFFF


def label_boxes(root):
    boxes = []
    for t in root.iter(SVG + "text"):
        size, bold = SIZES[t.get("class")]
        text = t.text or ""
        w = len(text) * size * (0.65 if bold else 0.6)
        x, y = float(t.get("x")), float(t.get("y"))
        anchor = t.get("text-anchor", "start")
        x0 = x - w if anchor == "end" else x - w / 2 if anchor == "middle" else x
        boxes.append((x0, y - 0.8 * size, x0 + w, y + 0.25 * size, text))
    return boxes


def overlaps(boxes, width, height):
    problems = []
    for i, a in enumerate(boxes):
        if a[0] < 0 or a[1] < 0 or a[2] > width or a[3] > height:
            problems.append("label %r at %.1f,%.1f outside the picture" % (a[4], a[0], a[1]))
        for b in boxes[i + 1:]:
            if a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]:
                problems.append("labels %r and %r overlap (x %.1f and %.1f, y %.1f and %.1f)"
                                % (a[4], b[4], a[0], b[0], a[1], b[1]))
    return problems


def form(el):
    """What a shape looks like, wherever it stands."""
    tag = el.tag[len(SVG):]
    if tag == "path":
        return tag, re.sub(r"^M[-\d.]+,[-\d.]+ ", "", el.get("d"))
    return tag, ""


def legend_problems(root):
    drawn, legend = {}, {}
    for el in root.iter():
        if el.tag[len(SVG):] not in SHAPES or el.get("width") == "100%":
            continue
        kind = (el.get("class") or "").split()[-1] if el.get("class") else None
        if kind in UNMARKED:
            continue
        (drawn if el.find(SVG + "title") is not None else legend).setdefault(kind, set()).add(form(el))
    problems = []
    for kind, forms in sorted(drawn.items()):
        if kind not in legend:
            problems.append("%s marks are drawn but not in the legend" % kind)
        elif forms - legend[kind] - {("line", "")}:
            problems.append("%s is drawn as %s, its legend shows %s" % (kind, forms, legend[kind]))
    return problems


def marks(root, kinds, title=""):
    """The kinds of the labelled marks of those kinds, in the order drawn
    (the order of the events), of those whose title holds that text."""
    return [g[0].get("class") for g in root.iter(SVG + "g")
            if g.get("class") == "mark" and g[0].get("class") in kinds
            and title in g[0].find(SVG + "title").text]


def from_trace(trace):
    """Keys taken or passed and the harness's requests by outcome, in the
    order of the trace."""
    keys, requests = [], []
    key = None
    server = None
    for line in trace.splitlines():
        m = re.match(r"^(\d+)\s+\S+\s+(.*)$", line)
        if not m:
            continue
        tick, what = int(m.group(1)), m.group(2)
        if re.match(r"key \S+ pressed$", what):
            key = [tick, "keypassed"]
            keys.append(key)
            continue
        d = re.match(r"key 0x0100\(.*\) -> \S+ returned (0x[0-9A-F]+)$", what)
        if d and key is not None:
            if int(d.group(1), 16) == 0:
                key[1] = "keytaken"
            continue
        if re.match(r"\w+ 0x[0-9A-F]{4}\(", what):
            key = None  # the delivery of another event: the key's are over
        r = re.match(r"tapcom request to (0x[0-9A-F]+):", what)
        if r:
            server = (tick, int(r.group(1), 16))
            continue
        a = re.match(r"tapcom answer: status (\d+) .*, return value (\d+)$", what)
        if a and server:
            status, value = int(a.group(1)), int(a.group(2))
            kind = ("rejected" if status == 3 else "notserved" if status != 4 else
                    "refused" if server[1] == WATCHDOG and value != 1 else "made")
            requests.append([server[0], kind])
            server = None
    return keys, requests


def check(tapsim, scenario, work):
    out = os.path.join(work, "t.svg")
    if os.path.exists(out):
        os.remove(out)
    r = subprocess.run([tapsim, "--trace", "--timeline", out, scenario], capture_output=True, text=True)
    if r.returncode == 2 or not os.path.exists(out):
        return None
    root = ET.parse(out).getroot()
    problems = overlaps(label_boxes(root), float(root.get("width")), float(root.get("height")))
    problems += legend_problems(root)
    keys, requests = from_trace(r.stdout)
    keys, requests = [k for _, k in keys], [k for _, k in requests]
    drawn = marks(root, ("keytaken", "keypassed"))
    if drawn != keys:
        problems.append("keys drawn as %s, the trace has %s" % (drawn, keys))
    drawn = marks(root, ("made", "refused", "rejected", "notserved"), ": harness (caller")
    if drawn != requests:
        problems.append("harness requests drawn as %s, the trace has %s" % (drawn, requests))
    return problems, len(label_boxes(root)), len(keys), len(requests)


def main():
    tapsim, scenarios = sys.argv[1], sys.argv[2:]
    failed, labels, keys, requests, drawn = [], 0, 0, 0, 0
    with tempfile.TemporaryDirectory() as work:
        for scn in scenarios:
            got = check(tapsim, scn, work)
            if got is None:
                continue
            problems, n, k, q = got
            drawn += 1
            labels, keys, requests = labels + n, keys + k, requests + q
            failed += ["%s: %s" % (os.path.basename(scn), p) for p in problems]
    if drawn == 0:
        sys.exit("no scenario drew a picture")
    if failed:
        sys.exit("\n".join(failed))
    print("%d pictures: %d labels without overlap, %d keys and %d requests as the trace has them"
          % (drawn, labels, keys, requests))


if __name__ == "__main__":
    main()
