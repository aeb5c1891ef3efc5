#!/usr/bin/env python3
"""check_reference.py SOURCE NM LIBTAP STUB_DIR ARCHIVE FRAME_OBJECT...: the
developer's guide's reference holds exactly the routines a plug-in can link
against, as the headers' comments tell them.

- The guide's reference is what scripts/make_reference.py makes of the
  headers now (an edited header without the guide made again fails).
- Its TAP routines are the routines that libtap.so defines, each once, and
  nothing else; its C library and loader names those that the link stubs
  (libc.so.0, libdl.so.0) define.
- Its support library routines hold every routine that the library's archive
  defines; each of them is defined there or in the plug-in frame, or is the
  plug-in's own (its entry routine and handler, told as "Yours"), or is
  defined in the header itself.
"""
import os
import re
import subprocess
import sys

source, nm, libtap, stubs, archive = sys.argv[1:6]
frame = sys.argv[6:]
problems = []

r = subprocess.run([sys.executable, os.path.join(source, "scripts", "make_reference.py"), source,
                    "--check"], capture_output=True, text=True)
if r.returncode != 0:
    problems.append(r.stderr.strip() or r.stdout.strip())

guide = open(os.path.join(source, "docs", "developer-guide.md")).read()
ref = guide[guide.index("<!-- reference:"):guide.index("<!-- end of the reference -->")]
tap_part, rest = ref.split("### The C library and the loader")
c_part, support_part = rest.split("### The support library")


def routines(part):
    """The routine names of a table's rows: `ret name(args)`."""
    return [m.group(1) for m in re.finditer(r"^\| `[^`]*?\b(\w+)\(", part, re.M)]


def defined(files, dynamic, kinds):
    names = []
    for f in files:
        out = subprocess.run([nm] + (["-D"] if dynamic else []) + ["--defined-only", f],
                             capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1] in kinds and not parts[2].startswith("__x86."):
                names.append(parts[2])
    return names


def compare(what, listed, wanted):
    twice = sorted({n for n in listed if listed.count(n) > 1})
    if twice:
        problems.append("%s: listed more than once: %s" % (what, ", ".join(twice)))
    missing, extra = sorted(set(wanted) - set(listed)), sorted(set(listed) - set(wanted))
    if missing:
        problems.append("%s: defined but not in the reference: %s" % (what, ", ".join(missing)))
    if extra:
        problems.append("%s: in the reference but not defined: %s" % (what, ", ".join(extra)))


compare("TAP routines", routines(tap_part), defined([libtap], True, "BDG"))
c_names = [n for row in re.findall(r"^\| (`.*?) \|", c_part, re.M)
           for n in re.findall(r"`(\w+)`", row)]
compare("C library and loader", c_names,
        defined([os.path.join(stubs, "libc.so.0"), os.path.join(stubs, "libdl.so.0")], True, "T"))

support = routines(support_part)
# the frame also defines what the compiler and the C library's abort need,
# which no plug-in calls by name: only the archive must be listed whole
library = set(defined([archive], False, "TW"))
missing = sorted(library - set(support))
library |= set(defined(frame, False, "TW"))
if missing:
    problems.append("support library: defined but not in the reference: %s" % ", ".join(missing))
header = open(os.path.join(source, "tap_support", "tap_support.h")).read()
for name in sorted(set(support) - library):
    row = re.search(r"^\| `[^`]*\b%s\(.*$" % re.escape(name), support_part, re.M).group(0)
    inline = re.search(r"static inline [^;{]*\b%s\(" % re.escape(name), header)
    if not inline and "| Yours:" not in row:
        problems.append("support library: %s is in the reference but nothing defines it" % name)
if len(set(support)) != len(support):
    problems.append("support library: a routine listed twice")

for p in problems:
    print(p)
if not problems:
    print("the reference lists the %d TAP routines, %d C library and loader names and %d support "
          "routines that are defined, and no other" % (len(routines(tap_part)), len(c_names),
                                                      len(support)))
sys.exit(1 if problems else 0)
