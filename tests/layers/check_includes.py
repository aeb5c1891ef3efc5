#!/usr/bin/env python3
"""check_includes.py SOURCE_DIR | --plants: no source of the tree includes
through a parent folder (`..`), in whatever form the preprocessor reads it.

A layer's include path holds only the faces it may lean on, but a path with
`..` climbs out of any folder, the including file's own first. So every
directive that names a file is read the way the preprocessor reads it:
comments gone, continued lines joined, `%:` for `#`, trigraphs, spaces
anywhere, `include`, `include_next`, `import` and `__has_include`; an include
whose file is a macro is refused too, since its name cannot be read here.
--plants runs the check on a tree of planted includes, each of which it must
find, beside a clean file it must leave alone."""
import os
import re
import sys
import tempfile

SOURCE_SUFFIXES = ('.c', '.cc', '.cpp', '.h', '.hh', '.hpp', '.inc', '.ipp', '.S')
SKIPPED_FOLDERS = {'build', '.git'}
DIRECTIVE = re.compile(r'^\s*(?:#|%:)\s*(include_next|include|import)\b\s*(.*)$')
HAS_INCLUDE = re.compile(r'__has_include(?:_next)?\s*\(\s*([<"][^>"]*[>"])')
NAMED = re.compile(r'^(?:"([^"]*)"|<([^>]*)>)')


def without_comments(text):
    """The text with comments as one space each, string and character
    literals kept, line feeds kept so that line numbers hold."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            i = n if j < 0 else j
            out.append(' ')
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append(' ' + '\n' * text.count('\n', i, j))
            i = j
        elif c in '"\'':
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def logical_lines(text):
    """(first line number, logical line): trigraphs read, continued lines joined."""
    text = text.replace('??/', '\\').replace('??=', '#')
    lines, start, parts = [], 1, []
    for number, line in enumerate(text.split('\n'), 1):
        if not parts:
            start = number
        if line.endswith('\\'):
            parts.append(line[:-1])
            continue
        parts.append(line)
        lines.append((start, ''.join(parts)))
        parts = []
    if parts:
        lines.append((start, ''.join(parts)))
    return lines


def climbs(name):
    return '..' in (part.strip() for part in re.split(r'[/\\]', name))


def findings(path):
    with open(path, encoding='utf-8', errors='replace') as f:
        text = f.read()
    # comments go after the lines are joined, as the preprocessor does it
    numbered = logical_lines(text)
    lines = without_comments('\n'.join(line for _, line in numbered)).split('\n')
    found = []
    for (number, _), line in zip(numbered, lines):
        d = DIRECTIVE.match(line)
        if d:
            m = NAMED.match(d.group(2).strip())
            if not m:
                found.append((number, 'an include by a macro, whose file this check cannot read'))
            elif climbs(m.group(1) if m.group(1) is not None else m.group(2)):
                found.append((number, 'an include through a parent folder'))
        for h in HAS_INCLUDE.finditer(line):
            if climbs(h.group(1)[1:-1]):
                found.append((number, 'a __has_include through a parent folder'))
    return found


def check(root):
    bad = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED_FOLDERS)
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                path = os.path.join(folder, name)
                bad += [(os.path.relpath(path, root), n, why) for n, why in findings(path)]
    return bad


# Each planted file holds one include that climbs, in one of its forms.
PLANTS = {
    'quoted.cpp': '#include "../firmware/model.h"\n',
    'angled.cpp': '#include <../../firmware/model.h>\n',
    'through_face.cpp': '#include "platform/../receiver/firmware/model.h"\n',
    'spaced.cpp': '  #  include   < ../x.h >\n',
    'next.cpp': '#include_next "a/../b.h"\n',
    'import.cpp': '#import "../x.h"\n',
    'digraph.cpp': '%:include "../x.h"\n',
    'trigraph.cpp': '??=include "a??/..??/b.h"\n',
    'backslash.cpp': '#include "a\\..\\b.h"\n',
    'continued.cpp': '#inc\\\nlude "../\\\nx.h"\n',
    'commented.cpp': '#/* why */include /* here */ "../x.h" // no\n',
    'macro.cpp': '#define MODEL "../firmware/model.h"\n#include MODEL\n',
    'has_include.cpp': '#if __has_include("../x.h")\n#endif\n',
    'deep.h': '#include "core/../../../receiver/firmware/model.h"\n',
}
CLEAN = ('// an include through ../ in a comment is no include\n'
         '/* #include "../x.h" */\n/*\n#include "../x.h"\n*/\n'
         '#include "platform/tap.h"\n#include <string>\n#include "model.h"\n'
         'const char *s = "#include \\"../x.h\\"";\n'
         '#include "a/.../b.h"\n')


def plants():
    with tempfile.TemporaryDirectory() as root:
        for name, text in list(PLANTS.items()) + [('clean.cpp', CLEAN)]:
            with open(os.path.join(root, name), 'w') as f:
                f.write(text)
        found = {path for path, _, _ in check(root)}
    missed = sorted(set(PLANTS) - found)
    wrong = sorted(found - set(PLANTS))
    for name in missed:
        print('not found: %s: %r' % (name, PLANTS[name]))
    for name in wrong:
        print('found in a clean file: %s' % name)
    if missed or wrong:
        return 1
    print('every one of the %d planted includes found, the clean file left alone' % len(PLANTS))
    return 0


def main():
    if sys.argv[1:] == ['--plants']:
        return plants()
    root = sys.argv[1]
    bad = check(root)
    for path, number, why in bad:
        print('%s:%d: %s' % (path, number, why))
    if bad:
        return 1
    print('no include through a parent folder in %s' % root)
    return 0


if __name__ == '__main__':
    sys.exit(main())
