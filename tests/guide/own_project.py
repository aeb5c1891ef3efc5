#!/usr/bin/env python3
"""own_project.py SOURCE EXAMPLES: the guide's client plug-in built as a project
of its own, exactly as the guide writes it: its BlueReset.cpp, CMakeLists.txt
and blue.scn copied into a folder outside the tree, then the guide's
build-blue.sh run there with QUORVEL the top folder of the tree; it builds
the plug-in in both builds and runs the scenario in each by ctest. Then a
project of the same form whose plug-in ends holding memory: add_tap_scenario
fails its scenario by default and, told NOT_STRICT, passes it with the
warning.

Then the guide's crash: its line put first in the event handler, the guide's
crash-blue.sh builds both again and runs crash.scn by hand in each; each
build's line of the crash must name BlueReset.cpp at that line and its
function, from the default build type's debug information (the MIPS one
from the unstripped copy beside the stripped file). Last, the plug-in
without its TAP_METADATA line must not link, with the error the guide
quotes. The folders go at the end.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
from xml.etree import ElementTree

source, examples = sys.argv[1], sys.argv[2]
# The guide builds for both processors, against the tree's two builds: with
# no target build made yet there is nothing to build the MIPS half against.
SKIPPED = 77
if not os.path.isfile(os.path.join(source, "build", "target", "QuorvelTAPConfig.cmake")):
    print("skipped: no target build in %s/build/target (make target)" % source)
    sys.exit(SKIPPED)
files = ["BlueReset.cpp", "CMakeLists.txt", "blue.scn", "build-blue.sh", "crash.scn",
         "crash-blue.sh"]
env = dict(os.environ, QUORVEL=os.path.abspath(source))
# outside the tree: the tests' own temporary folder lies in the build folder
mine = tempfile.mkdtemp(prefix="blue-", dir="/tmp")
problems = []


def run(script):
    r = subprocess.run(["sh", *script], cwd=mine, capture_output=True, text=True, env=env,
                       timeout=540)
    return r.returncode, r.stdout + r.stderr


def guide_quote(after):
    """The text in backticks that the guide writes in the parentheses after
    `after`."""
    with open(os.path.join(source, "docs", "developer-guide.md")) as f:
        text = " ".join(f.read().split())
    m = re.search(re.escape(after) + r" \(``(.+?)``", text)
    if not m:
        sys.exit("the guide quotes no error after %r" % after)
    return m.group(1)


try:
    for f in files:
        shutil.copy(os.path.join(examples, f), mine)
    status, out = run(["-e", "build-blue.sh"])
    built = [b for b in ("build-host", "build-target")
             if os.path.isfile(os.path.join(mine, b, "BlueReset.tap"))]
    passed = len(re.findall(r"Test +#1: blue \.+ +Passed", out))
    if status != 0 or built != ["build-host", "build-target"] or passed != 2:
        sys.stdout.write(out)
        sys.exit("the guide's project: status %d, built in %s, blue.scn passed %d times of 2"
                 % (status, built, passed))
    print("the guide's project built in both builds outside the tree, blue.scn passed in each")

    leaky = os.path.join(mine, "leaky")
    os.mkdir(leaky)
    sources = {
        "Leaky.cpp": '#include "platform/tap.h"\n#include "tap_support/tap_metadata.h"\n'
                     'TAP_METADATA(0x8E0A0B1Fu, "Leaky", "Your name", "Ends holding memory")\n'
                     'int TAP_Main(void) {\n  TAP_MemAlloc(10);\n  return 0;\n}\n'
                     'dword TAP_EventHandler(word e, dword p1, dword p2) { return p1; }\n',
        "CMakeLists.txt": "cmake_minimum_required(VERSION 3.25)\nproject(Leaky CXX)\n"
                          "set(CMAKE_CXX_STANDARD 17)\nfind_package(QuorvelTAP REQUIRED)\n"
                          "add_tap_plugin(Leaky SOURCES Leaky.cpp)\nenable_testing()\n"
                          "add_tap_scenario(strict.scn)\n"
                          "add_tap_scenario(lax.scn NOT_STRICT JUNIT reports/lax.xml)\n",
        "strict.scn": "load Leaky\nexpect ended Leaky\n",
        "lax.scn": "load Leaky\nexpect ended Leaky\n",
    }
    for name, text in sources.items():
        with open(os.path.join(leaky, name), "w") as f:
            f.write(text)
    host = os.path.join(os.path.abspath(source), "build", "host")
    steps = [["cmake", "-S", ".", "-B", "build", "--toolchain",
              os.path.join(os.path.abspath(source), "cmake", "toolchain-host.cmake"),
              "-DCMAKE_PREFIX_PATH=" + host], ["cmake", "--build", "build"],
             ["ctest", "--test-dir", "build", "-V"]]
    out = ""
    for step in steps:
        r = subprocess.run(step, cwd=leaky, capture_output=True, text=True, timeout=300)
        out += r.stdout + r.stderr
    strict_failed = re.search(r"Test +#1: strict \.+\*+Failed", out)
    told = "FAILED %s:1: Leaky to end holding no TAP_MemAlloc memory (--strict), got Leaky ended " \
           "holding 1 block(s), 10 bytes of TAP_MemAlloc memory at tick 0" % \
           os.path.join(leaky, "strict.scn")
    lax_passed = re.search(r"Test +#2: lax \.+ +Passed", out)
    warned = "WARNING %s:1: Leaky ended holding 1 block(s)" % os.path.join(leaky, "lax.scn")
    if not (strict_failed and told in out and lax_passed and warned in out):
        sys.stdout.write(out)
        sys.exit("add_tap_scenario: strict by default (failed: %s, told: %s), NOT_STRICT a "
                 "warning (passed: %s, warned: %s)" % (bool(strict_failed), told in out,
                                                       bool(lax_passed), warned in out))
    # the report a CI system reads, where JUNIT put it
    report = os.path.join(leaky, "build", "reports", "lax.xml")
    suites = ElementTree.parse(report).getroot().findall("testsuite") \
        if os.path.exists(report) else []
    if [s.get("name") for s in suites] != [os.path.join(leaky, "lax.scn")]:
        sys.exit("add_tap_scenario JUNIT: no report of lax.scn in %s (%s)" % (report, suites))
    print("add_tap_scenario failed the leak by default and warned of it with NOT_STRICT; "
          "JUNIT wrote its report")

    # the crash, at the line the guide gives
    cpp = os.path.join(mine, "BlueReset.cpp")
    original = open(cpp).read().split("\n")
    handler = [i for i, l in enumerate(original) if l.startswith("dword TAP_EventHandler(")]
    crash_line = open(os.path.join(examples, "crash-line.cpp")).read().rstrip("\n")
    if len(handler) != 1:
        sys.exit("no single TAP_EventHandler in the guide's BlueReset.cpp")
    crashing = original[:handler[0] + 1] + [crash_line] + original[handler[0] + 1:]
    with open(cpp, "w") as f:
        f.write("\n".join(crashing))
    number = handler[0] + 2
    status, out = run(["crash-blue.sh"])
    want = (r"^\.\./crash\.scn:2: plug-in BlueReset crashed: SIGSEGV \(segmentation fault\) at "
            r"address 0x00000000, in the event key 0x10026 at tick 0; its code at "
            r"%s:%d \(TAP_EventHandler\), 0x[0-9a-f]+ of \S*BlueReset\.tap$"
            % (re.escape(os.path.realpath(cpp)), number))
    lines = re.findall(want, out, re.M)
    if status != 3 or len(lines) != 2:
        problems.append("the guide's crash: status %d, %d of 2 lines /%s/:\n%s"
                        % (status, len(lines), want, out))

    # without its metadata
    with open(cpp, "w") as f:
        f.write("\n".join(l for l in original if not l.startswith("TAP_METADATA(")))
    status, out = run(["-c", "cmake --build build-host && cmake --build build-target"])
    quoted = guide_quote("without it the plug-in does not link")
    if status == 0 or quoted not in out:
        problems.append("without TAP_METADATA: status %d, no %r in:\n%s" % (status, quoted, out))
    if problems:
        sys.exit("\n".join(problems))
    print("its crash named BlueReset.cpp:%d in each, and without its metadata it did not link"
          % number)
finally:
    shutil.rmtree(mine, ignore_errors=True)
