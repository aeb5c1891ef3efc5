#!/usr/bin/env python3
"""check_crash.py TAPSIM BIN_DIR BUILD [ADDR2LINE] [--sanitized]: a plug-in's own
faults end the run with one line and a status of their own.

The fixture plug-ins (tests/crash/fixture) crash in an event (every fatal
signal), in TAP_Main, and loop for ever in an event. Each run must end with
its status (3 crashed, 4 did not return), one line on standard error that
names the scenario line, the plug-in, the signal, the event or loader step,
the tick and the place in the plug-in file: where the plug-in file or its
unstripped copy beside it carries debug information, the fixture's source
line and function, which addr2line must find at that place too; no
temporary folder left, and under --faults the same line as a sweep failure
with the injected fault. A fault in the receiver's own code stays a crash of tapsim.
Plug-in files that cannot load (cut, not ELF, of the other processor) are
refused with status 2, naming the file named by `load` and the reason.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SANITIZED = "--sanitized" in sys.argv
args = [a for a in sys.argv[1:] if a != "--sanitized"]
TAPSIM, BIN, BUILD = args[0], args[1], args[2]
# the fixtures' own folder, beside the build's bin folder; the check runs in
# it, so that `load CrashInEvent` finds them in the current folder
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(BIN)), "fixtures")
ADDR2LINE = args[3] if len(args) > 3 else ""
# In the sanitizer build the plug-ins check their own null pointers and
# divisions: the sanitizer's report comes first and ends the run.
SANITIZER_FIRST = r"runtime error: (store to|load of) null pointer|runtime error: division by zero"
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixture")
OTHER = {"host": "target", "target": "host"}[BUILD]
problems = []

# What the signals are called on each processor: under qemu a MIPS division
# by zero is the trap instruction that the compiler puts behind it; either is
# told as the division by zero it is.
DIV_SIGNAL = {"host": "SIGFPE", "target": "SIGTRAP"}[BUILD]
# A plug-in that aborts is stopped in the frame's abort, and the line names
# the place that called abort(). On MIPS it stays in abort: libdw (0.188)
# has no call frame rules for MIPS to unwind with.
ABORT_CALL = {"host": "if (param1 == 3) abort();"}.get(BUILD)

# The place in a line ({place} below): the source file, line and function
# where there is debug information, the address in the plug-in file, then
# the file.
SOURCE = r"(?:(\S+):(\d+)(?: \((\S+)\))?, )?"

# name, scenario, options, status, the line (a regular expression after
# "FILE:LINE: "), the fixture source line that the place must name (a text
# on it), None, or False where the place holds no code and has no line
CASES = [
    ("null pointer in an event",
     "load Quorvel\nload CrashInEvent\nrun 3\nexpect loaded CrashInEvent\ncontrol 1\n", [], 3,
     r"plug-in CrashInEvent crashed: SIGSEGV \(segmentation fault\) at address 0x00000000, "
     r"in the event control 1 at tick 3; its code at {place}(\S*CrashInEvent\.tap)$",
     "SIGSEGV: a null pointer"),
    ("illegal instruction", "load CrashInEvent\ncontrol 2\n", [], 3,
     r"plug-in CrashInEvent crashed: SIGILL \(illegal instruction\), in the event control 2 at "
     r"tick 0; its code at {place}(\S+)$", {"host": "asm volatile(\"ud2\")"}.get(BUILD)),
    ("division by zero", "load CrashInEvent\ntick 77\ncontrol 3\n", [], 3,
     r"plug-in CrashInEvent crashed: %s \(integer division by zero\), in the event control 3 at "
     r"tick 77; its code at "
     r"{place}(\S+)$" % DIV_SIGNAL, "SIGFPE: a division by zero"),
    ("bus error", "load CrashInEvent\ncontrol 4\n", [], 3,
     r"plug-in CrashInEvent crashed: SIGBUS \(bus error\), in the event control 4 at tick 0; "
     r"its code at {place}(\S+)$", None),
    ("abort", "load CrashInEvent\ncontrol 5\n", [], 3,
     r"plug-in CrashInEvent crashed: SIGABRT \(abort\), in the event control 5 at tick 0; "
     r"its code at {place}(\S+)$", None),
    ("stack overflow", "load CrashInEvent\ncontrol 6\n", [], 3,
     r"plug-in CrashInEvent crashed: SIGSEGV \(segmentation fault\) at address 0x[0-9A-F]{8}, "
     r"in the event control 6 at tick 0; its code at {place}(\S+)$", None),
    ("null pointer in TAP_Main", "load Quorvel\nrun 5\nload CrashInMain\nexpect loaded Quorvel\n",
     [], 3, r"plug-in CrashInMain crashed: SIGSEGV \(segmentation fault\) at address 0x00000000, "
     r"in TAP_Main at tick 5; its code at {place}(\S*CrashInMain\.tap)$",
     "return *g_settings"),
    ("a loop in its own code", "load LoopInEvent\nrun 2\ncontrol 1\n", ["--hang-limit", "1"], 4,
     r"plug-in LoopInEvent did not return within 1 s, in the event control 1 at tick 2; "
     r"stopped at {place}(\S*LoopInEvent\.tap)$", "for (;;)"),
    ("abort() of the frame", "load LoopInEvent\ntick 9\ncontrol 3\n", [], 4,
     r"plug-in LoopInEvent does not return: it sleeps without end \(100000 calls of TAP_Sleep in "
     r"one call; abort\?\), in the event control 3 at tick 9; called from {place}"
     r"(\S*LoopInEvent\.tap)$", ABORT_CALL),
    ("a loop that asks the receiver", "load LoopInEvent\ncontrol 2\n", ["--hang-limit=1"], 4,
     r"plug-in LoopInEvent did not return within 1 s, in the event control 2 at tick 0; "
     r"stopped at {place}(\S*LoopInEvent\.tap)$", None),
    # the last row of a full task table (fifteen copies of the probe before it)
    ("null pointer in row 15", "".join("load {work}/P%d.tap\n" % i for i in range(1, 16)) +
     "load CrashInEvent\ncontrol 1\n", [], 3,
     r"plug-in CrashInEvent crashed: SIGSEGV \(segmentation fault\) at address 0x00000000, "
     r"in the event control 1 at tick 0; its code at {place}(\S*CrashInEvent\.tap)$",
     "SIGSEGV: a null pointer"),
    # code in its file's eighth segment, the last the receiver takes, in a row
    # that a plug-in of two segments held before
    ("null pointer in its eighth segment",
     "load TapProbe\nunload TapProbe\nload ManySegments\ncontrol 1\n", [], 3,
     r"plug-in ManySegments crashed: SIGSEGV \(segmentation fault\) at address 0x00000000, "
     r"in the event control 1 at tick 0; its code at {place}(\S*ManySegments\.tap)$",
     "SEGMENT 8: a null pointer"),
    # the inlined function's own name, not that of the one it lies in
    ("null pointer in an inlined body", "load CrashInEvent\ncontrol 15\n", [], 3,
     r"plug-in CrashInEvent crashed: SIGSEGV \(segmentation fault\) at address 0x00000000, "
     r"in the event control 15 at tick 0; its code at "
     r"(?:(\S+):(\d+) \((store_inlined)\), )?(0x[0-9a-f]+) of (\S*CrashInEvent\.tap)$",
     "SIGSEGV: in an inlined body"),
    ("trap", "load CrashInEvent\ncontrol 8\n", [], 3,
     r"plug-in CrashInEvent crashed: SIGTRAP \(trap\), in the event control 8 at tick 0; its code "
     r"at {place}(\S+)$", None),
]


def data_segment(path):
    """The link-time address of the plug-in file's first segment that is not
    executable: its data."""
    with open(path, "rb") as f:
        elf = f.read()
    at, count = int.from_bytes(elf[28:32], "little"), int.from_bytes(elf[44:46], "little")
    for ph in (elf[at + 32 * i:at + 32 * (i + 1)] for i in range(count)):
        if int.from_bytes(ph[0:4], "little") == 1 and not int.from_bytes(ph[24:28], "little") & 1:
            return int.from_bytes(ph[8:12], "little")
    raise SystemExit("no data segment in %s" % path)


# A jump into the plug-in's data faults at the jump's target, the segment's
# first byte: still the plug-in's own place, in its file, with no source
# line (no code is there).
CASES.append(("a jump to the first byte of its data", "load CrashInEvent\ncontrol 11\n", [], 3,
              r"plug-in CrashInEvent crashed: SIGSEGV \(segmentation fault\) at address "
              r"0x[0-9A-F]{8}, in the event control 11 at tick 0; its code at ()()()(%s) of "
              r"(\S*CrashInEvent\.tap)$" % hex(data_segment(os.path.join(FIXTURES,
                                                                        "CrashInEvent.tap"))),
              False))
# A call through a null or stale function pointer jumps to where there is
# no code: the plug-in's crash all the same, placed at the call it came from.
CASES += [
    ("a call through a %s function pointer" % kind, "load CrashInEvent\ncontrol %d\n" % control,
     [], 3, r"plug-in CrashInEvent crashed: SIGSEGV \(segmentation fault\), called address "
     r"%s, where there is no code, in the event control %d at tick 0; called from "
     r"{place}(\S*CrashInEvent\.tap)$" % (address, control),
     "a call through a %s function pointer" % kind)
    for kind, control, address in [("null", 12, "0x00000000"), ("stale", 13, "0x00000FF0")]
]
# a block the receiver gave holds data, not code: no misuse of the block
CASES.append(("a call of a block of data", "load CrashInEvent\ncontrol 14\n", [], 3,
              r"plug-in CrashInEvent crashed: SIGSEGV \(segmentation fault\), called address "
              r"0x[0-9A-F]{8}, where there is no code, in the event control 14 at tick 0; called "
              r"from {place}(\S*CrashInEvent\.tap)$", "a call of a block of data"))
# Each event as the scenario writes it, in the line of a crash in that event
# (control 9 makes the next event of any kind meet a null pointer).
CASES += [
    ("null pointer in the event " + command, "load CrashInEvent\ncontrol 9\n%s\n" % command, [], 3,
     r"plug-in CrashInEvent crashed: SIGSEGV \(segmentation fault\) at address 0x00000000, in the "
     r"event %s at tick 0; its code at {place}(\S+)$" % words, None)
    for command, words in [
        ("idle", "idle"), ("key Red", r"key 0x[0-9A-F]+"), ("status 0x11", "status 0x00000011"),
        ("stop", "stop"), ("tapcom 0x8E0A0F21 7", r"tapcom \(event 0x0FFF, block 0x[0-9A-F]{8}\)"),
        ("event 0x1234 5 6", "event 0x1234 0x5 0x6")]
]

# A plug-in's misuse of the memory the receiver gave it (MemoryFaults): a
# crash's status and line, with the block's size and the event it came from,
# found at once where a page without access shows it ("its code at" or,
# through the C library's memset, "called from"), else as the call returns.


def block(control, size=16, freed=False):
    return (r"its %d-byte block \(from TAP_MemAlloc in the event control %d at tick 5%s\)" %
            (size, control, ", freed in the event control %d at tick 5" % control if freed else ""))


AT_RETURN = r"seen as the call returned, no place in ()()()()(\S+MemoryFaults\.tap) known$"
PLACE = r"(?:its code at|called from) {place}(\S+MemoryFaults\.tap)$"


def memory(control, what, block, marker, place=PLACE, before=""):
    scn = before + "load MemoryFaults\ntick 5\ncontrol %d\nexpect loaded MemoryFaults\n" % control
    return ("memory: control %d%s" % (control, before and " behind another plug-in"), scn, [], 3,
            r"plug-in MemoryFaults %s: %s, in the event control %d at tick 5; %s" % (
                what, block, control, place), marker)


CASES += [
    # in row 1: the plug-in whose frame called memset is named, and the one
    # that was called when the guard bytes show it, not row 0's
    memory(1, "overran a block", "offset 16 of " + block(1), "OVERRUN: memset over",
           before="load TapProbe\n"),
    memory(2, "overran a block", "offset 13 of " + block(2, 13) + " was written", None,
           AT_RETURN, before="load TapProbe\n"),
    memory(3, "overran a block", "offset 16 of " + block(3), "OVERRUN: one byte past, in"),
    # its first byte is the first past its end
    memory(21, "overran a block", "offset 0 of " + block(21, 0), "OVERRUN: the first byte of"),
    memory(4, "underran a block", "offset -1 of " + block(4) + " was written", None,
           AT_RETURN),
    memory(5, "underran a block", r"offset -\d+ of " + block(5), "UNDERRUN: a long way"),
    memory(6, "freed a block twice", block(6, freed=True), "DOUBLE FREE"),
    memory(7, "used a block after it was freed", "offset 4 of " + block(7, freed=True),
           "USE AFTER FREE"),
    memory(8, "freed a block it does not hold", "address 0x[0-9A-F]{8}, no block the receiver gave",
           "NOT HELD: a free of its own array"),
    memory(15, "freed a block it does not hold", "offset 4 of " + block(15),
           "NOT HELD: the middle of its block"),
    # the records the row leads to are the receiver's, handed to the plug-in
    memory(16, "overran a block", r"offset \d+ of the receiver's 3256-byte block \(from the "
           r"records of its row at tick 0\)", "RECORDS: past its row"),
    # the receiver's own write for the plug-in: TAP_Channel_GetInfo's 80 bytes
    memory(13, "overran a block", r"offset \d+ of " + block(13, 8), "GETINFO"),
    memory(17, "overran a block", "offset 5 of " + block(17, 5) + " was written", None, AT_RETURN),
    # guard bytes written, then the block freed: found at the free, which end
    memory(24, "overran a block", "offset 13 of " + block(24, 13) + " was written",
           "OVERRUN: written past, then"),
    memory(25, "underran a block", "offset -1 of " + block(25) + " was written",
           "UNDERRUN: written before, then"),
    memory(19, "used a block after it was freed", "offset 4 of " + block(19, 16769024, freed=True),
           "USE AFTER FREE: the oldest of 64 MiB"),
    # a copy in row 1 the client: its block, the server in row 0 named for the
    # place its frame holds, not the plug-in that the receiver called
    ("memory: a TAPCOM server past the block of a client plug-in",
     "load MemoryFaults\nload MemoryFaults as Client\ntick 5\ncontrol 22\n", [], 3,
     r"plug-in MemoryFaults overran a block: offset 48 of Client's 44-byte block \(from "
     r"TAP_MemAlloc in the event control 22 at tick 5\), in the event control 22 to Client at "
     r"tick 5; " + PLACE, "TAPCOM: past the block"),
    # the client in row 0, the server the copy in row 1
    ("memory: a TAPCOM server past the block of the client in row 0",
     "load MemoryFaults as Client\nload MemoryFaults\ntick 5\ncontrol 23\n", [], 3,
     r"plug-in MemoryFaults overran a block: offset 48 of Client's 44-byte block \(from "
     r"TAP_MemAlloc in the event control 23 at tick 5\), in the event control 23 to Client at "
     r"tick 5; " + PLACE, "TAPCOM: past the block"),
    ("memory: a TAPCOM server past the block it is handed",
     "load MemoryFaults\ntapcom 0x8E0A0F24 0x60\n", [], 3,
     r"plug-in MemoryFaults overran a block: offset 44 of the receiver's 44-byte block \(from the "
     r"TAPCOM request at tick 0\), in the event tapcom \(event 0x0FFF, block 0x[0-9A-F]{8}\) at "
     r"tick 0; " + PLACE, "TAPCOM: past the block"),
    ("memory: a block TAP_Main freed", "load MemoryFaults\ntick 5\ncontrol 18\n", [], 3,
     r"plug-in MemoryFaults used a block after it was freed: offset 4 of its 16-byte block \(from "
     r"TAP_MemAlloc in TAP_Main at tick 0, freed in TAP_Main at tick 0\), in the event control 18 "
     r"at tick 5; " + PLACE, "USE AFTER FREE: a block TAP_Main"),
]
# the event the block came from, not the one that overran it
CASES += [
    ("memory: a block kept from an earlier event, " + got,
     "load MemoryFaults\n%s\nrun 3\ncontrol 10\n" % got, [], 3,
     r"plug-in MemoryFaults overran a block: offset 24 of its 24-byte block \(from TAP_MemAlloc in "
     r"the event %s at tick 0\), in the event control 10 at tick 3; " % words + PLACE,
     "OVERRUN: kept since")
    for got, words in [("control 9", "control 9"), ("event 0x1234 9 7", "event 0x1234 0x9 0x7")]
]

# A word at an odd address inside its block: the PC reads it, MIPS refuses it
# (SIGBUS), which is a bus error of the plug-in's, no use of memory it was
# not given.
if BUILD == "target":
    CASES.append(memory(20, "crashed", r"SIGBUS \(bus error\) at address 0x[0-9A-F]{8}",
                        "ODD WORD"))

CASES = [(name, text, options, status, line.replace("{place}", SOURCE + r"(0x[0-9a-f]+) of "),
          marker) for name, text, options, status, line, marker in CASES]


def problem(name, text):
    problems.append("%s: %s" % (name, text))


def run(tmp, args, what, stdin_closed=False):
    p = subprocess.Popen([TAPSIM, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, env=dict(os.environ, TMPDIR=tmp),
                         preexec_fn=(lambda: os.close(0)) if stdin_closed else None)
    return finish(p, what)


# No run of this check needs more than a few seconds of processor time (the
# longest, its many short calls and the sweep that stops five hangs, about
# six). One that has used this much and goes on was not stopped: the
# receiver's limit counts wall time, which a process's processor time never
# outruns, so a loaded machine only delays this bound and never meets it
# early.
NOT_STOPPED_CPU = 30


def finish(p, what, timeout=300):
    """The ended run p, its output as text. A run that a broken stop leaves
    spinning ends the check at once, with what it found so far: each later
    hang would spin as long, and a check that runs past its own time limit
    tells no more than that it was slow."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            out, err = p.communicate(timeout=0.1)
            return subprocess.CompletedProcess(p.args, p.returncode, out, err)
        except subprocess.TimeoutExpired:
            used = cpu_seconds(p.pid)
            if used < NOT_STOPPED_CPU and time.monotonic() < deadline:
                continue
        p.kill()
        err = p.communicate()[1]
        problem(what, "not stopped: still running after %.1f s of processor time, %.0f s in "
                "all\n  stderr %s" % (used, time.monotonic() - deadline + timeout, err[-1500:]))
        sys.exit("\n".join(problems))


