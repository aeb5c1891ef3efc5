#!/usr/bin/env python3
"""tapsim's answers to the mistakes of its users, and its temporary folders.

check_cli.py mistakes TAPSIM SCENARIO: every wrong command line, scenario
file, --disk folder and --timeline file gets a message on standard error that
names the option or the file, the usage line where the command line was wrong,
and status 2; nothing ends in an uncaught exception.

check_cli.py commands TAPSIM SCENARIO: every command of the language, and
numbers out of its range, refused with the command's usage line.

check_cli.py cleanup TAPSIM SCENARIO: whatever ends a run (its end, an error,
SIGINT, SIGTERM, SIGHUP, a reader that went away, SIGKILL, tapsim's own crash)
leaves no temporary folder in $TMPDIR.

check_cli.py search TAPSIM SCENARIO: where `load NAME` looks, in its order, and
that the tests' fixtures are not there.

check_cli.py several TAPSIM SCENARIO: several scenario files in one call, and
the JUnit XML report of them.

SCENARIO is one that passes and loads Quorvel.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

USAGE = re.escape("usage: tapsim [")


class Checker:
    def __init__(self, tapsim, tmp, cwd):
        self.tapsim = tapsim
        self.tmp = tmp  # $TMPDIR of every run, to be empty after each
        # the folder every run starts in, the check's own: a name without a
        # folder ("none.scn", "--trace") then means a file there only when the
        # check made one, whatever the folder the check itself runs from holds
        self.cwd = cwd
        self.problems = []

    def env(self):
        return dict(os.environ, TMPDIR=self.tmp)

    def run(self, args, timeout=120, prefix=()):
        # bytes that are no UTF-8 (a scenario's own) as they came
        return subprocess.run([*prefix, self.tapsim, *args], capture_output=True, text=True,
                              errors="surrogateescape", env=self.env(), cwd=self.cwd,
                              timeout=timeout)

    def left(self):
        return sorted(n for n in os.listdir(self.tmp) if n.startswith("tapsim-"))

    def problem(self, what, text):
        self.problems.append(what + ": " + text)

    def expect(self, name, args, status, err=(), out_last=None, prefix=(), timeout=120):
        """One run: its status, text its standard error must hold (each a regular
        expression), the last line of its standard output; never a crash."""
        try:
            r = self.run(args, timeout=timeout, prefix=prefix)
        except subprocess.TimeoutExpired:
            self.problem(name, "still running after %d s" % timeout)
            return None
        said = "\n  status %d\n  stdout ...%s\n  stderr %s" % (
            r.returncode, r.stdout[-300:], r.stderr[-600:])
        if r.returncode != status:
            self.problem(name, "status %d, expected %d%s" % (r.returncode, status, said))
        for e in err:
            if not re.search(e, r.stderr, re.M):
                self.problem(name, "standard error lacks /%s/%s" % (e, said))
        if re.search(r"terminate called|filesystem_error|Aborted|AddressSanitizer|runtime error",
                     r.stderr):
            self.problem(name, "a crash" + said)
        lines = r.stdout.splitlines()
        if status == 2 and any(re.fullmatch(r"\d+ passed, \d+ failed", l) for l in lines):
            self.problem(name, "a summary line, though the run stopped before it started" + said)
        if out_last is not None and (not lines or lines[-1] != out_last):
            self.problem(name, "last line of output %r, expected %r%s"
                         % (lines[-1] if lines else None, out_last, said))
        self.check_left(name)
        return r

    def check_left(self, name):
        """No temporary folder of a run is left; one that is goes, so that the
        next check sees only its own."""
        if self.left():
            self.problem(name, "left behind %s" % [
                (n, sorted(os.path.relpath(os.path.join(d, f), self.tmp)
                           for d, _, fs in os.walk(os.path.join(self.tmp, n)) for f in fs))
                for n in self.left()])
            for n in self.left():
                shutil.rmtree(os.path.join(self.tmp, n), ignore_errors=True)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def long_scenario(work):
    """A scenario that would run for hours."""
    path = os.path.join(work, "long.scn")
    write(path, "load Quorvel\nrun 4000000000\n")
    return path


def mistakes(c, scenario, work):
    usage = [USAGE]
    # The long scenario would run for hours: a check made before the run ends at once.
    long_scn = long_scenario(work)
    a_file = os.path.join(work, "a-file")
    write(a_file, "not a folder\n")
    cases = [
        # the command line
        ("no value for --disk", ["--disk"], [r"^tapsim: --disk needs a folder: --disk DIR$"] + usage),
        ("no value for --timeline", ["--timeline"], [r"--timeline needs a file.*FILE\.svg"] + usage),
        ("an option where the value should be", ["--disk", "--trace", scenario],
         [r"--disk needs a folder"] + usage),
        ("an empty value", ["--timeline=", scenario], [r"--timeline needs a file"] + usage),
        ("an unknown option", ["--trcae", scenario], [r"^tapsim: unknown option --trcae$"] + usage),
        ("no scenario file", [], [r"no scenario file given"] + usage),
        ("--disk twice", ["--disk", work, "--disk", work, scenario], [r"--disk given twice"] + usage),
        ("--faults with a subscriber", ["--faults", "--trace", scenario], [r"--faults"] + usage),
        ("--trace with --story", ["--trace", "--story", scenario],
         [r"^tapsim: --trace or --story, not both"] + usage),
        ("a hang limit that is no number", ["--hang-limit", "soon", scenario],
         [r"^tapsim: --hang-limit takes seconds"] + usage),
        ("a negative hang limit", ["--hang-limit=-1", scenario], [r"--hang-limit takes seconds"] + usage),
        ("a fault mode that is none of them", ["--faults-mode", "sometimes", scenario],
         [r"^tapsim: --faults-mode once, from or both, not sometimes$"] + usage),
        ("a fault mode that is none of them, last", ["--faults", scenario, "--faults-mode", "sometimes"],
         [r"^tapsim: --faults-mode once, from or both, not sometimes$"] + usage),
        ("a fault mode option last, without its mode", ["--faults", scenario, "--faults-mode"],
         [r"^tapsim: .*--faults-mode"] + usage),
    ]
    for name, args, err in cases:
        c.expect(name, args, 2, err)
    files = [
        ("a folder as the scenario", [work], "%s: cannot read the scenario file: a folder" % re.escape(work)),
        ("/dev/null as the scenario", ["/dev/null"], "/dev/null: cannot read the scenario file: a device"),
        ("a scenario that is not there", [work + "/none.scn"],
         "none.scn: cannot read the scenario file: No such file or directory"),
        ("--disk naming a file", ["--disk", a_file, long_scn],
         "^tapsim: --disk %s: not a folder$" % re.escape(a_file)),
        ("--disk=DIR naming a file", ["--disk=" + a_file, long_scn],
         "^tapsim: --disk %s: not a folder$" % re.escape(a_file)),
        ("--disk below a file", ["--disk", a_file + "/disk", long_scn],
         "^tapsim: --disk %s/disk: %s is not a folder$" % (re.escape(a_file), re.escape(a_file))),
        ("--timeline into a missing folder", ["--timeline", work + "/no/t.svg", long_scn],
         "^tapsim: --timeline %s/no/t.svg: cannot write it: No such file or directory$" % re.escape(work)),
        ("--timeline naming a folder", ["--timeline", work, long_scn], "--timeline .*: cannot write it: a folder"),
        # after -- every word is the scenario file, however it starts
        ("a scenario named like an option, after --", ["--", "--trace"],
         "^--trace: cannot read the scenario file: No such file or directory$"),
    ]
    for name, args, err in files:
        c.expect(name, args, 2, [err], timeout=60)
    c.expect("a folder as standard input", ["-"], 2,
             [r"^-: cannot read the scenario file: a folder, not a scenario file$"],
             prefix=("sh", "-c", 'exec "$@" < "$0"', work), timeout=60)
    c.expect("a closed standard input", ["-"], 2,
             [r"^-: cannot read the scenario file: Bad file descriptor$"],
             prefix=("sh", "-c", 'exec "$@" <&-', "sh"), timeout=60)
    # A regular file whose first read fails: the reason and status 2, never
    # a pass of the nothing read. Standard input is this check's own memory,
    # which stays while tapsim runs (the shell's would go with its exec).
    c.expect("a scenario file whose read fails", ["/proc/self/mem"], 2,
             [r"^/proc/self/mem: cannot read the scenario file: Input/output error$"], timeout=60)
    with open("/proc/self/mem", "rb") as mem:
        r = subprocess.run([c.tapsim, "-"], stdin=mem, capture_output=True, text=True,
                           env=c.env(), cwd=c.cwd, timeout=60)
    if (r.returncode != 2 or r.stdout
            or r.stderr != "-: cannot read the scenario file: Input/output error\n"):
        c.problem("standard input whose read fails", "status %d\n  stdout %s\n  stderr %s"
                  % (r.returncode, r.stdout[-300:], r.stderr[-600:]))
    c.check_left("standard input whose read fails")
    # a scenario of one byte comes in one read of one byte
    one_byte = os.path.join(work, "one-byte.scn")
    write(one_byte, "\n")
    c.expect("a scenario of one byte on standard input", ["-"], 0, out_last="0 passed, 0 failed",
             prefix=("sh", "-c", 'exec "$@" < "$0"', one_byte), timeout=60)
    if os.path.exists(work + "/no"):
        c.problem("--timeline into a missing folder", "made the folder")
    # A --disk named from a working folder that is gone has no full name.
    gone = os.path.join(work, "gone")
    os.mkdir(gone)
    c.expect("--disk named from a folder that is gone", ["--disk", "d", long_scn], 2,
             [r"^tapsim: --disk d: No such file or directory$"],
             prefix=("sh", "-c", 'cd "$0" && rmdir "$0" && exec "$@"', gone), timeout=60)
    # A picture that the device refuses at the end: the run is told as it went,
    # and it does not end as one that did all it was asked to.
    passing = os.path.join(work, "passing.scn")
    write(passing, "load Quorvel\nexpect loaded Quorvel\n")
    # through a link of its own: a tapsim that removed what it was given
    # (a mutant of the mutation run, as root) takes the link, not the device
    full = os.path.join(work, "full")
    os.symlink("/dev/full", full)
    r = c.run(["--timeline", full, passing])
    if (r.returncode != 2 or r.stdout.splitlines()[-1:] != ["1 passed, 0 failed"] or not re.search(
            r"^tapsim: --timeline %s: cannot write it: No space left on device$" % re.escape(full),
            r.stderr, re.M)):
        c.problem("--timeline on a full device", "status %d\n  stdout ...%s\n  stderr %s"
                  % (r.returncode, r.stdout[-300:], r.stderr[-600:]))
    c.check_left("--timeline on a full device")
    # A run whose expectation fails is pictured all the same, without a word
    # on standard error; with standard input closed the picture's file may
    # get descriptor 0, a descriptor as any other.
    failing = os.path.join(work, "failing.scn")
    write(failing, "load Quorvel\nexpect ended Quorvel\n")
    for name, scn, status, last, prefix in [
            ("--timeline of a run whose expectation fails", failing, 1, "0 passed, 1 failed", ()),
            ("--timeline with standard input closed", passing, 0, "1 passed, 0 failed",
             ("sh", "-c", 'exec "$@" <&-', "sh"))]:
        picture = os.path.join(work, "pictured.svg")
        r = c.expect(name, ["--timeline", picture, scn], status, out_last=last, prefix=prefix)
        if r and (r.stderr or not os.path.exists(picture) or "</svg>" not in open(picture).read()):
            c.problem(name, "no picture, or standard error said %r" % r.stderr)
        if os.path.exists(picture):
            os.remove(picture)
    options(c, scenario, work)

    # A folder that tapsim may not read: as root, tapsim runs as nobody.
    if os.geteuid() == 0:
        as_nobody(c)
    else:
        locked_disks(c, work, long_scn, ())


def locked_disks(c, work, long_scn, prefix, uid=None):
    locked = os.path.join(work, "locked")
    os.mkdir(locked)
    os.chmod(locked, 0)
    read_only = os.path.join(work, "read-only")
    os.mkdir(read_only)
    os.chmod(read_only, 0o555)
    write_only = os.path.join(work, "write-only")  # its owner's, the user that runs tapsim
    os.mkdir(write_only)
    if uid is not None:
        os.chown(write_only, uid, uid)
    os.chmod(write_only, 0o300)
    unreadable = os.path.join(work, "unreadable.scn")
    write(unreadable, "load Quorvel\n")
    os.chmod(unreadable, 0)
    c.expect("a scenario file it may not read", [unreadable], 2,
             ["^%s: cannot read the scenario file: Permission denied$" % re.escape(unreadable)],
             prefix=prefix, timeout=60)
    # the reason names the folder that is in the way where that is not the disk's own
    for name, disk, why in [
            ("--disk on a folder it cannot read", locked, ""),
            ("--disk in a folder it cannot enter", locked + "/disk", ""),
            ("--disk in a folder it cannot write", read_only + "/disk",
             "cannot create it in %s: " % re.escape(read_only)),
            ("--disk on a folder it can write but not read", write_only, "")]:
        c.expect(name, ["--disk", disk, long_scn], 2,
                 ["^tapsim: --disk %s: %sPermission denied$" % (re.escape(disk), why)],
                 prefix=prefix, timeout=60)
    os.chmod(locked, 0o755)
    os.chmod(read_only, 0o755)
    os.chmod(write_only, 0o755)


def as_nobody(c):
    """nobody may not reach into the clone (under /root, mode 700, say): tapsim
    runs from a copy of what it needs in a folder of the system's /tmp that
    everybody may enter, its scenario and temporary folder beside it, all
    removed at the end."""
    here = os.path.dirname(os.path.abspath(c.tapsim))
    shared = tempfile.mkdtemp(prefix="check-cli-nobody-", dir="/tmp")
    try:
        os.chmod(shared, 0o755)
        bin_dir, tmp, work = (os.path.join(shared, d) for d in ("bin", "tmp", "work"))
        os.mkdir(bin_dir)
        os.chmod(bin_dir, 0o755)
        # whatever the umask made of the build's files and of the scenario
        for n in os.listdir(here):
            if n.startswith("tapsim") or ".so" in n or n.endswith(".tap"):
                shutil.copy(os.path.join(here, n), bin_dir)
                os.chmod(os.path.join(bin_dir, n), 0o755)
        for d in (tmp, work):
            os.mkdir(d)
            os.chmod(d, 0o777)
        nobody = Checker(os.path.join(bin_dir, os.path.basename(c.tapsim)), tmp, work)
        long_scn = long_scenario(work)
        os.chmod(long_scn, 0o644)
        locked_disks(nobody, work, long_scn,
                     ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"), 65534)
        c.problems += nobody.problems
    finally:
        for root, dirs, _ in os.walk(shared):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        shutil.rmtree(shared, ignore_errors=True)


def options(c, scenario, work):
    """What --help and --version promise, and a kept disk's plug-in files."""
    r = c.expect("--help", ["--help"], 0)
    if r and not all(re.search(p, r.stdout, re.M) for p in
                     [r"^usage: tapsim", r"^Exit status\b.*:$", r"^  0 ", r"^  1 ", r"^  2 ", r"^  3 ",
                      r"^  4 ", r"--version", r"--hang-limit SECONDS .*\n.*\n.*\(default 60"]):
        c.problem("--help", "lacks the usage, the exit statuses or --version:\n" + r.stdout[-800:])
    if r and c.tapsim.endswith("tapsim-qemu") and not re.search(r"^tapsim-qemu \[--gdb PORT\]",
                                                                 r.stdout, re.M):
        c.problem("tapsim-qemu --help", "does not tell --gdb PORT:\n" + r.stdout[:400])
    # The scenario commands, once as the guide's Markdown, a bold title and a
    # table a group, and once in --help, a line each: the summary in the column
    # after the padded usage, or two spaces after a usage that fills it.
    md = c.expect("--commands", ["--commands"], 0)
    if r and md:
        parts = md.stdout.rstrip("\n").split("\n\n")
        titles = [t for t in parts[0::2] if re.fullmatch(r"\*\*[^*\n]+\*\*", t)]
        tables = [t for t in parts[1::2] if t.startswith("| Command | Effect |\n|---|---|\n")]
        if not titles or len(titles) != len(set(titles)) or len(titles) != len(parts[0::2]) \
                or len(tables) != len(titles) or len(parts) != 2 * len(titles):
            c.problem("--commands", "is not a bold title and a table for each group, once:\n"
                      + md.stdout[:600])
        rows = [re.fullmatch(r"\| `(.*)` \| (.*) \|", row)
                for t in tables for row in t.split("\n")[2:]]
        if not rows or not all(rows):
            c.problem("--commands", "has rows that are no command:\n" + md.stdout[:600])
        else:
            want = []
            for m in rows:
                usage = m.group(1).replace("\\|", "|")
                want.append("  %-28s%s%s" % (usage, "  " if len(usage) >= 28 else "", m.group(2)))
            block = r.stdout.split("\nScenario commands (")[-1].split("\n\n")[0].split("\n")[1:]
            if block != want:
                c.problem("--help", "does not list the scenario commands a line each, as "
                          "--commands has them:\n" + "\n".join(
                              "%r != %r" % (a, b) for a, b in zip(block, want) if a != b)[:800])
    # The picture of a run holds its resets, each where and when it was.
    picture = os.path.join(work, "demo.svg")
    if c.expect("--timeline", ["--timeline", picture, scenario], 0):
        marks = re.findall(r'<circle class="reset forced"[^>]*><title>Cam_ForcedReset\(\d\) at tick \d+',
                           open(picture).read()) if os.path.exists(picture) else []
        if not marks:
            c.problem("--timeline", "the picture of %s shows no reset" % scenario)
    r = c.expect("--version", ["--version"], 0)
    if r and not re.fullmatch(r"tapsim \d+\.\d+ \(Quorvel \d+\.\d+\), (host|target) build\n", r.stdout):
        c.problem("--version", "says %r" % r.stdout)

    # A kept disk whose plug-in file is not the one named. An older copy (an
    # earlier build's) is replaced by the build, and that is said; a newer one
    # was put there on purpose: it is loaded, with a warning. Nothing is said
    # while the copy is the build.
    disk = os.path.join(work, "kept")
    kept = os.path.join(disk, "ProgramFiles", "Quorvel.tap")
    built = os.path.join(os.path.dirname(os.path.abspath(c.tapsim)), "Quorvel.tap")

    def older(): os.utime(kept, (os.stat(built).st_mtime - 3600,) * 2)

    def changed(): open(kept, "ab").write(b"\0" * 16)

    def one_byte():
        # the build's own file with one letter of its compiler's note
        # (a section that is not loaded) in the other case: as long as the
        # build, and not the same
        data = bytearray(open(built, "rb").read())
        data[data.index(b"GCC: ")] ^= 0x20
        open(kept, "wb").write(data)

    def as_old():
        ns = os.stat(built).st_mtime_ns
        os.utime(kept, ns=(ns, ns))

    for name, change, said, same in [
            ("a fresh --disk", [], None, True), ("the same --disk again", [], None, True),
            ("a --disk with an older build", [changed, older], "replaced", True),
            ("a --disk with a newer plug-in file", [changed], "warning", False),
            ("a --disk with a newer file one byte apart", [one_byte], "warning", False),
            # not older than the build: kept as put there
            ("a --disk with a file one byte apart, as old as the build", [one_byte, as_old],
             "warning", False)]:
        for f in change:
            f()
        r = c.expect(name, ["--disk", disk, scenario], 0)
        if not r:
            continue
        replaced = re.search(r"^tapsim: the disk's /ProgramFiles/Quorvel.tap \(.*\) was an older "
                             r"copy of \S+Quorvel.tap: replaced$", r.stderr, re.M)
        warned = re.search(r"^tapsim: warning: the disk's /ProgramFiles/Quorvel.tap .* differs "
                           r"from \S+Quorvel.tap and is newer; the disk's copy is loaded",
                           r.stderr, re.M)
        if (said, bool(replaced), bool(warned)) not in [(None, False, False), ("replaced", True, False),
                                                       ("warning", False, True)]:
            c.problem(name, "expected %s, said:\n%s" % (said or "nothing", r.stderr))
        if (open(kept, "rb").read() == open(built, "rb").read()) != same:
            c.problem(name, "the disk's copy %s the build" % ("is not" if same else "became"))
    # A newer copy that is no plug-in file is what the receiver would run: the
    # load is refused, naming the disk's copy, and the copy stays.
    open(kept, "wb").write(b"not a plug-in file\n")
    c.expect("a --disk with a newer file that is no plug-in", ["--disk", disk, scenario], 2,
             [r"cannot load \S*/ProgramFiles/Quorvel\.tap: "])
    if not os.path.exists(kept):
        c.problem("a --disk with a newer file that is no plug-in", "the disk's copy was removed")
    # With --disk DIR the commands before the first case run on DIR itself,
    # each case on DIR/NAME: a scenario of cases alone leaves nothing else in
    # DIR, and one without any command still lays DIR out as a disk.
    for name, text, holds in [("a --disk of a scenario of cases", "case one\n", ["one"]),
                              ("a --disk of an empty scenario", "# nothing to run\n",
                               ["ProgramFiles"])]:
        disk, scn = os.path.join(work, "laid-out"), os.path.join(work, "laid-out.scn")
        write(scn, text)
        if c.expect(name, ["--disk", disk, scn], 0, out_last="0 passed, 0 failed") and sorted(
                os.listdir(disk)) != holds:
            c.problem(name, "the folder holds %s, not %s" % (sorted(os.listdir(disk)), holds))
        shutil.rmtree(disk, ignore_errors=True)


