#!/usr/bin/env python3
"""The report page, as an owner uses it: taken from a package made as `make
dist` makes it, opened from the disk in headless Chromium, each log given
through its file chooser (and one dropped on it). For every log (one of them
five months long and larger than a piece that the page reads at a time, some
damaged) the report's text is quorvel-report's for the same file, byte for
byte; a log with no record of the watchdog says so; the demo's picture has
its marks, its axis in the receiver's time, and zooms to a day and an hour,
by wheel and by drag; the report saved from the page is the same text; a
second log chosen while the first is read is the one reported; the worst
day, the previous and next event and a clicked line of the report show
their moment; on a phone 390 px wide the page needs no sideways scrolling,
its texts are legible, and touch drags, pinches and taps; no request
leaves the page.

check_page.py --source DIR --bin DIR --page PAGE.html --work DIR SCENARIO...
(the host build's bin: tapsim, quorvel-report and the plug-ins; one of the
scenarios is scenarios/demo.scn)
"""
import argparse
import datetime
import json
import os
import pathlib
import random
import re
import shutil
import subprocess
import sys
import time
import zipfile

sys.dont_write_bytecode = True  # the modules it imports leave nothing in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser import Browser, Page, find_browser  # noqa: E402
import firefox  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "report"))
import dense_log  # noqa: E402

DENSE_RESETS = 100000
# The module's memory for DENSE_RESETS resets: what a reading of the log needs
# whatever its length (the report's tables grow with the days, not the resets).
DENSE_MEMORY = 32 << 20

LOG = "ProgramFiles/Settings/Quorvel/Quorvel.log"
SVG = "#picture svg"

failed = []


prefix = ""  # the engine of the checks under way


def check(name, ok, detail=""):
    name = prefix + name
    if not ok:
        failed.append(name)
        print("FAIL %s%s" % (name, ": " + detail if detail else ""))
    return ok


def logs(tapsim, scenarios, work):
    """(name, path) of the logs that the scenarios write, and of damaged ones."""
    out = []
    for scn in scenarios:
        name = os.path.splitext(os.path.basename(scn))[0]
        disk = os.path.join(work, "disk-" + name)
        r = subprocess.run([tapsim, "--disk", disk, scn], capture_output=True)
        if r.returncode != 0:
            raise RuntimeError("tapsim %s: exit %d" % (scn, r.returncode))
        path = os.path.join(work, name + ".log")
        shutil.copyfile(os.path.join(disk, LOG), path)
        shutil.rmtree(disk)
        out.append((name, path))
    demo = open(dict(out)["demo"], "rb").read()
    lines = demo.split(b"\n")[:-1]
    rng = random.Random(7)
    junk = bytes(rng.randrange(256) for _ in range(2000))
    # Many days of the demo, one a day: more than one piece of the page's
    # reading, and a picture of months.
    days = []
    for k in range(150):
        day = (datetime.date(2024, 1, 1) + datetime.timedelta(days=k)).isoformat().encode()
        days.append(demo.replace(b"2024-01-01", day))
    damaged = {
        "months": b"".join(days),
        "damaged": b"\n".join(lines[:300] + [lines[300][:10] + lines[301]] + lines[302:600]) +
        b"\n" + junk + b"\n" + b"x" * 100000 + b"\n" + b"\r\n".join(lines[600:])[:-12],
        "junk": junk,
        "empty": b"",
    }
    for name, data in damaged.items():
        path = os.path.join(work, name + ".log")
        with open(path, "wb") as f:
            f.write(data)
        out.append((name, path))
    # months of a CAM that freezes all day: more resets than the picture's
    # rows hold each on its own
    path = os.path.join(work, "dense.log")
    with open(path, "w", newline="\n") as f:
        for t, msg in dense_log.lines(DENSE_RESETS):
            f.write(dense_log.stamp(t) + " " + msg + "\n")
    out.append(("dense", path))
    return out


