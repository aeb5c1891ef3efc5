#!/usr/bin/env python3
"""The cost tables: callgrind's per-file counts (i686), qemu's (mipsel), the
receiver's own counts, file sizes and receiver speed, with the bounds checked.

report.py ROWS.jsonl OBJECTS.jsonl SIZES.txt SPEED.txt COMPILERS.txt OUT.md MIPS_DIR N
MIPS_DIR holds, per scene, the mappings qemu's log was limited to
(maps-SCENE.txt), the counts of a run with N events and one with 2N
(count-SCENE-N.json, as qemu_count.py writes them) and bench_events' rows of
those runs. Exits 1 when a figure misses its bound.
"""
import json
import sys
import time

rows_path, objects_path, sizes_path, speed_path, compilers_path, out_path, mips_dir = sys.argv[1:8]
mips_n = int(sys.argv[8])

rows = {}
with open(rows_path) as f:
    for line in f:
        r = json.loads(line)
        rows[r["name"]] = r
objects = {}
with open(objects_path) as f:
    for line in f:
        d = json.loads(line)
        objects[d["name"]] = d["objects"]

PLUGINS = ("Quorvel", "TestQuorvel_TAPCOM", "TapProbe", "Floor", "MemoryFaults")


def per_event(name, files):
    o = objects.get(name, {})
    return sum(o.get(p, 0) for p in files) / rows[name]["events"]


def floor_of(name):
    return per_event(name, ("Floor",))


# Each row: scene, the files whose instructions count, the scene whose floor
# figure it is read against.
TABLE = [
    ("idle", ("Quorvel",), "idle"),
    ("countdown", ("Quorvel",), "countdown"),
    ("wait", ("Quorvel",), "wait"),
    ("wait_clear", ("Quorvel",), "wait_clear"),
    ("after_wait", ("Quorvel",), "after_wait"),
    ("status", ("Quorvel",), "status"),
    ("key1", ("Quorvel",), "key1"),
    ("key2", ("Quorvel",), "key2"),
    ("tapcom2", ("TapProbe", "Quorvel"), "tapcom_floor"),
    ("tapcom16", ("TapProbe", "Quorvel"), "tapcom_floor"),
    ("log", ("Quorvel",), "idle"),
]

bounds = []  # (text, ok)
lines = []
lines.append("| Event | Instructions in the plug-in per event | Floor | × floor | "
             "System calls per event | Bytes read per event | Allocations per event |")
lines.append("|---|---:|---:|---:|---:|---:|---:|")
figures = {}
for name, files, floor_scene in TABLE:
    r = rows[name]
    ins = per_event(name, files)
    fl = floor_of(floor_scene)
    n = r["events"]
    figures[name] = (ins, r["syscalls"] / n, r["bytes_read"] / n, r["allocations"] / n)
    lines.append("| %s | %.1f | %.1f | %.1f | %.1f | %.0f | %.1f |" % (
        r["label"], ins, fl, ins / fl if fl else 0, r["syscalls"] / n, r["bytes_read"] / n,
        r["allocations"] / n))
lines.append("| floor: the minimal plug-in, per event | %.1f | | 1.0 | 0 | 0 | 0 |" % floor_of("idle"))

split = "TAPCOM rows: client %.0f + server %.0f (2 plug-ins), client %.0f + server %.0f (16)." % (
    per_event("tapcom2", ("TapProbe",)), per_event("tapcom2", ("Quorvel",)),
    per_event("tapcom16", ("TapProbe",)), per_event("tapcom16", ("Quorvel",)))

ins, _, _, allocs = figures["idle"]
bounds.append(("idle event without an error ≤ 40 instructions, no allocation: %.0f, %.0f" % (ins, allocs),
               ins <= 40 and allocs == 0))
ins, _, _, allocs = figures["after_wait"]
bounds.append(("idle event without an error once the 15 seconds are over ≤ 40 instructions, "
               "no allocation: %.0f, %.0f" % (ins, allocs), ins <= 40 and allocs == 0))
bounds.append(("service-status event ≤ 44 instructions: %.0f" % figures["status"][0],
               figures["status"][0] <= 44))
bounds.append(("idle event during a countdown ≤ 90 instructions: %.0f" % figures["countdown"][0],
               figures["countdown"][0] <= 90))