def commands(c, scenario, work):
    """Every command of the language, written with its arguments missing (or
    one too many where it takes none), is refused with its usage line; so are
    numbers that the command cannot take."""
    r = c.run(["--commands"])
    rows = re.findall(r"^\| `(.*)` \| .* \|$", r.stdout, re.M)
    if len(rows) < 30:
        c.problem("--commands", "lists %d commands:\n%s" % (len(rows), r.stdout))
    usages = {}  # name -> its usage lines
    for row in rows:
        for usage in row.replace("\\|", "|").split(" | "):
            words = usage.split()
            name = " ".join(words[:2] if words[0] == "expect" else words[:1])
            usages.setdefault(name, []).append(usage)
    scn = os.path.join(work, "one.scn")

    def refused(line, message):
        write(scn, line + "\n")
        c.expect(repr(line), [scn], 2, ["^%s:1: %s$" % (re.escape(scn), message)])

    for name, lines in usages.items():
        takes_none = any(u == name for u in lines)
        usage = re.escape("; usage: ") + ".*".join(re.escape(u) for u in lines)
        refused(name + (" extra" if takes_none else ""), re.escape(name) + ": .*" + usage)
    # a command of a fixed number of arguments, given one fewer or one more
    # (one that takes none is given one more above)
    for name, lines in usages.items():
        arities = [len(u.split()) - len(name.split()) for u in lines]
        if 0 in arities or any(w == "..." or w.startswith("[") for u in lines for w in u.split()):
            continue
        usage = re.escape("; usage: ") + ".*".join(re.escape(u) for u in lines)
        for n in sorted({a + d for a in arities for d in (-1, 1)} - set(arities)):
            if n > 0:
                # refused for the count, before any value is read (case and
                # use say it in words of their own)
                # (two usages of their own counts: "1 or 3 arguments")
                said = ".*" if name in ("case", "use") else \
                    r"(\d+ or )?\d+ arguments? expected, got %d" % n
                refused(" ".join([name] + ["1"] * n), re.escape(name) + ": " + said + usage)
    for line, message in [
            ("run -5", r"run: -5 is negative, expected 0 or more; usage: run N"),
            ("wait -0x10", r"wait: -0x10 is negative, expected 0 or more; usage: wait N"),
            ("run 4294967296", r"run: 4294967296 does not fit in 32 bits; usage: run N"),
            ("run 12x", r"run: 12x is not a number; usage: run N"),
            # digits too many for 32 bits, or no number at all, in every form
            ("run 0x100000000", r"run: 0x100000000 does not fit in 32 bits; usage: run N"),
            ("run 0X100000000", r"run: 0X100000000 does not fit in 32 bits; usage: run N"),
            ("run -0x100000000", r"run: -0x100000000 does not fit in 32 bits; usage: run N"),
            ("run -99999999999", r"run: -99999999999 does not fit in 32 bits; usage: run N"),
            ("tick -4294967295", r"tick: -4294967295 does not fit in 32 bits; usage: tick N"),
            ("tick -0x80000001", r"tick: -0x80000001 does not fit in 32 bits; usage: tick N"),
            ("run 99999999999a", r"run: 99999999999a is not a number; usage: run N"),
            ("run 0xg1", r"run: 0xg1 is not a number; usage: run N"),
            ("selectedcam -129", r"selectedcam: -129 does not fit in 8 bits; usage: selectedcam N"),
            ("channel 1 2 -32769", r"channel: -32769 does not fit in 16 bits; usage: .*"),
            ("tapcom 1", r"tapcom: 2 to 6 arguments expected, got 1; usage: .*"),
            ("tapcom 1 2 3 4 from=1 version=1 from=2",
             r"tapcom: 2 to 6 arguments expected, got 7; usage: .*"),
            ("tapcom 1 2 3 4 5", r"tapcom: a third parameter: 5; usage: .*"),
            ("run 1 2", r"run: 1 argument expected, got 2; usage: run N"),
            ("memfail -1", r"memfail: -1 is negative.*"),
            ("pts 0 -1", r"pts: -1 is negative.*"),
            ("selectedcam 300", r"selectedcam: 300 does not fit in 8 bits; usage: selectedcam N"),
            ("channel 1 2 0x10000", r"channel: 0x10000 does not fit in 16 bits; usage: "
                                    r"channel TYPE NUM FLAGS or channel TYPE NUM noinfo"),
            ("event 0x10000 0 0", r"event: 0x10000 does not fit in 16 bits; usage: event CODE P1 P2"),
            ("tick \"5\"", r"tick: a number, not a string: \"5\"; usage: tick N"),
            ("case \"one\"", r"case: one word, not quoted; usage: case NAME"),
            ("channel 1 2 \"noinfo\"", r"channel: a number, not a string: \"noinfo\"; usage: .*"),
            ("pts 1001", r"pts: terminal number too large: 1001; usage: pts N \.\.\. \| pts none"),
            ("pts none 1", r"pts: none is not a number; usage: .*"),
            ("expect reset Cam_Init 0 from X", r"expect reset: by NAME, not from X; usage: "
                                              r"expect reset ROUTINE SLOT \[by NAME\]"),
            ("expect reset Cam_Init", r"expect reset: 2 arguments expected, got 1; usage: .*"),
            ("expect reset Cam_Init 0 by", r"expect reset: 2 arguments expected, got 3; usage: .*"),
            ("faults-may-keep Quorvel fwdat", r"faults-may-keep: NAME fwdat, then the paths, or "
                                              r"NAME block, then the sizes; usage: .*"),
            ("faults-may-keep Nobody block 1", r"no load of Nobody"),
            ("expect log Start", r"expect log: a string in double quotes, not Start; usage: .*"),
            ("expect", r"expect: what\? expect reset, no-reset, .*"),
            ("clock 2024-02-30 12:00:00", r"clock: not a date and time: 2024-02-30 12:00:00; "
                                          r"usage: clock YYYY-MM-DD HH:MM:SS"),
            ("clock 2023-02-29 00:00:00", r"clock: not a date and time: 2023-02-29 00:00:00; .*"),
            ("clock 2024-04-31 00:00:00", r"clock: not a date and time: 2024-04-31 00:00:00; .*"),
            # past the firmware's last day, where a plug-in would read 1858 onwards
            ("clock 2038-04-23 00:00:00", r"clock: 2038-04-23 00:00:00 is past 2038-04-22 "
                                          r"23:59:59, the last time the firmware's date of 16 "
                                          r"bits holds; usage: clock YYYY-MM-DD HH:MM:SS"),
            ("clock 2100-01-01 00:00:00", r"clock: 2100-01-01 00:00:00 is past 2038-04-22 .*"),
    ]:
        refused(line, message)
    # what the language allows stays allowed: a leap day, a byte-order mark
    write(scn, "\ufeffselectedcam -1\nselectedcam 255\nselectedcam -128\nchannel 1 2 -1\n"
          "channel 1 2 -32768\ntick -2\nrun 0\npts 1000\n"
          "wait 0x10\nclock 2024-02-29 23:59:59\nclock 2000-02-29 00:00:00\n"
          "clock 2038-04-22 23:59:59\n")
    c.expect("numbers and dates in range, after a byte-order mark", [scn], 0,
             out_last="0 passed, 0 failed")
    # a request without its parameters, sender or version gets the defaults;
    # the reset it makes is told by its routine, a forced one or a new start
    for routine, told in [("", "Cam_ForcedReset(0) called by Quorvel: CAM slot 0 reset"),
                          ("ResetType=init", "Cam_Init(0) called by Quorvel: CAM slot 0 re-initialised")]:
        write(scn, 'disk /ProgramFiles/Settings/Quorvel/Quorvel.ini "%s\\r\\n"\n'
                   "load Quorvel\ntapcom 0x8E0AFFFF 0\n" % routine)
        r = c.expect("tapcom with its defaults " + routine, ["--trace", scn], 0,
                     out_last="0 passed, 0 failed")
        if r and not all(t in r.stdout for t in [
                "tapcom request to 0x8E0AFFFF: service 0x00000000, params 0x00000000 0x00000000, "
                "caller 0x0000ABCD, version 14", told]):
            c.problem("tapcom with its defaults " + routine,
                      "the trace tells another request or reset:\n" + r.stdout)
    # a plug-in's name is as long as its file's may be: the trace holds it whole
    long_name = "Q" * 251
    shutil.copy(os.path.join(os.path.dirname(os.path.abspath(c.tapsim)), "Quorvel.tap"),
                os.path.join(work, long_name + ".tap"))
    write(scn, "load %s/%s.tap\nidle\n" % (work, long_name))
    r = c.expect("a plug-in of the longest name", ["--trace", scn], 0, out_last="0 passed, 0 failed")
    if r and not all(re.search(p, r.stdout, re.M) for p in [
            r"^0        \d\d:\d\d:\d\d  %s TAP_Main returned 1$" % long_name,
            r"^0        \d\d:\d\d:\d\d  idle 0x0000\(0x00000000, 0x00000000\) -> %s returned "
            r"0x[0-9A-F]{8}$" % long_name]):
        c.problem("a plug-in of the longest name", "the trace cuts its line:\n" + r.stdout[-800:])
    # the same plug-in twice at once: a mistake of the scenario, explained
    write(scn, "load Quorvel\nrun 1\nload Quorvel.tap\n")
    c.expect("a plug-in loaded twice", [scn], 2,
             [r"^%s:3: load: Quorvel is resident already \(row 0\); unload it first" % re.escape(scn)])
    write(scn, "load Quorvel\nunload Quorvel\nload Quorvel\nexpect loaded Quorvel\n")
    c.expect("a plug-in loaded again after its end", [scn], 0, out_last="1 passed, 0 failed")
    # the scenario file - is standard input
    r = subprocess.run([c.tapsim, "-"], input="load Quorvel\nexpect loaded Quorvel\nexpect ended X\n",
                       capture_output=True, text=True, env=c.env(), cwd=c.cwd, timeout=120)
    if r.returncode != 2 or not re.search(r"^-:3: no load of X$", r.stderr, re.M):
        c.problem("the scenario on standard input", "status %d, stderr %s" % (r.returncode, r.stderr))
    r = subprocess.run([c.tapsim, "-"], input="load Quorvel\nexpect loaded Quorvel\n",
                       capture_output=True, text=True, env=c.env(), cwd=c.cwd, timeout=120)
    if r.returncode != 0 or r.stdout.splitlines()[-1:] != ["1 passed, 0 failed"]:
        c.problem("the scenario on standard input", "status %d, stdout %s" % (r.returncode, r.stdout))
    c.check_left("the scenario on standard input")