def command_report(report, path, svg=None):
    """quorvel-report's output for the file by its own name, as the page knows it."""
    r = subprocess.run([report, "--quiet"] + (["--svg", svg] if svg else []) +
                       [os.path.basename(path)], cwd=os.path.dirname(path), capture_output=True)
    return r.returncode, r.stdout.decode("utf-8")


def check_long_picture(page, report, path, svg):
    """The page's picture of the whole log is quorvel-report's --svg, and it
    shows months: dates on the axis, no label on another, the whole span in
    the title."""
    command_report(report, path, svg)
    want = open(svg, encoding="utf-8").read()
    got = page.eval("textOf(program.qr_svg(span.from, span.to), program)")
    check("picture_equal.months", got == want, "the page's picture differs from quorvel-report --svg")
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "timeline"))
    import check_picture
    import xml.etree.ElementTree as ET
    root = ET.fromstring(want)
    problems = check_picture.overlaps(check_picture.label_boxes(root), float(root.get("width")),
                                      float(root.get("height")))
    problems += check_picture.legend_problems(root)
    check("picture.months_labels", not problems, "; ".join(problems[:5]))
    axis = [t.text for t in root.iter(check_picture.SVG + "text")
            if t.get("class") == "small" and t.get("text-anchor") == "middle"]
    check("picture.months_axis", len(axis) >= 4 and all(re.fullmatch(r"2024-\d\d(-\d\d)?", a)
                                                      for a in axis), "axis labels %s" % axis)
    title = [t.text for t in root.iter(check_picture.SVG + "text") if t.get("class") == "title"]
    check("picture.months_title", title == ["Quorvel log months.log: 2024-01-01 20:00:00 to "
                                            "2024-05-29 20:01:50 (149 days 0 h)"], "title %s" % title)
    # 150 days of the demo's four resets of slot 0: all there, most of them counted
    titles = [t.text for t in root.iter(check_picture.SVG + "title")]
    counted = [int(t.split()[0]) for t in titles if " resets of slot 0 from " in t]
    single = sum(t.startswith("CAM in slot 0 reset at ") for t in titles)
    check("picture.months_counted", sum(counted) + single == 600 and 0 < len(counted) + single < 150,
          "slot 0's 600 resets drawn as %d counted marks of %d and %d single ones"
          % (len(counted), sum(counted), single))


def slot_resets(text, day=None):
    """Resets of slot 0 in the report's table per day and slot: of one day or all."""
    return sum(int(m.group(2)) + int(m.group(3)) + int(m.group(4)) for m in re.finditer(
        r"\n  (\d{4}-\d\d-\d\d) +0 +(\d+) +(\d+) +(\d+) ", text)
        if day in (None, m.group(1)))


def drawn_resets(svg):
    """The resets of slot 0 that a picture's marks stand for."""
    return (sum(int(n) for n in re.findall(r"<title>(\d+) resets of slot 0 from ", svg)) +
            len(re.findall(r"<title>CAM in slot 0 reset at ", svg)))