# Identification per plug-in file read: open, header read, then seek and read
# of the section headers, the section-name table and the TAP ID, close. A
# request scans the rows up to the server twice (isRunning, then SendEvent),
# and the server is in the last row, so every file is read twice.
IDENT = 1 + 1 + 2 * 3 + 1
for name, files in (("tapcom2", 2), ("tapcom16", 16)):
    sc = figures[name][1]
    reads = 2 * files
    bounds.append(("TAPCOM request, %d plug-in files read twice, only the identification's "
                   "system calls (%d per file read, %d): %.0f" % (files, IDENT, IDENT * reads, sc),
                   sc <= IDENT * reads))

# The receiver's own CPU: qemu's counts of a run with N events and one with
# 2N; the difference is what N events cost. The instructions that ran the
# more often in the longer run are the path of one event, and tell whether
# it calls, builds a stack frame or makes a system call.
MIPS_SCENES = ("idle", "after_wait", "status", "countdown", "wait", "wait_clear", "key1", "key2")
CALLS = ("jal", "jalr", "jalr.hb", "bal", "bgezal", "bltzal", "jalx")


def mips_scene(name):
    counts = []
    for k in (mips_n, 2 * mips_n):
        with open("%s/count-%s-%d.json" % (mips_dir, name, k)) as f:
            counts.append(json.load(f))
    with open("%s/rows-%s-%d.jsonl" % (mips_dir, name, mips_n)) as f:
        row = json.loads(f.readline())
    ranges = []
    with open("%s/maps-%s.txt" % (mips_dir, name)) as f:
        for line in f:
            lo, hi, path = line.split(None, 2)
            ranges.append((int(lo, 16), int(hi, 16), path.strip()))
    short, long_ = counts
    ins = {p: (long_["objects"][p] - short["objects"].get(p, 0)) / mips_n
           for p in long_["objects"]}
    calls = frames = 0.0
    for address, runs in long_["runs"].items():
        extra = (runs - short["runs"].get(address, 0)) / mips_n
        if extra <= 0:
            continue
        a = int(address, 16)
        if not any(lo <= a < hi and path.endswith("Quorvel.tap") for lo, hi, path in ranges):
            continue
        mnemonic, _, operands = long_["text"][address].partition(" ")
        if mnemonic in CALLS:
            calls += extra
        if mnemonic == "addiu" and operands.replace(" ", "").startswith("sp,sp,-"):
            frames += extra
    return {"label": row["label"], "ins": ins.get("Quorvel", 0), "floor": ins.get("Floor", 0),
            "calls": calls, "frames": frames, "syscalls": row["syscalls"] / mips_n,
            "allocations": row["allocations"] / mips_n}


mips = {name: mips_scene(name) for name in MIPS_SCENES}
mips_lines = ["| Event | MIPS instructions in the plug-in per event | Floor | × floor | "
              "Calls per event | Stack frames per event | System calls per event | "
              "Allocations per event |",
              "|---|---:|---:|---:|---:|---:|---:|---:|"]
for name in MIPS_SCENES:
    m = mips[name]
    mips_lines.append("| %s | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f |" % (
        m["label"], m["ins"], m["floor"], m["ins"] / m["floor"] if m["floor"] else 0, m["calls"],
        m["frames"], m["syscalls"], m["allocations"]))
# The events that come at the firmware's idle rate: no call, no frame, no
# allocation, no system call, on the receiver's CPU as on the PC.
for name, text, ceiling in (("idle", "idle event without an error", 30),
                            ("after_wait", "the same once the 15 seconds are over", 30),
                            ("status", "service-status event", 45)):
    m = mips[name]
    bounds.append(("MIPS: %s ≤ %d instructions, no call, no stack frame, no system call, "
                   "no allocation: %.0f, %.0f, %.0f, %.0f, %.0f" % (
                       text, ceiling, m["ins"], m["calls"], m["frames"], m["syscalls"],
                       m["allocations"]),
                   m["ins"] <= ceiling and m["calls"] == 0 and m["frames"] == 0 and
                   m["syscalls"] == 0 and m["allocations"] == 0))