def left(tmp):
    """What a run left in its temporary folder; removed, for the next run."""
    names = sorted(os.listdir(tmp))
    for n in names:
        shutil.rmtree(os.path.join(tmp, n), ignore_errors=True)
    return names


def source_line(marker):
    for name in os.listdir(FIXTURE):
        with open(os.path.join(FIXTURE, name)) as f:
            for number, text in enumerate(f, 1):
                if marker in text:
                    return name, number
    raise SystemExit("no fixture line holds %r" % marker)


def has_debug_info(path):
    out = subprocess.run(["readelf", "-S", path], capture_output=True, text=True).stdout
    return ".debug_line" in out


def debug_file(path):
    """The file whose debug information tapsim reads for path: the file
    itself, or its unstripped copy beside it; None when neither has any."""
    for f in (path, path + ".debug"):
        if os.path.isfile(f) and has_debug_info(f):
            return f
    return None


def check_place(name, m, marker):
    """The source line of the place, where there is debug information: the
    fixture's line that marker is on, the line addr2line finds at the
    address (of the call before it, for a return address), and a function."""
    src, number, function, offset, path = m.groups()
    debug = debug_file(path)
    if not offset:
        return  # no place known
    if marker is False:
        if src:
            problem(name, "a source line %s:%s for a place that holds no code" % (src, number))
        return
    if debug is None:
        if src:
            problem(name, "a source line %s:%s without debug information" % (src, number))
        return
    if not src or not function:
        problem(name, "no source line and function, though %s has debug information" % debug)
        return
    if marker:
        file, line = source_line(marker)
        if os.path.basename(src) != file or int(number) != line:
            problem(name, "the place is %s:%s, not %s:%d" % (src, number, file, line))
    if ADDR2LINE:
        # where a call returns to: its last byte is the call's
        address = int(offset, 16) - (1 if "called from " in m.string[:m.start(1)] else 0)
        where = subprocess.run([ADDR2LINE, "-e", debug, hex(address)], capture_output=True,
                               text=True).stdout.strip()
        if not re.search(r"%s:%s\b" % (re.escape(os.path.basename(src)), number), where):
            problem(name, "addr2line -e %s %s gives %s, tapsim %s:%s" % (debug, hex(address),
                                                                           where, src, number))