def check_dense(page, report, path, svg, text):
    """A log of many resets: read with a memory that does not grow with them,
    drawn as quorvel-report draws it, its resets counted where they are too
    many to draw each (a day of it too), and stepped through."""
    memory = page.eval("program.memory.buffer.byteLength")
    print("%sdense: %d resets read with %.1f MiB of the module's memory"
          % (prefix, DENSE_RESETS, memory / 1048576.0))
    check("dense.memory", memory <= DENSE_MEMORY, "%d bytes for %d resets" % (memory, DENSE_RESETS))
    command_report(report, path, svg)
    want = open(svg, encoding="utf-8").read()
    got = page.eval("textOf(program.qr_svg(span.from, span.to), program)")
    if not check("dense.picture_equal", got == want,
                 "the page's picture differs from quorvel-report --svg"):
        import difflib
        sys.stdout.writelines(list(difflib.unified_diff(
            want.splitlines(True), (got or "").splitlines(True), "quorvel-report", "page"))[:20])
    check("dense.picture_counts", drawn_resets(got) == slot_resets(text),
          "the picture's marks stand for %d resets of slot 0, the log has %d"
          % (drawn_resets(got), slot_resets(text)))
    # a day in the middle, as the owner zooms to it: its resets all there,
    # none of another day
    day = "2024-02-15"
    day_svg = page.eval("(() => { const a = program.qr_tick(0, Date.UTC(2024, 1, 15) / 1000);"
                        " return textOf(program.qr_svg(a, a + 86399), program); })()")
    check("dense.day_counts", drawn_resets(day_svg) == slot_resets(text, day) > 0,
          "the picture of %s stands for %d resets of slot 0, the report's table has %d"
          % (day, drawn_resets(day_svg), slot_resets(text, day)))
    # next and previous step through it, a few seconds or minutes at a time
    steps = page.eval("(() => { let t = program.qr_tick(0, Date.UTC(2024, 1, 15) / 1000);"
                      " const out = [t]; for (let i = 0; i < 20; ++i) out.push(t = program.qr_next(t, 1));"
                      " for (let i = 0; i < 20; ++i) out.push(t = program.qr_next(t, -1));"
                      " return out; })()")
    on, back = steps[:21], steps[20:]
    check("dense.next_previous", all(b > a for a, b in zip(on, on[1:])) and on[-1] - on[0] < 86400
          and back == on[::-1], "the moments stepped to: %s" % steps)


def choose(page, path):
    """The file given to the page's file chooser, as an owner picks it."""
    page.eval("document.body.dataset.state = 'chosen'")
    page.choose_files("#file", [path])
    page.wait_for("['done', 'failed'].includes(document.body.dataset.state)")
    return page.eval("document.body.dataset.state")


def choose_two(page, first, second):
    """A second file chosen while the first is still read."""
    page.eval("document.body.dataset.state = 'chosen'")
    page.choose_files("#file", [first])
    page.choose_files("#file", [second])
    page.wait_for("['done', 'failed'].includes(document.body.dataset.state)")
    return page.eval("document.body.dataset.state")


def drop(page, path):
    """The file dropped on the page's box, as an owner drags it there."""
    page.eval("document.body.dataset.state = 'chosen'")
    x, y = page.eval("(() => { const r = document.getElementById('drop').getBoundingClientRect();"
                     " return [r.left + r.width / 2, r.top + r.height / 2]; })()")
    page.drop_files(x, y, [path])
    page.wait_for("['done', 'failed'].includes(document.body.dataset.state)")
    return page.eval("document.body.dataset.state")


def view(page):
    return page.eval("(() => { const s = document.querySelector('%s');"
                     " return [Number(s.dataset.from), Number(s.dataset.to)]; })()" % SVG)


def view_after(page, before):
    """The view once the page has drawn another one (input events are
    handled in their own time), or the same after ten seconds."""
    try:
        page.wait_for("(() => { const s = document.querySelector('%s');"
                      " return s && [Number(s.dataset.from), Number(s.dataset.to)].join() !== '%s';"
                      " })()" % (SVG, ",".join("%d" % v for v in before)), timeout=10)
    except TimeoutError:
        pass
    return view(page)


def texts(page, selector):
    return page.eval("Array.from(document.querySelectorAll('%s')).map(e => e.textContent)" % selector)


def check_demo_day(page, name, button):
    """The button shows the demo's day, from midnight to midnight."""
    page.eval("document.getElementById('%s').click()" % button)
    a, b = view(page)
    title = texts(page, SVG + " text.title")
    check(name, b - a == 86400 and title == [
        "Quorvel log demo.log: 2024-01-01 00:00:00 to 2024-01-02 00:00:00 (1 day 0 h)"],
        "view %s to %s, title %s" % (a, b, title))