def default_signals():
    """tapsim leaves a signal that its caller ignores ignored (a background
    job's SIGINT, nohup's SIGHUP); the checks send them to a tapsim that
    minds them, whoever runs the checks."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
        signal.signal(sig, signal.SIG_DFL)


def wait_for_folders(c, p, timeout=60):
    end = time.time() + timeout
    while time.time() < end and p.poll() is None:
        if any(n.startswith("tapsim-disk-") for n in c.left()):
            return True
        time.sleep(0.05)
    return False


def cleanup(c, scenario, work):
    long_scn = long_scenario(work)
    broken = os.path.join(work, "broken.scn")
    write(broken, "load Quorvel\nrun 10\nload NoSuchPlugin\n")
    c.expect("a normal end", [scenario], 0)
    c.expect("an error in the run", [broken], 2, [r"broken.scn:3: "])
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        name = signal.Signals(sig).name
        p = subprocess.Popen([c.tapsim, "--trace", long_scn], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, env=c.env(), cwd=c.cwd,
                             preexec_fn=default_signals)
        if not wait_for_folders(c, p):
            p.kill()
            c.problem(name, "no temporary disk to be seen")
            continue
        p.send_signal(sig)
        try:
            p.wait(60)
        except subprocess.TimeoutExpired:
            p.kill()
            c.problem(name, "still running 60 s after the signal")
        if p.returncode != -sig:
            c.problem(name, "status %s, expected the signal's %d" % (p.returncode, -sig))
        c.check_left(name)
    # What no handler of tapsim's answers: SIGKILL, tapsim's own crash (a
    # SIGSEGV or SIGABRT from outside is no plug-in's) and, in the sanitizer
    # build, the sanitizer's report of it. The process that outlives the run
    # removes the folders before it lets standard error go, and leaves the
    # run's status as it was.
    for sig in (signal.SIGKILL, signal.SIGSEGV, signal.SIGABRT):
        name = signal.Signals(sig).name
        p = subprocess.Popen([c.tapsim, long_scn], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, env=c.env(), cwd=c.cwd)
        if not wait_for_folders(c, p):
            p.kill()
            c.problem(name, "no temporary disk to be seen")
            continue
        p.send_signal(sig)
        err = p.communicate(timeout=60)[1].decode(errors="replace")
        if p.returncode != -sig and not (sig != signal.SIGKILL and "Sanitizer" in err):
            c.problem(name, "status %s, expected the signal's %d: %s" % (p.returncode, -sig, err))
        c.check_left(name)
    # Run under nohup, a SIGHUP is left to be ignored: tapsim goes on.
    p = subprocess.Popen([c.tapsim, long_scn], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         env=c.env(), cwd=c.cwd, preexec_fn=lambda: (
                             default_signals(), signal.signal(signal.SIGHUP, signal.SIG_IGN)))
    if wait_for_folders(c, p):
        p.send_signal(signal.SIGHUP)
        time.sleep(1)
        if p.poll() is not None:
            c.problem("an ignored SIGHUP", "tapsim ended with status %s" % p.returncode)
    p.terminate()
    p.wait(60)
    c.check_left("an ignored SIGHUP")
    # tapsim --trace long.scn | head -1
    p = subprocess.Popen([c.tapsim, "--trace", long_scn], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=c.env(), cwd=c.cwd,
                         preexec_fn=default_signals)
    first = p.stdout.readline()
    p.stdout.close()
    try:
        p.wait(60)
    except subprocess.TimeoutExpired:
        p.kill()
        c.problem("SIGPIPE", "still running 60 s after its reader went away")
    if not first.startswith(b"0 "):
        c.problem("SIGPIPE", "the first trace line is %r" % first)
    if p.returncode != -signal.SIGPIPE:
        c.problem("SIGPIPE", "status %s, expected %d" % (p.returncode, -signal.SIGPIPE))
    c.check_left("SIGPIPE")


def search(c, scenario, work):
    """`load NAME` looks in the scenario file's folder, then in the current
    folder, then among the built plug-ins beside tapsim, which are the
    delivered ones alone; a name found nowhere lists every folder."""
    bin_dir = os.path.dirname(os.path.abspath(c.tapsim))
    fixtures = os.path.join(os.path.dirname(bin_dir), "fixtures")
    beside = sorted(n for n in os.listdir(bin_dir) if n.endswith(".tap"))
    if beside != ["Quorvel.tap", "TestQuorvel_TAPCOM.tap"]:
        c.problem("the built plug-ins beside tapsim", "%s holds %s" % (bin_dir, beside))
    folder = os.path.join(work, "scenarios")
    os.mkdir(folder)
    scn = os.path.join(folder, "own.scn")

    def loads(name, text, want, prefix=(), scenario_file=None):
        """The TAP ID of what `load` loaded, as the trace tells it."""
        write(scn, text)
        r = c.expect(name, ["--trace", scenario_file or scn], 0, prefix=prefix)
        if r and not re.search(r"^\d+ +\S+ +load \S+ \(TAP ID %s\) into row 0$" % want,
                               r.stdout, re.M):
            c.problem(name, "did not load the plug-in of TAP ID %s:\n%s" % (want, r.stdout))

    probe, client = (os.path.join(fixtures, "TapProbe.tap"),
                     os.path.join(bin_dir, "TestQuorvel_TAPCOM.tap"))
    shutil.copyfile(probe, os.path.join(folder, "Quorvel.tap"))
    shutil.copyfile(client, os.path.join(c.cwd, "Quorvel.tap"))
    check = "load Quorvel\nexpect loaded Quorvel\n"
    loads("the scenario's folder first", check, "0x8E0A0001")
    os.remove(os.path.join(folder, "Quorvel.tap"))
    loads("the current folder next", check, "0x8E0A4711")
    loads("a name with .tap, in the current folder", "load Quorvel.tap\nexpect loaded Quorvel\n",
          "0x8E0A4711")
    os.remove(os.path.join(c.cwd, "Quorvel.tap"))
    loads("the built plug-in last", check, "0x8E0AFFFF")
    # run through a link in another folder (on the PATH, say), it is still
    # the folder of tapsim itself that holds the built plug-ins
    links = os.path.join(work, "links")
    os.mkdir(links)
    link = os.path.join(links, os.path.basename(c.tapsim))
    os.symlink(os.path.abspath(c.tapsim), link)
    loads("the built plug-in, tapsim run through a link", check, "0x8E0AFFFF",
          prefix=("sh", "-c", 'shift; exec "$0" "$@"', link))
    # A developer's own plug-in of a fixture's name is the one loaded; without
    # it the name is no plug-in at all, the fixture not being on the path.
    shutil.copyfile(probe, os.path.join(c.cwd, "Floor.tap"))
    loads("a developer's Floor.tap over the fixture", "load Floor\nexpect loaded Floor\n",
          "0x8E0A0001")
    os.remove(os.path.join(c.cwd, "Floor.tap"))
    write(scn, "load Floor\n")
    c.expect("a fixture's name, not found", [scn], 2, [
        r"^%s:1: plug-in file not found: Floor, as Floor.tap or Floor in %s \(the scenario's "
        r"folder\), %s \(the current folder\), %s \(beside tapsim\)$"
        % tuple(map(re.escape, (scn, folder, c.cwd, bin_dir)))])
    # one folder that is both is named once; standard input has no folder of its own
    shutil.copyfile(scn, os.path.join(c.cwd, "here.scn"))
    c.expect("a scenario in the current folder", ["here.scn"], 2, [
        r"^here.scn:1: plug-in file not found: Floor, as Floor.tap or Floor in %s \(the "
        r"scenario's folder and the current folder\), %s \(beside tapsim\)$"
        % tuple(map(re.escape, (c.cwd, bin_dir)))])
    c.expect("standard input", ["-"], 2, [
        r"^-:1: plug-in file not found: Floor, as Floor.tap or Floor in %s \(the current "
        r"folder\), %s \(beside tapsim\)$" % tuple(map(re.escape, (c.cwd, bin_dir)))],
        prefix=("sh", "-c", 'exec "$@" < "$0"', scn))
    # a relative path: beside the scenario first, then from the current folder
    for where in (folder, c.cwd):
        os.makedirs(os.path.join(where, "sub"), exist_ok=True)
    shutil.copyfile(probe, os.path.join(folder, "sub", "P.tap"))
    shutil.copyfile(client, os.path.join(c.cwd, "sub", "P.tap"))
    path_check = "load sub/P.tap\nexpect loaded P\n"
    loads("a relative path beside the scenario", path_check, "0x8E0A0001")
    os.remove(os.path.join(folder, "sub", "P.tap"))
    loads("a relative path from the current folder", path_check, "0x8E0A4711")
    loads("a relative path without .tap", "load sub/P\nexpect loaded P\n", "0x8E0A4711")
    os.remove(os.path.join(c.cwd, "sub", "P.tap"))
    write(scn, "load sub/P.tap\n")
    c.expect("a relative path found nowhere", [scn], 2, [r"^%s:1: .*sub/P\.tap" % re.escape(scn)])
    # a used file's load looks in the folder of the scenario file that uses it
    shared = os.path.join(work, "shared")
    os.mkdir(shared)
    write(os.path.join(shared, "setup.scn"), "load Quorvel\n")
    shutil.copyfile(probe, os.path.join(folder, "Quorvel.tap"))
    shutil.copyfile(client, os.path.join(shared, "Quorvel.tap"))
    loads("a used file's load", "use ../shared/setup.scn\nexpect loaded Quorvel\n", "0x8E0A0001")


def several(c, scenario, work):
    """Several scenario files in one call: each as if alone, each with its own
    summary line, a last line of their totals, the highest status; --junit
    writes what they did as JUnit XML, read back here by an XML parser."""
    bin_dir = os.path.dirname(os.path.abspath(c.tapsim))
    fixtures = os.path.join(os.path.dirname(bin_dir), "fixtures")
    # a hang, not a crash: the sanitizer build reports a crash fixture's fault first
    shutil.copyfile(os.path.join(fixtures, "LoopInEvent.tap"), os.path.join(work, "LoopInEvent.tap"))
    files = {
        # each has a disk of its own: what the first writes, the second does not see
        "writes.scn": 'load Quorvel\ndisk /mine "1"\nexpect file /mine "1"\n',
        "fresh.scn": "case first\nexpect no-file /mine\nload Quorvel\nexpect ended Quorvel\n"
                     'case second\nexpect file /x "a<&>\\"\x27"\n',
        "broken.scn": "laod Quorvel\n",
        "hang.scn": "load LoopInEvent\nexpect loaded LoopInEvent\ncontrol 1\n",
        # a case's name of bytes that are no UTF-8, as written
        "bytes.scn": "case caf\xe9\nexpect no-file /ProgramFiles\n",
    }
    paths = {}
    for name, text in files.items():
        paths[name] = os.path.join(work, name)
        with open(paths[name], "w", encoding="latin-1") as f:
            f.write(text)
    alone = {}
    limit = ["--hang-limit", "1"]
    for name in files:
        alone[name] = c.run(limit + [paths[name]])
    order = ["writes.scn", "fresh.scn", "broken.scn", "hang.scn", "bytes.scn"]
    report = os.path.join(work, "report.xml")
    r = c.expect("several files", limit + ["--junit", report] + [paths[n] for n in order], 4)
    if r is None:
        return
    # each file's lines as it prints them alone, then the totals
    want = "".join(alone[n].stdout for n in order)
    totals = [re.fullmatch(r"(\d+) passed, (\d+) failed", l)
              for n in order for l in alone[n].stdout.splitlines()[-1:]]
    passed = sum(int(m.group(1)) for m in totals if m)
    failed = sum(int(m.group(2)) for m in totals if m)
    want += "%d passed, %d failed\n" % (passed, failed)
    if r.stdout != want:
        c.problem("several files", "output\n%s\nexpected\n%s" % (r.stdout, want))
    if [alone[n].returncode for n in order] != [0, 1, 2, 4, 1]:
        c.problem("several files", "statuses alone %s" % [alone[n].returncode for n in order])
    if alone["broken.scn"].stdout or "laod" not in r.stderr:
        c.problem("several files", "the broken file's status 2: %r %r" % (
            alone["broken.scn"].stdout, r.stderr))
    if "plug-in LoopInEvent did not return within 1 s" not in r.stderr:
        c.problem("several files", "no hang line: %s" % r.stderr)

    from xml.etree import ElementTree
    try:
        root = ElementTree.parse(report).getroot()
    except (OSError, ElementTree.ParseError) as e:
        c.problem("--junit", "no XML to read: %s" % e)
        return
    suites = root.findall("testsuite")
    if root.tag != "testsuites" or [s.get("name") for s in suites] != [paths[n] for n in order]:
        c.problem("--junit", "suites %s" % [s.get("name") for s in suites])
        return
    # where a loop was stopped is any of its instructions, with the loop's
    # source line before it where the plug-in carries one
    def loop_at(text):
        return re.sub(r"(stopped at (\S+:\d+ \(\w+\), )?)0x[0-9a-f]+ ", r"\g<1>0x... ",
                      text) if text else text

    got = {n: [(t.get("name"), [(e.tag, loop_at(e.text)) for e in t])
               for t in s.findall("testcase")] for n, s in zip(order, suites)}
    fresh_failed = [l for l in alone["fresh.scn"].stdout.splitlines() if l.startswith("FAILED ")]
    hang_line = [l for l in alone["hang.scn"].stderr.splitlines() if "did not return" in l]
    bytes_failed = [l for l in alone["bytes.scn"].stdout.splitlines() if l.startswith("FAILED ")]
    expected = {
        "writes.scn": [(paths["writes.scn"], [])],
        "fresh.scn": [("first", [("failure", fresh_failed[0])]),
                      ("second", [("failure", fresh_failed[1])])],
        "broken.scn": [(paths["broken.scn"], [("error", "%s:1: unknown command: laod; did you "
                                               "mean load?" % paths["broken.scn"])])],
        "hang.scn": [(paths["hang.scn"], [("error", loop_at(hang_line[0]) if hang_line else None)])],
        "bytes.scn": [("caf\\xE9", [("failure", bytes_failed[0].replace("\udce9", "\\xE9"))])],
    }
    for n in order:
        if got[n] != expected[n]:
            c.problem("--junit " + n, "testcases\n  %s\nexpected\n  %s" % (got[n], expected[n]))
    for n, s in zip(order, suites):
        counts = [int(s.get(k)) for k in ("tests", "failures", "errors")]
        cases = s.findall("testcase")
        want_counts = [len(cases), sum(any(e.tag == "failure" for e in t) for t in cases),
                       sum(any(e.tag == "error" for e in t) for t in cases)]
        if counts != want_counts:
            c.problem("--junit " + n, "counts %s, expected %s" % (counts, want_counts))
    # the quote, apostrophe and markup of the second case's failure came back whole
    if "a<&>\\\"'" not in fresh_failed[1]:
        c.problem("--junit", "the failure text lacks its markup characters: %s" % fresh_failed[1])

    # with standard output and error closed, the files' runs and the report
    # keep apart from the descriptors those leave free
    r = c.run(["--junit", report, paths["writes.scn"], paths["broken.scn"]],
              prefix=("sh", "-c", 'exec "$@" >&- 2>&-', "sh"))
    said = [(s.get("name"), [e.text for e in s.iter("error")])
            for s in ElementTree.parse(report).getroot().findall("testsuite")]
    if r.returncode != 2 or said != [(paths["writes.scn"], []), (paths["broken.scn"], [
            "%s:1: unknown command: laod; did you mean load?" % paths["broken.scn"]])]:
        c.problem("several files, output closed", "status %d, suites %s" % (r.returncode, said))
    c.check_left("several files, output closed")

    # a signal that ends tapsim (a test runner's SIGTERM at its time limit)
    # ends the run of the file under way too, and its disk goes: the loop of
    # the first file has no limit of its own
    p = subprocess.Popen([c.tapsim, "--hang-limit", "0", paths["hang.scn"], paths["writes.scn"]],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=c.env(),
                         cwd=c.cwd, preexec_fn=default_signals)
    if not wait_for_folders(c, p):
        p.kill()
        c.problem("several files, SIGTERM", "no temporary disk to be seen")
    else:
        time.sleep(0.5)  # into the plug-in's loop
        p.send_signal(signal.SIGTERM)
        try:
            # standard error closes once every process of the run has ended
            p.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            c.problem("several files, SIGTERM", "the file's run still going 60 s after it")
        if p.returncode != -signal.SIGTERM:
            c.problem("several files, SIGTERM", "status %s" % p.returncode)
    c.check_left("several files, SIGTERM")

    # a file whose run stops part-way with status 2 prints no summary line,
    # alone or among others, and the totals are those of the lines printed
    late = os.path.join(work, "late.scn")
    write(late, "load Quorvel\nexpect ended Quorvel\nload Nowhere\n")
    r = c.run([late, paths["writes.scn"]])
    said = "\n  status %d\n  stdout %s  stderr %s" % (r.returncode, r.stdout, r.stderr)
    if r.returncode != 2 or "late.scn:3: plug-in file not found: Nowhere" not in r.stderr:
        c.problem("a file that stops part-way", "not its status 2" + said)
    elif r.stdout != ("FAILED %s:2: Quorvel ended, got loaded\n" % late +
                      alone["writes.scn"].stdout + alone["writes.scn"].stdout.splitlines()[-1] +
                      "\n"):
        c.problem("a file that stops part-way", "not its FAILED line, then the other file's "
                  "summary line twice, the second the totals" + said)
    c.check_left("a file that stops part-way")

    # one file with --junit prints as without it; a case the run never reached is skipped
    stops = os.path.join(work, "stops.scn")
    write(stops, "case one\nload Quorvel\ncase two\nload Nowhere\ncase three\nload Quorvel\n")
    plain = c.run([stops])
    r = c.expect("--junit of one file", ["--junit", report, stops], 2)
    if r and (r.stdout, r.stderr) != (plain.stdout, plain.stderr):
        c.problem("--junit of one file", "prints otherwise than without it")
    cases = ElementTree.parse(report).getroot().find("testsuite").findall("testcase")
    if [(t.get("name"), [e.tag for e in t]) for t in cases] != [
            ("one", []), ("two", ["error"]), ("three", ["skipped"])]:
        c.problem("--junit of one file", "testcases %s" % [(t.get("name"), [e.tag for e in t])
                                                           for t in cases])

    # With --disk, each file keeps its disk in DIR/NAME; two of one name cannot.
    disk = os.path.join(work, "disk")
    c.expect("several files with --disk", ["--disk", disk, paths["writes.scn"],
                                           paths["fresh.scn"]], 1)
    if not os.path.isfile(os.path.join(disk, "writes", "mine")) or \
            not os.path.isdir(os.path.join(disk, "fresh", "first", "ProgramFiles")):
        c.problem("several files with --disk", "folders %s" % sorted(
            os.path.relpath(os.path.join(d, f), disk) for d, ds, fs in os.walk(disk) for f in fs))
    other = os.path.join(work, "other")
    os.mkdir(other)
    write(os.path.join(other, "writes.scn"), "tick 1\n")
    for name, args, said in [
            ("--disk with two files of one name",
             ["--disk", disk, paths["writes.scn"], os.path.join(other, "writes.scn")],
             r"^tapsim: --disk with two scenario files of one name, writes: each keeps its disk "
             r"in DIR/writes$"),
            ("--faults with two files", ["--faults", paths["writes.scn"], paths["fresh.scn"]],
             r"^tapsim: --faults takes one scenario file$"),
            ("--timeline with two files", ["--timeline", os.path.join(work, "t.svg"),
                                           paths["writes.scn"], paths["fresh.scn"]],
             r"^tapsim: --timeline draws one scenario file$"),
            ("standard input twice", ["-", "-"], r"^tapsim: standard input \(-\) given twice$"),
            ("--junit without a file", ["--junit"], r"^tapsim: --junit needs a file to write: "
                                                    r"--junit FILE\.xml$"),
            ("--junit into a missing folder", ["--junit", os.path.join(work, "no", "r.xml"),
                                               paths["writes.scn"]],
             r"^tapsim: --junit .*/no/r\.xml: cannot write it: No such file or directory$")]:
        c.expect(name, args, 2, [said])


def main():
    what, tapsim, scenario = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
    base = tempfile.mkdtemp(prefix="check-cli-")
    try:
        tmp, work, cwd = (os.path.join(base, d) for d in ("tmp", "work", "cwd"))
        for d in (tmp, work, cwd):
            os.mkdir(d)
        c = Checker(tapsim, tmp, cwd)
        {"mistakes": mistakes, "commands": commands, "cleanup": cleanup,
         "search": search, "several": several}[what](c, scenario, work)
    finally:
        for root, dirs, _ in os.walk(base):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        shutil.rmtree(base, ignore_errors=True)
    if c.problems:
        sys.exit("\n".join(c.problems))
    print("%s: all answered" % what)


if __name__ == "__main__":
    main()