def crashes(work, tmp):
    for i in range(1, 16):
        shutil.copyfile(os.path.join(FIXTURES, "TapProbe.tap"), os.path.join(work, "P%d.tap" % i))
    for name, text, options, status, line, marker in CASES:
        text = text.replace("{work}", work)
        scn = os.path.join(work, "case.scn")
        with open(scn, "w") as f:
            f.write(text)
        lines = text.rstrip("\n").split("\n")
        # an expectation after the crash is never reached; those before it count
        crashed_at = len(lines) - 1 if lines[-1].startswith("expect ") else len(lines)
        held = sum(l.startswith("expect ") for l in lines[:crashed_at - 1])
        started = time.monotonic()
        r = run(tmp, [*options, scn], name)
        took = time.monotonic() - started
        if SANITIZED and re.search(SANITIZER_FIRST, r.stderr):
            left(tmp)
            continue
        said = "\n  status %d\n  stdout %s\n  stderr %s" % (r.returncode, r.stdout, r.stderr)
        if r.returncode != status:
            problem(name, "status %d, expected %d%s" % (r.returncode, status, said))
        # Stopped no sooner than its limit allows: the clock's first tick may
        # come up to a tenth of a second into the call.
        limit = hang_limit(options)
        if limit and took < limit - 0.1:
            problem(name, "stopped after %.2f s, before its limit of %d s" % (took, limit))
        # what the plug-in held or had under way when it stopped is the crash's:
        # no leak and no broken rule beside it
        if " ended holding " in r.stderr:
            problem(name, "memory it held told as a leak beside its stop%s" % said)
        if "WARNING" in r.stderr:
            problem(name, "a warning beside its stop%s" % said)
        m = re.search("^" + re.escape(scn) + ":%d: " % crashed_at + line, r.stderr, re.M)
        if not m:
            problem(name, "no line /%s/%s" % (line, said))
        else:
            shown = m.group(5)
            if os.path.realpath(shown) != os.path.realpath(
                    os.path.join(FIXTURES, os.path.basename(shown))):
                problem(name, "names %s, not the plug-in file that load named" % shown)
            check_place(name, m, marker)
        if r.stdout.splitlines()[-1:] != ["%d passed, 0 failed" % held]:
            problem(name, "the summary, %d passed, is not the last line:%s" % (held, said))
        if left(tmp):
            problem(name, "left folders in the temporary folder")
    # The sweep: every run that crashes is a failure that names its fault, and
    # the sweep ends with the crash's status, whether the run without a fault
    # crashed (with no call to fail) or only a run under a fault did.
    sweeps = [(name, text if "Quorvel" in text else "load Quorvel\n" + text, options, status,
               r"once \S+ call 1 fails: line \d+: " + line)  # the watchdog's calls fail in turn
              for name, text, options, status, line, _ in [CASES[0], CASES[6], CASES[7]]]
    sweeps += [
        ("a crash without a fault, and no call to fail", "load CrashInMain\n", [], 3,
         r"without a fault: 0 expectation\(s\) failed, line 1: plug-in CrashInMain crashed: "),
        ("a crash under a fault alone", "load CrashInEvent\ncontrol 10\n", [], 3,
         r"once TAP_MemAlloc call 1 fails: line 2: plug-in CrashInEvent crashed: SIGSEGV "
         r"\(segmentation fault\) at address 0x00000000, in the event control 10 at tick 0; "),
    ]
    for name, text, options, status, failure in sweeps:
        scn = os.path.join(work, "sweep.scn")
        with open(scn, "w") as f:
            f.write(text)
        r = run(tmp, ["--faults", "--faults-mode", "once", "--faults-sample", "1", *options, scn],
                "--faults: " + name)
        if SANITIZED and re.search(SANITIZER_FIRST, r.stderr):
            left(tmp)
            continue
        said = "\n  status %d\n  stdout %s\n  stderr %s" % (r.returncode, r.stdout[-1500:], r.stderr)
        if r.returncode != status:
            problem("--faults: " + name, "status %d, expected %d%s" % (r.returncode, status, said))
        if not re.search(r"^NOT SURVIVED %s: %s" % (re.escape(scn), failure), r.stdout, re.M):
            problem("--faults: " + name, "no sweep failure with the fault and the line%s" % said)
        if left(tmp):
            problem("--faults: " + name, "left folders in the temporary folder")