def check_picture(page, report_text):
    resets = texts(page, SVG + " .reset title")
    check("picture.resets", (sum(t.startswith("CAM in slot 0 reset at 2024-01-01 ") for t in resets),
                             sum(t.startswith("CAM in slot 1 reset at 2024-01-01 ") for t in resets))
          == (4, 3), "reset marks %s" % resets)
    labels = texts(page, SVG + " g.mark text")
    check("picture.requests", sorted(labels) == sorted(
        ["Quorvel started", "selected: reset", "both: reset", "slot 0: reset", "slot 1: reset",
         "slot 1: refused"]), "labels %s" % labels)
    axis = texts(page, SVG + " text.small[text-anchor=middle]")
    check("picture.axis", "receiver's time" in texts(page, SVG + " text.row") and
          all(re.fullmatch(r"20:0[01]:[0-5]0", a) for a in axis) and len(axis) >= 6,
          "axis labels %s" % axis)
    title = texts(page, SVG + " text.title")
    check("picture.title", title == ["Quorvel log demo.log: 2024-01-01 20:00:00 to "
                                     "2024-01-01 20:01:50 (1 min 50 s)"], "title %s" % title)

    check_demo_day(page, "zoom.day", "day")
    axis = texts(page, SVG + " text.small[text-anchor=middle]")
    check("zoom.day_axis", "12:00" in axis and "2024-01-02" in axis, "axis labels %s" % axis)
    check("zoom.day_marks", len(texts(page, SVG + " .reset title")) +
          len(texts(page, SVG + " .resets title")) >= 1, "no reset mark in the day")
    page.eval("document.getElementById('whole').click()")
    page.eval("document.getElementById('hour').click()")
    a, b = view(page)
    axis = texts(page, SVG + " text.small[text-anchor=middle]")
    check("zoom.hour", b - a == 3600 and "20:30" in axis, "view %s to %s, axis %s" % (a, b, axis))

    # The wheel over the middle of the plot zooms in there; a drag moves the view.
    box = page.eval("(() => { const s = document.querySelector('%s'); s.scrollIntoView();"
                    " const r = s.getBoundingClientRect();"
                    " return [r.left, r.top, r.width]; })()" % SVG)
    x, y = box[0] + box[2] * (200 + 550) / 1440, box[1] + 60
    page.wheel(x, y, -100)
    a2, b2 = view_after(page, (a, b))
    check("zoom.wheel", 0 < b2 - a2 < b - a and a < a2 and b2 < b,
          "view %s to %s after the wheel, %s to %s before" % (a2, b2, a, b))
    page.drag(x, y, x + 200, y)
    a3, b3 = view_after(page, (a2, b2))
    check("pan.drag", a3 < a2 and abs((b3 - a3) - (b2 - a2)) <= 1,
          "view %s to %s after dragging right, %s to %s before" % (a3, b3, a2, b2))
    page.eval("document.getElementById('whole').click()")
    a, b = view(page)
    check("zoom.whole", b - a == 110, "view %s to %s" % (a, b))


def centre_clock(page):
    """The receiver's time at the middle of the view, as the text writes it."""
    return page.eval("(() => { const t = program.qr_clock(Math.round((view.from + view.to) / 2));"
                     " return new Date(t * 1000).toISOString().slice(0, 19).replace('T', ' '); })()")


def check_getting_around(page, report_text):
    """Worst day, previous and next event, and a line of the report clicked:
    each shows its moment in the picture."""
    page.eval("document.getElementById('whole').click()")
    check_demo_day(page, "nav.worst_day", "worst")
    # from the whole log's middle (20:00:55) the next moment is the reset of both slots
    page.eval("document.getElementById('whole').click()")
    page.eval("document.getElementById('next').click()")
    at = centre_clock(page)
    check("nav.next", at == "2024-01-01 20:01:05" and page.eval("!!document.getElementById('here')"),
          "next event at %s" % at)
    page.eval("document.getElementById('next').click()")
    page.eval("document.getElementById('prev').click()")
    page.eval("document.getElementById('prev').click()")
    at = centre_clock(page)
    check("nav.previous", at == "2024-01-01 20:00:45", "two steps on and two back: %s" % at)
    # a reset's line of the report, clicked: the picture there, the reset in it
    m = re.search(r"^  (2024-01-01 20:00:26) \(line (\d+)\): automatic", report_text, re.M)
    page.eval("document.getElementById('whole').click(); here = null")
    pos = page.eval("""(() => { const pre = document.getElementById('report');
        const text = pre.textContent, at = text.indexOf('\\n%s') + 3;
        const r = document.createRange(); r.setStart(pre.firstChild, at + 3);
        r.setEnd(pre.firstChild, at + 4); r.startContainer.parentNode.scrollIntoView();
        const b = r.getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2]; })()"""
                    % m.group(0)[:-len(": automatic")])
    page.click(*pos)
    page.wait_for("here !== null")
    at = centre_clock(page)
    resets = texts(page, SVG + " .reset title")
    check("nav.report_line", at == m.group(1) and "CAM in slot 0 reset at " + m.group(1) in resets,
          "the line of %s clicked: the picture at %s with %s" % (m.group(1), at, resets))


