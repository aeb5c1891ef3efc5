#!/usr/bin/env python3
"""check_stopped.py TAPSIM [--sanitized]: a run that a plug-in's crash or hang ended still
has its story and its picture, up to the stop and with it marked.

With the crash and hang fixtures (tests/crash/fixture), run from the
fixtures' folder where `load` finds them: --story tells what
came before, then the stop as a crash or a hang with the line of standard
error, then the plug-in's end for that reason (never "receiver shut
down"); --timeline writes the picture with the status of the stop: the
plug-ins loaded and a plug-in that ended before, the stopped plug-in's mark
(and no end mark of its own) with the stop's line as its title, its legend
entry, no overlapping labels. --sanitized: the sanitizer build, whose
plug-ins report a null pointer themselves.
"""
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_picture  # noqa: E402

TAPSIM = sys.argv[1]
# In the sanitizer build the plug-ins check their own null pointers: the
# sanitizer's report comes first and ends the run, so no null pointer there.
SANITIZED = "--sanitized" in sys.argv[2:]
SVG = "{http://www.w3.org/2000/svg}"
problems = []

# name, scenario, options, status, the stopped plug-in, its story word, its
# mark's label, the text its line begins with after "plug-in NAME "
CASES = [
    ("a crash in an event", "load Quorvel\nload CrashInEvent\nrun 30\ncontrol 4\nrun 5\n",
     [], 3, "CrashInEvent", "CRASH", "crashed", "crashed: SIGBUS (bus error)"),
    ("a crash in TAP_Main", "load Quorvel\nrun 30\nload CrashInMain\nrun 5\n", [], 3,
     "CrashInMain", "CRASH", "crashed", "crashed: SIGSEGV (segmentation fault)"),
    ("a hang", "load Quorvel\nload LoopInEvent\nrun 30\ncontrol 1\nrun 5\n",
     ["--hang-limit", "1"], 4, "LoopInEvent", "HANG", "hung", "did not return within 1 s"),
]

if SANITIZED:
    CASES = [c for c in CASES if c[0] != "a crash in TAP_Main"]

with tempfile.TemporaryDirectory() as work:
    for name, scenario, options, status, plugin, word, label, begins in CASES:
        scn = os.path.join(work, "t.scn")
        with open(scn, "w") as f:
            f.write(scenario)
        r = subprocess.run([TAPSIM, "--story"] + options + [scn], capture_output=True, text=True,
                           timeout=600)
        line = r.stderr.strip().splitlines()[-1] if r.stderr.strip() else ""
        told = line.split(": ", 1)[-1]
        story = r.stdout.splitlines()
        if r.returncode != status or not told.startswith("plug-in %s %s" % (plugin, begins)):
            problems.append("%s: status %d, %r" % (name, r.returncode, r.stderr))
        stop = [i for i, s in enumerate(story) if s.endswith("%s: %s; the run ends here" %
                                                              (word, told))]
        ended = [i for i, s in enumerate(story) if s.endswith("%s has ended (it %s)" %
                                                               (plugin, label))]
        loads = [i for i, s in enumerate(story) if "the receiver loads Quorvel" in s]
        if not (loads and stop and ended and loads[0] < stop[0] < ended[0]):
            problems.append("%s: the story tells the load, then %s, then its end:\n%s" %
                            (name, word, r.stdout))
        if any("%s has ended (receiver shut down)" % plugin in s for s in story):
            problems.append("%s: the story ends %s with the receiver" % (name, plugin))

        svg = os.path.join(work, "t.svg")
        r = subprocess.run([TAPSIM, "--timeline", svg] + options + [scn], capture_output=True,
                           text=True, timeout=600)
        if r.returncode != status or not os.path.isfile(svg):
            problems.append("%s --timeline: status %d, file %s" % (name, r.returncode,
                                                                  os.path.isfile(svg)))
            continue
        # a loop is stopped wherever it is: the line of this run
        told = r.stderr.strip().splitlines()[-1].split(": ", 1)[-1] if r.stderr.strip() else ""
        root = ET.parse(svg).getroot()
        titled = [(g[0].get("class"), g.find(SVG + "text").text, g[0].find(SVG + "title").text)
                  for g in root.iter(SVG + "g") if g.get("class") == "mark"]
        stopped = [t for t in titled if t[0] == "stopped"]
        if [(k, text) for k, text, _ in stopped] != [("stopped", "%s %s" % (plugin, label))] or \
                told not in stopped[0][2]:
            problems.append("%s --timeline: the stop's mark %s, told %r" % (name, stopped, told))
        if [t for t in titled if t[0] == "ended" and t[1].startswith(plugin)]:
            problems.append("%s --timeline: an end mark besides the stop's" % name)
        if not [t for t in titled if t[0] == "loaded" and t[1] == "Quorvel loaded"]:
            problems.append("%s --timeline: what came before the stop is missing" % name)
        legend = [t.text for t in root.iter(SVG + "text")]
        if "plug-in crashed or hung: the run ends" not in legend:
            problems.append("%s --timeline: no legend entry for the stop" % name)
        problems += ["%s --timeline: %s" % (name, p) for p in
                     check_picture.legend_problems(root) +
                     check_picture.overlaps(check_picture.label_boxes(root),
                                            float(root.get("width")), float(root.get("height")))]

for p in problems:
    print(p)
if not problems:
    print("the story and the picture of %d stopped runs tell the stop" % len(CASES))
sys.exit(1 if problems else 0)
