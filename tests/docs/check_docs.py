#!/usr/bin/env python3
"""The guides keep up with the code: every settings key and every log message
of the watchdog is in the owner's guide (a message as a line of the log holds
it), with every key name the settings take; the developer guide's list of scenario commands is the one tapsim makes
from the language's table, and that table has a row for every command the
language parses."""
import os
import re
import subprocess
import sys


def c_strings(text):
    """The string literals of a C++ text, adjacent ones joined."""
    text = re.sub(r"//[^\n]*", "", text)
    out, pieces, i = [], [], 0
    for m in re.finditer(r'"((?:[^"\\\n]|\\.)*)"|(\S)', text):
        if m.group(1) is not None:
            pieces.append(m.group(1))
        elif pieces:
            out.append("".join(pieces))
            pieces = []
    if pieces:
        out.append("".join(pieces))
    return out


def message_pattern(fmt):
    """What the lines of a message format look like in the log."""
    fields = {"%08X": "[0-9A-F]{8}", "%ld": "-?[0-9]+", "%d": "-?[0-9]+", "%x": "[0-9a-f]+",
              "%s": r"\S+"}
    return "".join(fields.get(p, re.escape(p)) for p in re.split(r"(%08X|%ld|%d|%x|%s)", fmt))


def main():
    source, guide, scenario_cpp, tapsim, dev_guide = sys.argv[1:6]
    code = open(source).read()
    doc = open(guide).read()
    missing = []
    keys = re.findall(r'INIGet(?:Int|String)\("([^"]+)"', code)
    if len(keys) < 8:
        sys.exit("found only %d settings keys in %s" % (len(keys), source))
    for k in keys:
        if not re.search(r"`%s`|\b%s=" % (re.escape(k), re.escape(k)), doc):
            missing.append("settings key " + k)
    formats = []
    for m in re.finditer(r"DebugLog\(", code):
        call = code[m.end():]
        lits = c_strings(call[:call.find(";")])
        if lits and lits[0].endswith("\\n"):
            formats.append(lits[0][:-2])
    if len(formats) < 15:
        sys.exit("found only %d log messages in %s" % (len(formats), source))
    # The guide's list of messages has each as a line of the log shows it,
    # with example numbers, not as its format.
    section = re.search(r"^### Every message\n(.*?)^#", doc, re.S | re.M)
    section = section.group(1) if section else ""
    rows = re.findall(r"^\| `([^`\n]+)` \|", section, re.M)
    for f in formats:
        pattern = re.compile(message_pattern(f))
        if not any(pattern.fullmatch(r) for r in rows):
            missing.append("log message %r as a line of the log in the list of messages" % f)
    if re.search(r"%(?:\d*[dxXs]|ld)", section):
        missing.append("the list of messages without formats")
    # Every name of the key table is in the guide's list of key names.
    tables = open(os.path.join(os.path.dirname(source), "tables.cpp")).read()
    key_names = re.findall(r'\{"([^"]+)", 0x[0-9A-Fa-f]+, "RKEY_[^"]*"\}|\{"(NoKey)", ', tables)
    key_names = [a or b for a, b in key_names]
    if len(key_names) != 64:
        sys.exit("found %d of the 64 key names in tables.cpp" % len(key_names))
    for k in key_names:
        if not re.search(r"^\| `%s` \| " % re.escape(k), doc, re.M):
            missing.append("key name %s in the list of key names" % k)
    listed = subprocess.run([tapsim, "--commands"], capture_output=True, text=True).stdout
    dev = open(dev_guide).read()
    m = re.search(r"<!-- made by `tapsim --commands`[^\n]*-->\n(.*?)<!-- end of `tapsim --commands` -->",
                  dev, re.S)
    if not m:
        missing.append("the generated command list in %s" % dev_guide)
    elif m.group(1).strip() != listed.strip():
        missing.append("an up-to-date command list in %s (run tapsim --commands)" % dev_guide)
    # The C library functions a plug-in may call are the names its link stubs
    # give, listed in the developer's guide.
    stubs = os.path.join(os.path.dirname(scenario_cpp), "..", "..", "platform", "stubs")
    for stub in ("stub_libc.c", "stub_libdl.c"):
        names = re.findall(r"(?<!define )\bF\((\w+)\)", open(os.path.join(stubs, stub)).read())
        if len(names) < 4:
            sys.exit("found only %d names in %s" % (len(names), stub))
        m = re.search(r"<!-- the names of platform/stubs/%s -->\n(.*?)\n<!-- end -->"
                      % re.escape(stub), dev, re.S)
        listed_names = re.findall(r"`(\w+)`", m.group(1)) if m else []
        if listed_names != names:
            missing.append("the names of %s in %s as the stub has them: %s"
                           % (stub, dev_guide, " ".join(names)))
    # Every routine of the language has a row, so that nothing parses unlisted:
    # the routines are declared in the header beside the table.
    header_h = os.path.join(os.path.dirname(scenario_cpp), "scenario_commands.h")
    header = open(header_h).read()
    routines = set(re.findall(r"static Step (\w+)\(const Command &c, Case &k\);", header))
    rows = set(re.findall(r"(?:Actions|Expectations)::(\w+)\}", open(scenario_cpp).read()))
    if len(routines) < 30:
        sys.exit("found only %d command routines in %s" % (len(routines), header_h))
    for r in sorted(routines - rows):
        missing.append("a row of the command table for %s" % r)
    if missing:
        sys.exit("missing:\n  " + "\n  ".join(missing))
    print("%d keys, %d log messages, %d key names and %d command routines documented"
          % (len(keys), len(formats), len(key_names), len(routines)))


if __name__ == "__main__":
    main()