def receiver_crash(work, tmp):
    """A bad pointer handed to the receiver faults in the receiver's code, and
    a SIGSEGV sent from outside is no plug-in's: tapsim crashes as it would."""
    scn = os.path.join(work, "receiver.scn")
    with open(scn, "w") as f:
        f.write("load CrashInEvent\ncontrol 7\n")
    r = run(tmp, [scn], "a fault in the receiver's code")
    sanitized = "AddressSanitizer" in r.stderr
    if "crashed:" in r.stderr or not (r.returncode == -signal.SIGSEGV or sanitized):
        problem("a fault in the receiver's code", "status %d, stderr %s" % (r.returncode, r.stderr))
    # what tapsim's own crash (or the sanitizer's report of it) left, its
    # supervisor removed before the output ended
    if left(tmp):
        problem("a fault in the receiver's code", "left folders in the temporary folder")
    # TAP_Channel_GetInfo's 80 bytes into 8 bytes of the plug-in's own stack
    # damage the plug-in's frame, where it returns to, as on the receiver: no
    # instruction of the plug-in's faults, and tapsim ends as it would
    with open(scn, "w") as f:
        f.write("load MemoryFaults\ncontrol 14\n")
    r = run(tmp, [scn], "a record into a too small stack array")
    # (in the sanitizer build the plug-in's own stack has guard zones: the
    # sanitizer reports the write into them)
    sanitized = SANITIZED and "AddressSanitizer: stack-buffer-overflow" in r.stderr
    if "crashed:" in r.stderr or not sanitized and r.returncode in (0, 1, 2, 3):
        problem("a record into a too small stack array", "status %d, stderr %s" % (r.returncode,
                                                                               r.stderr))
    if left(tmp):
        problem("a record into a too small stack array", "left folders in the temporary folder")
    with open(scn, "w") as f:
        f.write("load Quorvel\nrun 4000000000\n")
    p = subprocess.Popen([TAPSIM, scn], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         text=True, env=dict(os.environ, TMPDIR=tmp))
    while p.poll() is None and not any(n.startswith("tapsim-disk-") for n in os.listdir(tmp)):
        pass
    p.send_signal(signal.SIGSEGV)
    err = finish(p, "kill -SEGV from outside").stderr
    crashed = p.returncode == -signal.SIGSEGV or SANITIZED and "AddressSanitizer: SEGV" in err
    if "crashed:" in err or not crashed:
        problem("kill -SEGV from outside", "status %d, stderr %s" % (p.returncode, err))
    if left(tmp):
        problem("kill -SEGV from outside", "left folders in the temporary folder")
    # The same while a plug-in's code runs: a signal another process sends is
    # not the plug-in's fault, whatever code it interrupts.
    with open(scn, "w") as f:
        f.write("load LoopInEvent\ncontrol 1\n")
    p = subprocess.Popen([TAPSIM, scn], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         text=True, env=dict(os.environ, TMPDIR=tmp))
    # spinning in the plug-in's loop once it has used a third of a second
    while p.poll() is None and cpu_seconds(p.pid) < 0.33:
        time.sleep(0.01)
    p.send_signal(signal.SIGSEGV)
    err = finish(p, "kill -SEGV from outside into a plug-in's loop").stderr
    crashed = p.returncode == -signal.SIGSEGV or SANITIZED and "AddressSanitizer: SEGV" in err
    if "crashed:" in err or not crashed:
        problem("kill -SEGV from outside into a plug-in's loop",
                "status %d, stderr %s" % (p.returncode, err))
    left(tmp)