def check_phone(page, url, demo, want):
    """The page on a phone 390 px wide: no sideways scrolling, texts of a
    size to read, touch drag, pinch and tap."""
    page.phone(390, 844)
    page.navigate(url)
    page.wait_for("document.body && document.body.dataset.state === 'ready'")
    state = choose(page, demo)
    got = page.eval("document.getElementById('report').textContent")
    check("phone.report", state == "done" and got == want, "state %s" % state)
    wide = page.eval("[document.documentElement.scrollWidth, window.innerWidth]")
    check("phone.no_sideways_scroll", wide[0] <= wide[1] == 390, "page %d px wide in %d" % tuple(wide))
    hint = page.eval("document.getElementById('hint').textContent")
    check("phone.hint", "Wheel" not in hint and "pinch" in hint, "hint %r" % hint)
    smallest = page.eval("""(() => { const s = document.querySelector('%s');
        const k = s.getBoundingClientRect().width / Number(s.getAttribute('width'));
        return Math.min(...Array.from(s.querySelectorAll('text')).map(
          t => parseFloat(getComputedStyle(t).fontSize) * k),
          parseFloat(getComputedStyle(document.getElementById('report')).fontSize)); })()""" % SVG)
    check("phone.legible", smallest >= 9.5, "the smallest text is %.1f px" % smallest)
    import xml.etree.ElementTree as ET
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "timeline"))
    import check_picture
    root = ET.fromstring(page.eval("document.querySelector('%s').outerHTML" % SVG))
    problems = check_picture.overlaps(check_picture.label_boxes(root), float(root.get("width")),
                                      float(root.get("height")))
    check("phone.labels", not problems, "; ".join(problems[:4]))

    # a tap on a reset shows what its hover says
    x, y, title = page.eval("""(() => { const c = document.querySelector('%s .reset');
        c.scrollIntoView({block: 'center'}); const b = c.getBoundingClientRect();
        return [b.left + b.width / 2, b.top + b.height / 2, c.querySelector('title').textContent]; })()""" % SVG)
    page.touch([[(x, y)]])
    page.wait_for("!!document.getElementById('tip')", timeout=10)
    tip = page.eval("document.getElementById('tip').textContent")
    check("phone.tap", tip == title, "tapped %r, the tip says %r" % (title, tip))
    # one finger drags the view later, two fingers apart zoom in around their middle
    box = page.eval("(() => { const r = document.querySelector('%s').getBoundingClientRect();"
                    " return [r.left, r.top, r.width]; })()" % SVG)
    a, b = view(page)
    y = box[1] + 60
    page.touch([[(box[0] + 150 + 20 * k, y) for k in range(6)]])
    a2, b2 = view_after(page, (a, b))
    check("phone.drag", a2 < a and abs((b2 - a2) - (b - a)) <= 1,
          "view %s to %s after a drag to the right, %s to %s before" % (a2, b2, a, b))
    mid = box[0] + 240
    page.touch([[(mid - 20 - 12 * k, y) for k in range(6)], [(mid + 20 + 12 * k, y) for k in range(6)]])
    a3, b3 = view_after(page, (a2, b2))
    check("phone.pinch", 0 < b3 - a3 < (b2 - a2) / 2,
          "view of %s s after fingers went apart, %s s before" % (b3 - a3, b2 - a2))