# The receiver's own instructions per idle event, whatever did not run in a
# plug-in's file: on the host every object of the process that callgrind
# saw, on MIPS the whole process as qemu logged it, a run with N events
# against one with 2N. Each row: its scene in bench_setup.cpp and the
# ceilings on i686 and on MIPS. A further figure of the receiver's own cost
# (a state that makes its checks after a delivery longer) is one more scene
# there and one more row here.
RECEIVER = [
    # Quorvel alone: the whole process at most 400 (i686) and 600 (MIPS), the
    # watchdog's own 36 and 27 of them.
    ("receiver1", 360, 570),
    ("receiver2", 800, 1050),
]


def receiver_mips(name):
    counts = []
    for k in (mips_n, 2 * mips_n):
        with open("%s/count-%s-%d.json" % (mips_dir, name, k)) as f:
            counts.append(json.load(f)["objects"])
    short, long_ = counts
    per = {p: (long_[p] - short.get(p, 0)) / mips_n for p in long_}
    return per.pop("receiver"), sum(per.values())


receiver_lines = ["| Idle event | i686: receiver | plug-ins | ceiling | MIPS: receiver | plug-ins | "
                  "ceiling |", "|---|---:|---:|---:|---:|---:|---:|"]
for name, host_ceiling, mips_ceiling in RECEIVER:
    o = objects.get(name, {})
    n = rows[name]["events"]
    host_plugins = sum(v for k, v in o.items() if k in PLUGINS) / n
    host_own = sum(v for k, v in o.items() if k not in PLUGINS) / n
    mips_own, mips_plugins = receiver_mips(name)
    receiver_lines.append("| %s | %.0f | %.0f | %d | %.0f | %.0f | %d |" % (
        rows[name]["label"], host_own, host_plugins, host_ceiling, mips_own, mips_plugins,
        mips_ceiling))
    bounds.append(("receiver's own instructions, %s: i686 ≤ %d, MIPS ≤ %d: %.0f, %.0f" % (
        rows[name]["label"], host_ceiling, mips_ceiling, host_own, mips_own),
        host_own <= host_ceiling and mips_own <= mips_ceiling))

# The memory guard's check after every call into a plug-in, which tapsim runs
# with the crash guard (bench_events --guarded): the receiver's own
# instructions per idle event with the memory fixture holding no block and
# 100 blocks of 16 bytes. On the tree the guard landed on the first was 360
# (measured in one run with this tree's 366): its ceiling is a tenth more.
GUARD = [("guard0", 396), ("guard100", 5700)]
guard_lines = ["| Idle event, guards installed | i686: receiver | plug-in | ceiling |",
               "|---|---:|---:|---:|"]
for name, ceiling in GUARD:
    key = "guarded " + name
    o = objects.get(key, {})
    n = rows[key]["events"]
    own = sum(v for k, v in o.items() if k not in PLUGINS) / n
    guard_lines.append("| %s | %.0f | %.0f | %d |" % (rows[key]["label"], own,
                                                       o.get("MemoryFaults", 0) / n, ceiling))
    bounds.append(("receiver's own instructions with the guards, %s: i686 ≤ %d: %.0f" % (
        rows[key]["label"], ceiling, own), own <= ceiling))

sizes = []
with open(sizes_path) as f:
    for line in f:
        name, total, text, data, bss = line.split()
        sizes.append((name, int(total), int(text), int(data), int(bss)))
