#!/usr/bin/env python3
"""run_gdb.py host|target GDB SOURCE EXAMPLES BIN: runs the guide's debugging
session of that processor in gdb's batch mode, from the top folder of the tree
as the guide does, and checks that gdb shows what the guide says it shows.

EXAMPLES holds the guide's examples (debug.scn, host.gdb, target.gdb and the
expected output, host.gdb.out or target.gdb.out); BIN is the build's bin
folder. Each line of the expected output must begin a line of gdb's output,
in the same order. On the MIPS side tapsim-qemu --gdb waits on a free port,
which takes the place of the guide's 1234.
"""
import os
import re
import socket
import subprocess
import sys
import tempfile

TIMEOUT = 240


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def expected_lines(path):
    return [l.rstrip() for l in open(path, encoding="utf-8").read().splitlines() if l.strip()]


def main():
    # The session as the guide writes it leaves nothing in the temporary
    # folder: it gets one of its own, to be seen empty at the end.
    with tempfile.TemporaryDirectory(prefix="gdb-session-") as tmp:
        os.environ["TMPDIR"] = tmp
        session()
        left = sorted(os.listdir(tmp))
        if left:
            sys.exit("the guide's session left %s in the temporary folder" % left)


def session():
    cpu, gdb, source, examples, bin_dir = sys.argv[1:6]
    script = os.path.join(examples, cpu + ".gdb")
    scn = os.path.join(examples, "debug.scn")
    want = expected_lines(script + ".out")
    if not want:
        sys.exit("no expected output in %s.out" % script)
    if cpu == "host":
        cmd = [gdb, "-nx", "-batch", "-x", script, "--args",
               os.path.join(bin_dir, "tapsim"), scn]
        r = subprocess.run(cmd, cwd=source, capture_output=True, text=True, timeout=TIMEOUT)
        out = r.stdout + r.stderr
    else:
        port = free_port()
        text = open(script, encoding="utf-8").read()
        if ":1234" not in text:
            sys.exit("%s does not connect to :1234" % script)
        local = os.path.join(os.path.dirname(script), "target-%d.gdb" % port)
        with open(local, "w", encoding="utf-8") as f:
            f.write(text.replace(":1234", ":%d" % port))
        qemu = subprocess.Popen([os.path.join(bin_dir, "tapsim-qemu"), "--gdb", str(port), scn],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            r = subprocess.run([gdb, "-nx", "-batch", "-x", local], cwd=source,
                               capture_output=True, text=True, timeout=TIMEOUT)
            out = r.stdout + r.stderr
        finally:
            if qemu.poll() is None:
                qemu.kill()
            qemu.wait()
            os.remove(local)
        # tapsim's own output is in the terminal of tapsim-qemu
        ran = qemu.stdout.read()
        if "1 passed, 0 failed" not in ran:
            sys.exit("the scenario did not run to its end under gdb:\n" + ran)
    lines = [l.rstrip() for l in out.splitlines()]
    at = 0
    for w in want:
        while at < len(lines) and not lines[at].startswith(w):
            at += 1
        if at == len(lines):
            sys.stdout.write(out)
            sys.exit("gdb did not show, in the guide's order: %r" % w)
        at += 1
    print("%s session: %d lines of the guide shown by gdb" % (cpu, len(want)))


if __name__ == "__main__":
    main()