def check_saved(page, want, folder):
    """The report saved from the page is quorvel-report's."""
    os.makedirs(folder)
    page.download_to(folder)
    page.eval("document.getElementById('save').click()")
    path = os.path.join(folder, "demo-report.txt")
    deadline = time.monotonic() + 30
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.05)
    got = open(path, encoding="utf-8").read() if os.path.exists(path) else None
    check("report_saved", got == want, "saved %s" % (got[:200] if got else "nothing"))


def check_unreadable(page, demo):
    """A log the browser cannot read, at its first piece or part-way, is said
    in a sentence, and nothing of what was read before is shown as a report.
    The browser's reads are made to fail as a file changed or removed after
    it was chosen makes them fail."""
    with open(demo, encoding="utf-8", errors="replace") as f:
        text = f.read()
    want = ("unread.log: the browser could not read this file to its end, so there is no report of "
            "it. See that the file is still there and unchanged, then choose it again.")
    for name, failing_piece in (("first_read", 0), ("part_way", 1)):
        page.eval("document.body.dataset.state = 'chosen'")
        page.eval("""(() => {
          const text = %s, pieces = [];
          for (let n = 0; n <= PIECE; n += text.length) pieces.push(text);
          const file = new File(pieces, "unread.log"), slice = file.slice.bind(file);
          file.slice = (from, to) => {
            const part = slice(from, to);
            if (from >= %d * PIECE)
              part.arrayBuffer = () => Promise.reject(new DOMException("gone", "NotReadableError"));
            return part;
          };
          choose(file);
        })()""" % (json.dumps(text), failing_piece))
        page.wait_for("['done', 'failed'].includes(document.body.dataset.state)")
        state, said, shown = page.eval(
            "[document.body.dataset.state, document.getElementById('status').textContent,"
            " !document.getElementById('result').classList.contains('hidden')]")
        check("unreadable." + name, (state, said, shown) == ("failed", want, False),
              "state %s, status %r, report shown %s" % (state, said, shown))