def started_mask_kept(work, tmp):
    """A stop gives back the signal mask tapsim was started with, not one of
    its own: a signal that its starter blocked, and sent before the run, is
    still blocked after a plug-in's crash, and the run ends with the crash's
    status rather than by that signal."""
    scn = os.path.join(work, "blocked.scn")
    with open(scn, "w") as f:
        f.write("load CrashInEvent\ncontrol 1\n")

    def blocked_and_pending():
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
        os.kill(os.getpid(), signal.SIGUSR1)
    p = subprocess.Popen([TAPSIM, scn], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         env=dict(os.environ, TMPDIR=tmp), preexec_fn=blocked_and_pending)
    what = "a crash in a tapsim started with SIGUSR1 blocked and pending"
    r = finish(p, what)
    if not (SANITIZED and re.search(SANITIZER_FIRST, r.stderr)) and r.returncode != 3:
        problem(what, "status %d, expected 3, stderr %s" % (r.returncode, r.stderr))
    left(tmp)


def hang_limit(options):
    """The seconds --hang-limit gives in options, or None."""
    for i, o in enumerate(options):
        if o == "--hang-limit":
            return int(options[i + 1])
        if o.startswith("--hang-limit="):
            return int(o.split("=", 1)[1])
    return None


def cpu_seconds(pid):
    """The processor time a running process has used, 0 once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def many_short_calls(work, tmp):
    """Seconds of short calls are no hang, however much of that time the
    plug-in's own code takes: the limit counts the time of one call, not the
    time the receiver has run (under qemu a tenth of the calls takes as
    long)."""
    scn = os.path.join(work, "short.scn")
    with open(scn, "w") as f:
        f.write("load LoopInEvent\ncontrol 4\nrun %d\n" % {"host": 5000, "target": 500}[BUILD])
    r = run(tmp, ["--hang-limit", "2", scn], "many short calls")
    if r.returncode != 0 or "did not return" in r.stderr:
        problem("many short calls", "status %d, stderr %s" % (r.returncode, r.stderr))
    left(tmp)
    # Nor are calls each just inside the limit, which together pass it: a
    # call is stopped once it has run its limit, never before, and its count
    # of time starts again at every call. (The clock's first tick comes
    # within 0.1 s of a call's start: a receiver that counted that tick as a
    # whole one would stop a call of 0.95 s every other time.)
    with open(scn, "w") as f:
        f.write("load LoopInEvent\ncontrol 5\nrun 6\n")
    r = run(tmp, ["--hang-limit", "1", scn], "calls of 0.95 s")
    if r.returncode != 0 or "did not return" in r.stderr:
        problem("calls of 0.95 s", "status %d, stderr %s" % (r.returncode, r.stderr))
    left(tmp)


def no_limit_under_a_debugger(work, tmp):
    """A debugger stops time at its breakpoints: under one, or with
    TAPSIM_DEBUGGER set (as tapsim-qemu --gdb sets it), a plug-in's loop is
    never stopped for its time. (gdb on the host build alone: qemu answers
    for the MIPS program's /proc.)"""
    scn = os.path.join(work, "debugged.scn")
    with open(scn, "w") as f:
        f.write("load LoopInEvent\ncontrol 1\n")
    ways = [("with TAPSIM_DEBUGGER set", [TAPSIM], {"TAPSIM_DEBUGGER": "1"})]
    gdb = ["gdb", "-q", "-batch", "-ex", "handle SIGTERM nostop noprint pass", "-ex", "run",
           "--args"]
    if BUILD == "host" and shutil.which("gdb") and not SANITIZED and subprocess.run(
            gdb + ["/bin/true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            timeout=120).returncode == 0:
        ways.append(("under gdb", gdb + [TAPSIM], {}))
    for name, cmd, env in ways:
        p = subprocess.Popen(cmd + ["--hang-limit", "1", scn], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, TMPDIR=tmp, **env))
        # still in its loop once the receiver has spun there for well over
        # its limit (its processor time, which a loaded machine only delays)
        spinning = None
        deadline = time.monotonic() + 600
        while p.poll() is None and spinning is None and time.monotonic() < deadline:
            for pid in children(p.pid) if cmd[0] == "gdb" else [p.pid]:
                if cpu_seconds(pid) >= 2.5:
                    spinning = pid
            time.sleep(0.05)
        if spinning is None:
            p.kill()
            err = p.communicate(timeout=60)[1]
            problem("a loop " + name, "stopped: status %d, stderr %s" % (p.returncode, err))
        else:
            # the receiver itself is told to end, and leaves no folder
            os.kill(spinning, signal.SIGTERM)
            p.communicate(timeout=60)
        left(tmp)


def children(pid):
    """The processes pid started, as /proc lists them."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def cut(path, out, size):
    with open(path, "rb") as f, open(out, "wb") as g:
        g.write(f.read(size))


def patched_machine(path, out, machine):
    data = bytearray(open(path, "rb").read())
    data[18:20] = machine.to_bytes(2, "little")
    open(out, "wb").write(bytes(data))


def deepest_paths(work, tmp):
    """A plug-in at the longest path the kernel takes (4095 characters), on
    a --disk folder nested that deep or named by load, is still named whole
    when it crashes."""
    def folder(tail):
        d = os.path.join(work, "deep")
        while len(d) < 4095 - len(tail):
            d += "/" + "d" * min(200, 4095 - len(tail) - len(d) - 1)
        os.makedirs(d)
        return d
    disk = folder("/ProgramFiles/CrashInEvent.tap")
    # found in the current folder, the fixtures', and named as found
    runs = [("on the disk", ["--disk", disk], "CrashInEvent", "./CrashInEvent.tap")]
    named = folder("/CrashInEvent.tap") + "/CrashInEvent.tap"
    shutil.copyfile(os.path.join(FIXTURES, "CrashInEvent.tap"), named)
    runs.append(("named by load", [], named, named))
    for name, options, load, shown in runs:
        scn = os.path.join(work, "deep.scn")
        with open(scn, "w") as f:
            f.write("load %s\ncontrol 1\n" % load)
        r = run(tmp, [*options, scn], "a plug-in file at a path of 4095 characters, " + name)
        sanitizer_first = SANITIZED and re.search(SANITIZER_FIRST, r.stderr)
        line = r"^%s:2: plug-in CrashInEvent crashed: SIGSEGV .* of %s$" % (re.escape(scn),
                                                                             re.escape(shown))
        if not sanitizer_first and (r.returncode != 3 or not re.search(line, r.stderr, re.M)):
            problem("a plug-in file at a path of 4095 characters, " + name,
                    "status %d, stderr %s" % (r.returncode, r.stderr))
        left(tmp)
    shutil.rmtree(os.path.join(work, "deep"), ignore_errors=True)


def debug_copies(work, tmp):
    """A stripped plug-in file gets its source line from the unstripped copy
    FILE.debug beside it, and only from a copy of the same link: a copy of
    another build (another build ID) names no line."""
    if not ADDR2LINE:
        return
    strip = ADDR2LINE[:-len("addr2line")] + "strip"
    plugin = os.path.join(work, "Stripped.tap")
    subprocess.run([strip, "--strip-all", "-o", plugin,
                    os.path.join(FIXTURES, "CrashInEvent.tap")], check=True)
    scn = os.path.join(work, "stripped.scn")
    with open(scn, "w") as f:
        f.write("load %s\ncontrol 1\n" % plugin)
    file, number = source_line("SIGSEGV: a null pointer")
    same = debug_file(os.path.join(FIXTURES, "CrashInEvent.tap"))
    # with standard input closed the files read for the line get descriptor 0
    copies = [("no copy", None, False, False),
              ("the same link's copy", same, True, False),
              ("the same link's copy, standard input closed", same, True, True),
              ("another build's copy", debug_file(os.path.join(FIXTURES, "LoopInEvent.tap")), False,
               False)]
    for name, copy, named, stdin_closed in copies:
        if os.path.exists(plugin + ".debug"):
            os.remove(plugin + ".debug")
        if copy:
            shutil.copyfile(copy, plugin + ".debug")
        r = run(tmp, [scn], "a stripped file, " + name, stdin_closed)
        left(tmp)
        if SANITIZED and re.search(SANITIZER_FIRST, r.stderr):
            continue
        said = "status %d, stderr %s" % (r.returncode, r.stderr)
        shows = re.search(r"its code at \S+/%s:%d \(TAP_EventHandler\), 0x" % (re.escape(file),
                                                                               number), r.stderr)
        if r.returncode != 3 or bool(shows) != named or (not named and ".cpp:" in r.stderr):
            problem("a stripped file, " + name, ("a line of %s:%d expected, " % (file, number)
                                                 if named else "no source line expected, ") + said)


def load_errors(work, tmp):
    mine = os.path.join(BIN, "Quorvel.tap")
    other_cpu = {"host": "a MIPS plug-in: run it with tapsim-qemu",
                 "target": r"an i386 plug-in \(of the host build\): run it with the host's tapsim"}
    files = [("cut to 5000 bytes", lambda p: cut(mine, p, 5000), r"cut short: 5000 bytes, but its"),
             ("cut in its ELF header", lambda p: cut(mine, p, 30), r"cut short: 30 bytes"),
             ("not an ELF file", lambda p: open(p, "w").write("load Quorvel\n"),
              r"not a plug-in file: not an ELF file"),
             ("the other processor's machine", lambda p: patched_machine(
                 mine, p, {"host": 8, "target": 3}[BUILD]), other_cpu[BUILD]),
             ("nine segments to load", lambda p: shutil.copy(
                 os.path.join(FIXTURES, "ManySegments9.tap"), p),
              r"9 segments to load; the receiver takes 8 at most")]
    real_other = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(BIN))), OTHER, "bin",
                              "Quorvel.tap")
    if os.path.exists(real_other):
        files.append(("the other build's file", lambda p: shutil.copy(real_other, p),
                      other_cpu[BUILD]))
    else:
        print("no %s: the other build's own file not tried" % real_other)
    for name, make, reason in files:
        plugin = os.path.join(work, "Broken.tap")
        make(plugin)
        scn = os.path.join(work, "load.scn")
        with open(scn, "w") as f:
            f.write("load Quorvel\nload %s\n" % plugin)
        r = run(tmp, [scn], name)
        said = "\n  status %d\n  stdout %s\n  stderr %s" % (r.returncode, r.stdout, r.stderr)
        want = r"^%s:2: cannot load %s: %s" % (re.escape(scn), re.escape(plugin), reason)
        if r.returncode != 2 or not re.search(want, r.stderr, re.M):
            problem(name, "expected status 2 and /%s/%s" % (want, said))
        if "passed" in r.stdout:
            problem(name, "a summary line after status 2%s" % said)
        if left(tmp):
            problem(name, "left folders in the temporary folder")


def main():
    base = tempfile.mkdtemp(prefix="check-crash-")
    try:
        work, tmp = os.path.join(base, "work"), os.path.join(base, "tmp")
        os.mkdir(work)
        os.mkdir(tmp)
        crashes(work, tmp)
        receiver_crash(work, tmp)
        started_mask_kept(work, tmp)
        many_short_calls(work, tmp)
        no_limit_under_a_debugger(work, tmp)
        deepest_paths(work, tmp)
        debug_copies(work, tmp)
        load_errors(work, tmp)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    if problems:
        sys.exit("\n".join(problems))
    print("every crash, hang and broken file answered")


if __name__ == "__main__":
    main()
