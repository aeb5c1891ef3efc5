#!/usr/bin/env python3
"""guide_text.py GUIDE.md [OUT.txt]: the owner's guide as plain text, for the
package, where an owner reads it with any editor.

Headings are underlined, paragraphs and list items wrapped at 78 columns,
tables turned into one block per row, code shown indented; the Markdown
marks (`code`, **bold**, [links](...), comments) are left out. The same
guide gives the same text.
"""
import re
import sys
import textwrap

WIDTH = 78


def inline(text):
    text = re.sub(r"\[([^\]]+)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"\*\*([^*]+)\*\*", r"\1", text)
    text = re.sub(r"`([^`]*)`", r"\1", text)
    return text


def cells(line):
    return [inline(c.strip()) for c in line.strip().strip("|").split("|")]


def table(rows):
    head, body = cells(rows[0]), [cells(r) for r in rows[2:]]
    n = len(head)
    widths = [max(len(r[c]) for r in [head] + body) for c in range(n - 1)]
    if n > 2 and sum(widths) + 2 * n <= 44:
        # narrow leading columns: aligned, the last one wrapped beside them
        lead = sum(widths) + 2 * (n - 1) + 2
        out = []
        for r in [head] + body:
            wrapped = textwrap.wrap(r[-1], WIDTH - lead) or [""]
            out.append("  " + "".join(c.ljust(w + 2) for c, w in zip(r, widths)) + wrapped[0])
            out += [" " * lead + l for l in wrapped[1:]]
            if r is head:
                out.append("")
        return out
    if n == 2:
        # two columns: the first as a label, the second wrapped beside it
        w = min(max(len(r[0]) for r in body) + 2, 34)
        out = []
        for r in body:
            wrapped = textwrap.wrap(r[1], WIDTH - w - 2) or [""]
            if len(r[0]) < w:
                out.append("  " + r[0].ljust(w) + wrapped[0])
            else:
                # a long label gets lines of its own, the text below it
                out += textwrap.wrap(r[0], WIDTH, initial_indent="  ", subsequent_indent="  ")
                out.append(" " * (w + 2) + wrapped[0])
            out += [" " * (w + 2) + l for l in wrapped[1:]]
        return out
    out = []
    for r in body:
        out += textwrap.wrap(r[0], WIDTH, initial_indent="  ", subsequent_indent="  ")
        for h, c in zip(head[1:], r[1:]):
            if c:
                out += textwrap.wrap("%s: %s" % (h, c), WIDTH, initial_indent="      ",
                                     subsequent_indent="        ")
    return out


def convert(md):
    md = re.sub(r"<!--.*?-->\n?", "", md, flags=re.S)
    lines, out, i = md.split("\n"), [], 0
    para = []

    def flush():
        if para:
            text = inline(" ".join(l.strip() for l in para))
            m = re.match(r"(- |\d+\. )", para[0].strip())
            if m:
                pad = " " * len(m.group(1))
                out.extend(textwrap.wrap(text, WIDTH, subsequent_indent=pad))
            else:
                out.extend(textwrap.wrap(text, WIDTH))
            out.append("")
            para.clear()

    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            flush()
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                out.append("    " + lines[i] if lines[i] else "")
                i += 1
            out.append("")
        elif line.startswith("#"):
            flush()
            level = len(line) - len(line.lstrip("#"))
            title = inline(line.lstrip("#").strip())
            out += [title, ("=" if level == 1 else "-" if level == 2 else "~") * len(title), ""]
        elif line.startswith("|"):
            flush()
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                rows.append(lines[i])
                i += 1
            out += table(rows) + [""]
            continue
        elif line.startswith("    ") and not para:
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                out.append(lines[i].rstrip())
                i += 1
            while out and not out[-1]:
                out.pop()
            out.append("")
            continue
        elif not line.strip():
            flush()
        elif re.match(r"\s*(- |\d+\. )", line) and para:
            flush()
            para.append(line)
        else:
            para.append(line)
        i += 1
    flush()
    while out and not out[-1]:
        out.pop()
    return "\n".join(l.rstrip() for l in out) + "\n"


def main():
    text = convert(open(sys.argv[1], encoding="utf-8").read())
    if len(sys.argv) > 2:
        with open(sys.argv[2], "w", encoding="utf-8") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