def suite(engine, page_of, url, given, report, work):
    """Every check of the page in one engine's browser."""
    global prefix
    prefix = engine.engine + "."
    with engine() as b:
        page = page_of(b)
        # a screen on which the picture fits
        page.viewport(1600, 1000)
        if b.engine == "chromium":
            page.call("Network.enable")
            page.call("Page.enable")
        page.navigate(url)
        page.wait_for("document.body && document.body.dataset.state === 'ready'")
        took = {}
        for name, path in given:
            started = time.monotonic()
            state = choose(page, path)
            took[name] = time.monotonic() - started
            rc, want = command_report(report, path)
            if rc == 2:
                # the page says what the command's report says of such a log
                status = page.eval("document.getElementById('status').textContent")
                said = want.split("\n", 1)[1]
                check("not_a_log." + name, state == "failed" and "Debug=1" in said and
                      status == os.path.basename(path) + ": " + said,
                      "state %s, status %r, the command says %r" % (state, status, said))
                continue
            got = page.eval("document.getElementById('report').textContent")
            if not check("report_equal." + name, state == "done" and got == want,
                         "state %s; the page's report differs from quorvel-report's" % state):
                import difflib
                sys.stdout.writelines(list(difflib.unified_diff(
                    want.splitlines(True), (got or "").splitlines(True), "quorvel-report", "page"))[:40])
            if name == "months":
                check_long_picture(page, report, path, os.path.join(work, "months.svg"))
            if name == "dense":
                check_dense(page, report, path, os.path.join(work, "dense.svg"), want)
            if name == "demo":
                check_picture(page, got)
                check_getting_around(page, got)
                if page.download_to:
                    check_saved(page, want, os.path.join(work, b.engine + "-saved"))
        check_unreadable(page, dict(given)["demo"])
        keys = [n for n, _ in given if n == "keys_requests"]
        if keys:
            choose(page, dict(given)["keys_requests"])
            rc, want = command_report(report, dict(given)["keys_requests"])
            m = re.search(r"by key (\d+),", want)
            taken = len(texts(page, SVG + " g.mark .keytaken"))
            passed = len(texts(page, SVG + " g.mark .keypassed"))
            check("picture.key_resets_taken", m and int(m.group(1)) > 0 and
                  (taken, passed) == (int(m.group(1)), 0),
                  "key marks taken %d, passed %d; the report has %s" % (taken, passed,
                                                                       m and m.group(1)))
        # The demo chosen while the long log is read: the demo's report,
        # also once the long log's read would have ended.
        state = choose_two(page, dict(given)["months"], dict(given)["demo"])
        time.sleep(3 * took["months"] + 1)
        got = page.eval("document.getElementById('report').textContent")
        status = page.eval("document.getElementById('status').textContent")
        check("second_file_wins", state == "done" and got == command_report(report, dict(given)["demo"])[1]
              and status.startswith("demo.log"), "state %s, status %r, report %r" % (state, status, got[:80]))
        # A log that the browser's memory cannot hold (the module's memory
        # past its end, as a 600 MB log made it): a sentence, no JavaScript error.
        page.eval("window.realPut = put; put = () => { throw new RangeError("
                  "'Start offset -2143192864 is outside the bounds of the buffer'); }")
        state = choose(page, dict(given)["clock_back"])  # another file than the one chosen last
        status = page.eval("document.getElementById('status').textContent")
        page.eval("put = window.realPut")
        check("too_large", state == "failed" and "too large for the page" in status and
              "quorvel-report" in status and "RangeError" not in status and "offset" not in status,
              "state %s, status %r" % (state, status))
        if page.drop_files:
            # the demo once more, dropped on the page after the log that is none
            page.eval("window.scrollTo(0, 0)")
            state = drop(page, dict(given)["demo"])
            got = page.eval("document.getElementById('report').textContent")
            check("report_dropped", state == "done" and
                  got == command_report(report, dict(given)["demo"])[1], "state %s after the drop" % state)
        urls = page.requests()
        check("no_request_left", set(urls) <= {url}, "requests %s" % urls)
    # a phone: its screen, and touch from the start
    with engine(touch=True) as b:
        check_phone(page_of(b), url, dict(given)["demo"], command_report(report, dict(given)["demo"])[1])


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--source", required=True)
    ap.add_argument("--bin", required=True)
    ap.add_argument("--page", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("scenarios", nargs="+")
    a = ap.parse_args()
    if not find_browser():
        print("FAIL no chromium: scripts/install-deps.sh installs it")
        return 1
    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    tapsim, report = (os.path.abspath(os.path.join(a.bin, p)) for p in ("tapsim", "quorvel-report"))

    # The package as make dist makes it, and the page out of it.
    pkg = os.path.join(a.work, "quorvel.zip")
    r = subprocess.run([sys.executable, os.path.join(a.source, "scripts", "make_dist.py"),
                        "--bin", a.bin, "--source", a.source, "--page", a.page, "--out", pkg],
                       capture_output=True, text=True)
    if r.returncode != 0:
        print("FAIL make_dist: %s" % r.stderr)
        return 1
    owner = os.path.join(a.work, "owner")
    with zipfile.ZipFile(pkg) as z:
        z.extract("Report/quorvel-report.html", owner)
    url = pathlib.Path(os.path.abspath(owner), "Report", "quorvel-report.html").as_uri()

    given = logs(tapsim, a.scenarios, a.work)
    engines = [(Browser, Page)]
    if firefox.find_firefox():
        engines.append((firefox.Firefox, firefox.Page))
    else:
        check("firefox", False, "no firefox-esr: scripts/install-deps.sh installs it")
    for engine, page_of in engines:
        suite(engine, page_of, url, given, report, a.work)
    shutil.rmtree(a.work, ignore_errors=True)
    if failed:
        print("%d checks failed: %s" % (len(failed), ", ".join(failed)))
        return 1
    print("page in Chromium and Firefox: %d logs, the same reports as quorvel-report; picture, zoom "
          "and pan, the buttons, a phone's screen and touch; no request" % len(given))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, RuntimeError, TimeoutError) as e:
        print("FAIL %s" % e)
        sys.exit(1)