LIMIT = {"Quorvel": 32 * 1024, "TestQuorvel_TAPCOM": 24 * 1024}
size_lines = ["| File (mipsel) | Bytes | text | data | bss |", "|---|---:|---:|---:|---:|"]
for name, total, text, data, bss in sizes:
    size_lines.append("| %s.tap | %d | %d | %d | %d |" % (name, total, text, data, bss))
    if name in LIMIT:
        bounds.append(("%s.tap < %d KiB: %d bytes" % (name, LIMIT[name] // 1024, total),
                       total < LIMIT[name]))

# A simulated day of tests/bench/speed.scn with both plug-ins, on the first
# build's CPU and under qemu: at least these many simulated hours a second.
SPEED_FLOOR = {"host (i686)": 100, "target (mipsel, qemu)": 15}
speed_lines = ["| Receiver | Simulated hours per second of wall time | at least |", "|---|---:|---:|"]
with open(speed_path) as f:
    for line in f:
        build, hours, seconds = line.rsplit(None, 2)
        rate = float(hours) / float(seconds)
        speed_lines.append("| %s | %.1f | %d |" % (build, rate, SPEED_FLOOR[build]))
        bounds.append(("%s: at least %d simulated hours a second: %.1f" % (
            build, SPEED_FLOOR[build], rate), rate >= SPEED_FLOOR[build]))

with open(compilers_path) as f:
    compilers = [l.strip() for l in f if l.strip()]

out = ["# Performance", "",
       "Measured %s by `make bench`. Compilers: %s." % (time.strftime("%Y-%m-%d"), "; ".join(compilers)),
       "",
       "Instructions: callgrind on the host build (i686), counted only in the plug-in's own",
       "file, averaged over the events of each row; the firmware calls the handler word of",
       "the row, so the watchdog's rows include its key hook. System calls and bytes read are",
       "the plug-ins' own C-library calls as the receiver counts them; allocations are",
       "TAP_MemAlloc calls.", ""] + lines + ["", split, "",
       "## On the receiver's CPU (MIPS32, -Os)", "",
       "Instructions: qemu-mipsel on the target build, single-stepped, its log limited to the",
       "plug-ins' code; a run with %d events of each row and one with %d are counted, and the" % (
           mips_n, 2 * mips_n),
       "difference, divided by %d, is the figure: the setup and the checks after the events" % mips_n,
       "cancel out. Calls and stack frames are the watchdog's own jal/jalr/bal and",
       "`addiu sp,sp,-N` instructions that run per event; tail jumps (`jr`) are no calls. The",
       "key hook is in the watchdog's file, so its instructions count too.", ""] + mips_lines + [
       "", "## The receiver's own cost", "",
       "What the stand-in receiver spends around the plug-ins on one idle event (the",
       "delivery to each row, the crash guard, the checks after each delivery, the TAP",
       "routines the plug-ins call): every instruction outside the plug-ins' files. On the",
       "host callgrind counts %d events of each row; on MIPS qemu logs the whole process" % (
           rows["receiver1"]["events"]),
       "of a run with %d events and of one with %d, and the difference, divided by %d, is the" % (
           mips_n, 2 * mips_n, mips_n),
       "figure. The plug-ins' own instructions are beside it.", ""] + receiver_lines + [
       "", "## The memory guard's cost", "",
       "tapsim runs every call into a plug-in under the crash guard, and after each call",
       "the memory guard reads the guard bytes nearest each block that the plug-ins hold",
       "(a test of the registry's size while they hold none). callgrind counts the",
       "receiver's own instructions per idle event with the guards installed, the memory",
       "fixture loaded alone, holding no block and holding 100.", ""] + guard_lines + [
       "", "## Bounds", ""]
for text, ok in bounds:
    out.append("- %s %s" % ("pass" if ok else "MISSED", text))
# Bounds that were missed once: what the profile showed and what brought them
# under. The figures here are the ones measured then; the tables above are
# measured on every run.
NOTES = [
    "- TAPCOM request: 68 system calls with 2 plug-ins and 544 with 16, 17 per file read",
    "  where identification needs 9: HDD_TAP_GetIDByIndex went through the full",
    "  HDD_TAP_GetInfo, which also seeks to and reads the date, name, author and",
    "  description sections (8 calls per file).",
    "  Identification now reads the headers and the TAP ID only (ELFOpenTapFile,",
    "  HDD_TAP_GetIDOnly, HDD_TAP_ReadInFolder); HDD_TAP_GetInfo and",
    "  HDD_TAP_GetInfoByAbsPath still read everything. The double scan (isRunning, then",
    "  SendEvent) stays: every file is read twice per request, so the bound is 9 per read.",
    "- Service-status event: 48 instructions. The i386 code showed, after the key hook's",
    "  17, a test of the event, a load and test of the stop flag, a store through a",
    "  computed index, a recomputation of the idle word from both status words, and a",
    "  load and test of the debug flag. Now one compare of the event code with a word",
    "  that holds EVT_SVCSTATUS only while neither debugging nor a stop is due tells",
    "  both at once, the status event is tested before the idle event, and each service",
    "  keeps its counted error bits so the idle word is one OR: 39. The idle event pays",
    "  the one compare more (33 to 36). The countdown's idle events got a small frame by",
    "  moving the countdown start and the channel-change message out of line (78 to 77).",
    "- The fast-path words are now derived in one place from the state they mirror (no",
    "  per-service copies of the error bits): the status event's short way stores the",
    "  status and recomputes the idle word from both status words, 40 (was 39). The",
    "  countdown and the 15-second wait are measured as ticks since their start, safe",
    "  across the wrap of the tick counter: the countdown's idle event 78 (was 77).",
    "- A countdown or 15-second wait that nobody looked at for 2^32 ticks seemed to run",
    "  again when the counter came round. A running stretch now counts as idle work, so",
    "  idle events look at it until it is over and end it; the idle event without an",
    "  error and without a running stretch costs what it did (36). The status event's",
    "  short way ORs the two stretch lengths into the idle word: 43 (was 40; ceiling",
    "  raised to 44). The countdown's idle event tests the error from the status words,",
    "  since the idle word alone no longer tells it: 87 (was 78; ceiling raised to 90).",
    "- MIPS, first count (qemu's log, 100 vs 200 events): idle 34 (hook 12 + handler 22),",
    "  status 52, countdown 106, key not ours 144. At -Os IdleWork was not inlined: the",
    "  status event's short way called it, and so every path of the dispatcher built a",
    "  stack frame. IdleWork and ErrorBits are now always inlined: no call and no frame on",
    "  either fast path, idle 27 (hook 12 + handler 15), status 36, 42 once the stretch",
    "  lengths joined the idle word. The least these two paths can cost as built is about",
    "  what they cost now: every function of a MIPS o32 shared object sets up its GOT",
    "  pointer (3 instructions), and every module variable costs a GOT load and the access,",
    "  since each lives in a section of its own and the compiler shares no GOT load between",
    "  them. One GOT load for all the fast-path words (one struct, or this file without",
    "  -fdata-sections) would save 2 of the idle path's 3 GOT loads and 5 of the status",
    "  event's 6: idle 25 and status 37 are the least these paths could cost, not worth a",
    "  layout that reads worse.",
    "- The receiver's own cost, before and after in one run (the plug-ins' own instructions",
    "  included where the whole process is counted): per idle event with Quorvel alone, whole",
    "  process, i686 1,127 to 397, MIPS 1,647 to 458; with both plug-ins i686 2,071 to 989,",
    "  MIPS 2,799 to 1,247; the receiver's own as the table above counts it, i686 1,062 to 307",
    "  and 1,864 to 716, MIPS 1,573 to 339 and 2,421 to 780; a simulated day of speed.scn 38",
    "  to 105-117 hours a second on the host, 3.8 to 17-18 under qemu (a loaded machine: 15",
    "  cores, a load of about 20). A delivery walked all 16 rows to find the resident ones,",
    "  and after each delivery walked them twice more (the directory stacks, the plug-ins",
    "  that called TAP_Exit), each step an out-of-line call; the broadcast was made as an",
    "  event and handed to the recorder, which keeps nothing of it. The task table now holds",
    "  only its loaded plug-ins, in row order: the walks visit those, inline, and what a",
    "  check finds is told out of line. An event the recorder keeps nothing of is made only",
    "  when a subscriber listens. The target build makes the receiver's core at -O2 (at -Os",
    "  none of its small accessors was inlined); the plug-ins stay at -Os. Every check is",
    "  made as before, after every delivery; the guarded memory's check of the guard bytes",
    "  after each call came in since and is in the after figures. The crash guard still sets",
    "  its jump buffer for each call (sigsetjmp, about 25 instructions on i686): set once a",
    "  round, a stop would jump over the receiver's own frames between the buffer and the",
    "  plug-in's call (the current row, the depth, the checks after the delivery, a C++",
    "  object's destructor), whose state would then have to be repaired by hand.",
]
out += ["", "## Notes", ""] + NOTES
out += ["", "## Files", ""] + size_lines + ["", "## Receiver speed", ""] + speed_lines + [""]
# What follows the marker in the old file was written by hand (figures that
# other runs measure) and is kept as it stands.
KEEP = "<!-- The sections below are written by hand; make bench keeps them. -->"
try:
    with open(out_path) as f:
        old = f.read()
    if KEEP in old:
        out += [old[old.index(KEEP):].rstrip("\n"), ""]
except FileNotFoundError:
    pass
text = "\n".join(out)
with open(out_path, "w") as f:
    f.write(text)
print(text)
sys.exit(0 if all(ok for _, ok in bounds) else 1)
