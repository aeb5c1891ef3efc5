#!/usr/bin/env python3
"""make_reference.py SOURCE [--check]: the plug-in writer's reference of the
developer's guide, made from the headers' own comments.

Three tables: the TAP routines (platform/tap.h, the comment before each entry
of TAP_API_LIST), the C library and loader routines a plug-in may import (the
link stubs, platform/stubs/*.c, the comment before each group of names), and
the support library's routines (tap_support/tap_support.h, the comment
before each declaration, in the header's sections). The tables replace what
stands between the guide's two reference markers; with --check nothing is
written and the status is 1 when the guide's tables differ from the headers.
"""
import os
import re
import sys

BEGIN = "<!-- reference: made by scripts/make_reference.py from the headers; edit them, not this -->"
END = "<!-- end of the reference -->"


def comment_text(lines):
    """The words of a block of // or /* */ comment lines."""
    words = []
    for line in lines:
        line = line.strip().rstrip("\\").strip()
        line = re.sub(r"^(//|/\*|\*/|\*)", "", line)
        line = re.sub(r"\*/$", "", line).strip()
        if line:
            words.append(line)
    return " ".join(words)


def cell(text):
    return text.replace("|", "\\|")


def tap_routines(source):
    """(name, signature, text) of every TAP_API_LIST entry."""
    text = open(os.path.join(source, "platform", "tap.h")).read()
    body = text[text.index("#define TAP_API_LIST(X)"):]
    body = body[:body.index("\n\n")]
    out, pending = [], []
    for line in body.splitlines()[1:]:
        stripped = line.strip().rstrip("\\").strip()
        m = re.match(r"X\((.+?),\s*(\w+),\s*\((.*)\)\)$", stripped)
        if m:
            ret, name, args = (re.sub(r"\s*\*\s*", " *", g).replace("( ", "(").strip()
                               for g in m.groups())
            out.append((name, "%s%s%s(%s)" % (ret, "" if ret.endswith("*") else " ", name, args),
                        comment_text(pending)))
            pending = []
        elif stripped:
            pending.append(stripped)
    return out


def stub_routines(source):
    """(names, text) of every group of the link stubs, C library first."""
    out = []
    for stub in ("stub_libc.c", "stub_libdl.c"):
        pending, names = [], []
        for line in open(os.path.join(source, "platform", "stubs", stub)).read().splitlines():
            found = re.findall(r"\bF\((\w+)\)", line)
            if found and not line.startswith("#define"):
                names += found
                continue
            if names:
                out.append((names, comment_text(pending)))
                pending, names = [], []
            if line.startswith("/*") or line.startswith(" *"):
                if "clang-format" not in line:
                    pending.append(line)
            else:
                pending = []
        if names:
            out.append((names, comment_text(pending)))
    # the file's own opening comment is not a group's
    return [(n, re.sub(r"^.*?\(the developer's guide is made from (these|it)\)\. ", "", t))
            for n, t in out]


def support_routines(source):
    """(section, [(name, declaration, text)]) of tap_support.h."""
    sections, pending, declared, open_decl = [], [], False, ""
    for line in open(os.path.join(source, "tap_support", "tap_support.h")).read().splitlines():
        m = re.match(r"// ---- (.+?) -*$", line)
        if m:
            sections.append((re.sub(r"\s*\(.*\)$", "", m.group(1)), []))
            pending, declared = [], False
            continue
        if line.startswith("//"):
            if declared:
                pending, declared = [], False
            pending.append(line)
            continue
        if open_decl:
            line = open_decl + " " + line.strip()
            open_decl = ""
        if re.match(r"(TAPLIB|static inline)", line) and not re.search(r"[;{]", line):
            open_decl = line  # its arguments go on in the next line
            continue
        d = re.match(r"(?:TAPLIB(?:_EXPORT)? |static inline )(.+?\b(\w+)\((.*?)\))\s*[;{]", line)
        if d and sections and not line.startswith("extern"):
            # a comment stands for the routines declared right below it
            sections[-1][1].append((d.group(2), d.group(1), comment_text(pending)))
            declared = True
            continue
        pending, declared = [], False
    return [(s, r) for s, r in sections if r]


def reference(source):
    lines = [BEGIN, "", "### The TAP routines", "",
             "`#include \"platform/tap.h\"`; each is a pointer of libtap that the receiver fills. "
             "Paths are TAP paths: `/` is the disk's root, which the receiver keeps at `/mnt/hd`; a "
             "relative one is taken from the plug-in's working directory, which starts as the "
             "folder of its file. Where tapsim stands in for the receiver, what it does and the "
             "scenario command that changes it are said.", "",
             "| Routine | What it does, its arguments and result |", "|---|---|"]
    for _, sig, text in tap_routines(source):
        lines.append("| `%s` | %s |" % (cell(sig), cell(text)))
    lines += ["", "### The C library and the loader", "",
              "The only other names a plug-in may import (the receiver's C library is not glibc: "
              "a plug-in that needs anything else does not link).", "",
              "| Routines | What they are |", "|---|---|"]
    for names, text in stub_routines(source):
        lines.append("| %s | %s |" % (", ".join("`%s`" % n for n in names), cell(text)))
    lines += ["", "### The support library", "",
              "`#include \"tap_support/tap_support.h\"`, linked with `LIBS tap_support`: each "
              "plug-in carries only the routines it calls.", ""]
    for section, routines in support_routines(source):
        lines += ["**%s**" % section, "", "| Routine | What it does, its arguments and result |",
                  "|---|---|"]
        last = None
        for name, decl, text in routines:
            if not text:
                sys.exit("tap_support.h: %s has no comment to tell what it does" % name)
            # one comment for the routines declared right below it
            lines.append("| `%s` | %s |" % (cell(decl), "the same" if text == last else cell(text)))
            last = text
        lines.append("")
    lines.append(END)
    return "\n".join(lines) + "\n"


def main():
    source = sys.argv[1]
    guide = os.path.join(source, "docs", "developer-guide.md")
    text = open(guide).read()
    if BEGIN not in text or END not in text:
        sys.exit("%s: no reference markers" % guide)
    head, rest = text.split(BEGIN, 1)
    tail = rest.split(END, 1)[1].lstrip("\n")
    made = head + reference(source) + ("\n" + tail if tail else "")
    if "--check" in sys.argv[2:]:
        if made != text:
            sys.exit("%s: the reference differs from the headers; run scripts/make_reference.py %s"
                     % (guide, source))
        return
    with open(guide, "w") as f:
        f.write(made)


if __name__ == "__main__":
    main()
