#!/usr/bin/env python3
"""The project's mutation run over the code that ships on the receiver.

Each mutant is one small change to one source line (a relational, arithmetic,
bitwise or logical operator, an integer constant, a negated condition, a
deleted statement, a changed return value). Mutants are sampled with a seed,
applied one at a time to scratch copies of the tree (never to the tree itself)
and judged by the project's suites:

  * the host build of the copy is rebuilt incrementally;
  * a mutant that does not compile is set aside;
  * a mutant whose plug-in files come out byte for byte as before (stripped)
    is equivalent by construction;
  * otherwise the suites that load a changed plug-in file run, fastest first,
    and the first failing one kills the mutant;
  * what the host build's suites let pass is judged again by the sanitizer
    build (its unit tests, scenarios and file checks), by memcheck (the host
    build's unit tests under valgrind; --memcheck: its scenarios too) and by
    the target build under qemu (scenarios and file checks),
    each rebuilt incrementally when its turn comes: a mutant survives only if
    every judge passes it (--host-only: the host build alone).

`--part receiver` mutates the stand-in receiver instead, judged by the suites
that run it; `--part report` mutates quorvel-report (its reading of the log,
its counting and its verdict), judged by the report's checks in the host and
the sanitizer builds.

Survivors are looked up in the judgement file (one line per survivor:
"file | line text | mutation | equivalent: why" or "... | gap: why"), and
docs/mutation.md gets the score per file and per unit and every survivor with
its judgement. `--self-check` runs the same engine on a tiny planted tree.
"""
import argparse
import concurrent.futures as cf
import filecmp
import hashlib
import itertools
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

# ---------------------------------------------------------------- mutants

OPERATORS = ['<<=', '>>=', '->', '...', '::', '<=', '>=', '==', '!=', '&&', '||', '++', '--',
             '+=', '-=', '*=', '/=', '%=', '&=', '|=', '^=', '<<', '>>', '<', '>', '+', '-',
             '*', '/', '%', '&', '|', '^', '!', '~', '=', '?', ':', ';', ',', '(', ')', '[',
             ']', '{', '}', '.', '#']
REPLACE = {
    '<': ['<='], '<=': ['<'], '>': ['>='], '>=': ['>'], '==': ['!='], '!=': ['=='],
    '&&': ['||'], '||': ['&&'], '+': ['-'], '-': ['+'], '*': ['/'], '/': ['*'], '%': ['*'],
    '+=': ['-='], '-=': ['+='], '++': ['--'], '--': ['++'], '&': ['|'], '|': ['&'],
    '^': ['|'], '<<': ['>>'], '>>': ['<<'], '&=': ['|='], '|=': ['&='],
}
BINARY_ONLY = {'+', '-', '*', '&'}
KEYWORDS = {'return', 'case', 'if', 'while', 'for', 'else', 'do', 'switch', 'sizeof', 'break',
            'continue', 'goto', 'typedef', 'using', 'static', 'const', 'constexpr', 'extern',
            'struct', 'enum', 'union', 'namespace', 'template', 'unsigned', 'signed', 'volatile',
            'inline', 'default', 'new', 'delete', 'operator', 'static_assert'}
TOKEN_RE = re.compile(r'''
    (?P<ws>\s+)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<string>"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*')
  | (?P<number>0[xX][0-9a-fA-F]+[uUlL]*|\d+[uUlL]*)
  | (?P<ident>[A-Za-z_]\w*)
  | (?P<op>''' + '|'.join(re.escape(o) for o in OPERATORS) + r''')
''', re.X | re.S)


class Tok:
    __slots__ = ('kind', 'text', 'start', 'end', 'line')

    def __init__(self, kind, text, start, end, line):
        self.kind, self.text, self.start, self.end, self.line = kind, text, start, end, line


def tokenize(src):
    toks, pos, line = [], 0, 1
    while pos < len(src):
        m = TOKEN_RE.match(src, pos)
        if not m:  # a character the scanner does not know: step over it
            pos += 1
            continue
        kind = m.lastgroup
        if kind not in ('ws', 'comment'):
            toks.append(Tok(kind, m.group(), m.start(), m.end(), line))
        line += m.group().count('\n')
        pos = m.end()
    return toks


def skipped_lines(src):
    """Preprocessor lines and compile-time checks carry nothing to mutate."""
    out = set()
    for i, text in enumerate(src.split('\n'), 1):
        s = text.strip()
        if s.startswith('#') or s.startswith('static_assert') or 'TAP_METADATA' in s:
            out.add(i)
    return out


def const_values(text):
    m = re.match(r'(0[xX][0-9a-fA-F]+|\d+)([uUlL]*)$', text)
    digits, suffix = m.groups()
    if digits.lower().startswith('0x'):
        v, fmt = int(digits, 16), hex
    elif len(digits) > 1 and digits.startswith('0'):  # octal, as file modes are written
        v, fmt = int(digits, 8), (lambda x: '0' + format(x, 'o'))
    else:
        v, fmt = int(digits), str
    alts = [v + 1] if v == 0 else [0, v + 1]
    if v > 1:
        alts.append(v - 1)
    return [fmt(a) + suffix for a in alts]


def matching(toks, i, open_, close):
    depth = 0
    for j in range(i, len(toks)):
        if toks[j].text == open_:
            depth += 1
        elif toks[j].text == close:
            depth -= 1
            if depth == 0:
                return j
    return None


# Names that declare: a '*' or '&' after one of them makes a pointer or a
# reference, not a product or a mask. Filled from the tree's headers.
TYPE_NAMES = {'void', 'char', 'short', 'int', 'long', 'float', 'double', 'bool', 'auto',
              'size_t', 'ssize_t', 'off_t', 'uint8_t', 'uint16_t', 'uint32_t', 'int8_t',
              'int16_t', 'int32_t', 'uintptr_t', 'intptr_t'}


def learn_types(text):
    for pat in (r'typedef\b[^;{]*?\b(\w+)\s*;', r'typedef\b[^;]*?\(\s*\*\s*(\w+)\s*\)',
                r'\bstruct\s+(\w+)', r'\bclass\s+(\w+)', r'\}\s*(\w+)\s*;',
                r'\busing\s+(\w+)\s*='):
        TYPE_NAMES.update(re.findall(pat, text))


def is_binary_position(toks, i):
    prev = toks[i - 1] if i > 0 else None
    if prev is None:
        return False
    if prev.text == ')':
        depth, j = 0, i - 1
        while j >= 0:
            depth += {')': 1, '(': -1}.get(toks[j].text, 0)
            if depth == 0:
                break
            j -= 1
        # "if (p) *p = v": the bracket closed a condition, not an operand
        return not (j > 0 and toks[j - 1].text in ('if', 'while', 'for', 'switch'))
    if prev.kind == 'number' or prev.text == ']':
        return True
    if toks[i].text in ('*', '&') and prev.text in TYPE_NAMES:
        return False
    return prev.kind == 'ident' and prev.text not in KEYWORDS


def mutants_of(path, src):
    """Every mutant of one file: (line, start, end, replacement, description)."""
    toks = tokenize(src)
    skip = skipped_lines(src)
    lines = src.split('\n')
    out = []

    def add(a, b, repl, what):
        line = src.count('\n', 0, a) + 1
        if line in skip or '\n' in src[a:b]:
            return
        out.append((line, a, b, repl, what))

    # Compile-time contexts: array bounds in declarations and enum bodies are
    # sizes, not behaviour; cast and template brackets are not comparisons.
    in_enum = set()
    for i, t in enumerate(toks):
        if t.text == 'enum':
            j = i
            while j < len(toks) and toks[j].text not in ('{', ';'):
                j += 1
            if j < len(toks) and toks[j].text == '{':
                k = matching(toks, j, '{', '}')
                in_enum.update(range(j, (k or j) + 1))
    angle = set()
    for i, t in enumerate(toks):
        if t.text.endswith('_cast') and i + 1 < len(toks) and toks[i + 1].text == '<':
            depth = 0
            for j in range(i + 1, len(toks)):
                if toks[j].text == '<':
                    depth += 1
                elif toks[j].text == '>':
                    depth -= 1
                angle.add(j)
                if depth == 0:
                    break

    for i, t in enumerate(toks):
        if i in in_enum:
            continue
        if t.kind == 'op' and t.text in REPLACE and i not in angle:
            if t.text in BINARY_ONLY and not is_binary_position(toks, i):
                continue
            for r in REPLACE[t.text]:
                add(t.start, t.end, r, "'%s' -> '%s'" % (t.text, r))
        elif t.kind == 'op' and t.text == '!' and i + 1 < len(toks):
            add(t.start, t.end, '', "'!' removed")
        elif t.kind == 'number':
            for r in const_values(t.text):
                add(t.start, t.end, r, 'constant %s -> %s' % (t.text, r))
        elif t.kind == 'ident' and t.text in ('if', 'while') and i + 1 < len(toks) \
                and toks[i + 1].text == '(':
            k = matching(toks, i + 1, '(', ')')
            if k is not None and toks[k].line == t.line:
                a, b = toks[i + 1].start, toks[k].end
                add(a, b, '(!' + src[a:b] + ')', 'condition of %s negated' % t.text)
        elif t.kind == 'ident' and t.text == 'return' and i + 1 < len(toks) \
                and toks[i + 1].text != ';':
            j = i + 1
            while j < len(toks) and toks[j].text != ';':
                j += 1
            if j < len(toks) and toks[j].line == t.line:
                a, b = toks[i + 1].start, toks[j - 1].end
                value = src[a:b].strip()
                for r in ('0', '1'):
                    if value != r and not (r == '0' and value in ('NULL', 'nullptr', 'false')):
                        add(a, b, r, 'return %s -> return %s' % (value, r))

    # Deleted statements: a whole assignment, call or increment on one line.
    for n, text in enumerate(lines, 1):
        s = text.strip()
        if n in skip or not s.endswith(';') or s.count('(') != s.count(')'):
            continue
        m = re.match(r'([A-Za-z_]\w*|\*|\+\+|--|\()', s)
        if not m or m.group() in KEYWORDS or s.startswith('} '):
            continue
        head = re.match(r'[A-Za-z_][\w:]*\s*(<[^>]*>)?\s*[*&]*\s*[A-Za-z_]\w*\s*(\[|=|;|,|\()', s)
        if head and not re.match(r'[A-Za-z_]\w*\s*(=|\()', s):
            continue  # a declaration ("Type name = ...", "Type *name;")
        if re.match(r'[A-Za-z_]\w*\s*\(', s) and s.endswith(') {'):
            continue
        a = src.index(s, sum(len(l) + 1 for l in lines[:n - 1]))
        out.append((n, a, a + len(s), '{}', 'statement deleted'))
    # One mutant per (place, replacement).
    seen, uniq = set(), []
    for m in out:
        key = (m[1], m[2], m[3])
        if key not in seen:
            seen.add(key)
            uniq.append(m)
    return uniq


def mutant_id(path, src, m):
    line_text = src.split('\n')[m[0] - 1].strip()
    return '%s | %s | %s' % (path, line_text, m[4])


# ------------------------------------------------------------- judgements

# The lines around a mutant that a judgement was written for: two each side.
CONTEXT = 2


def place_of(src, line):
    """A judgement's place: a hash of the mutated line and the lines around
    it, so that a second line of the same text elsewhere in the file, or the
    same line among changed surroundings, is a place no judgement has seen."""
    lines = src.split('\n')
    around = lines[max(0, line - 1 - CONTEXT):line + CONTEXT]
    return '@' + hashlib.sha1('\n'.join(l.strip() for l in around).encode()).hexdigest()[:10]


def judgement_key(mid, place=''):
    """Files move between folders; a judgement stays with the file's name and
    the place in it."""
    path, _, rest = mid.partition(' | ')
    return os.path.basename(path) + ' | ' + rest + (' | ' + place if place else '')


class Judgements(dict):
    """Judgements by (file name, line text, mutation, place). A judgement of
    the same text whose place is another (the line's surroundings changed
    since, or it was written for another line of that text) is no judgement
    of this mutant: `stale` tells it, so that the report asks for a run
    again instead of carrying it."""

    def __init__(self):
        super().__init__()
        self.texts = set()  # the keys without their place
        self.sources = {}  # {path: text} of the tree the judgements are read against
        self.root = None

    def place(self, r):
        if 'place' in r:
            return r['place']
        if self.root is None:
            return ''
        if r['path'] not in self.sources:
            f = os.path.join(self.root, r['path'])
            self.sources[r['path']] = open(f, encoding='utf-8').read() if os.path.exists(f) else ''
        return place_of(self.sources[r['path']], r['line'])

    def of(self, r, default=''):
        """The judgement of the result r (its id, path and line)."""
        return dict.get(self, judgement_key(r['id'], self.place(r)), default)

    def stale(self, r):
        return not self.of(r) and judgement_key(r['id']) in self.texts


def read_judgements(path, root=None):
    out = Judgements()
    out.root = root
    if path and os.path.exists(path):
        for raw in open(path, encoding='utf-8'):
            raw = raw.rstrip('\n')
            if not raw.strip() or raw.startswith('#'):
                continue
            parts = raw.rsplit(' | ', 2)
            if len(parts) == 3 and parts[1].startswith('@'):
                out[judgement_key(parts[0].strip(), parts[1].strip())] = parts[2].strip()
                out.texts.add(judgement_key(parts[0].strip()))
    return out


def judgement_verdict(j):
    return 'equivalent' if j.startswith('equivalent') else 'gap'


# ------------------------------------------------------------ scratch trees

def tree_files(root):
    try:
        # a tree that is not a git work tree of its own (a planted one in a
        # TMPDIR inside the repository) must not list the repository's files
        top = subprocess.run(['git', 'rev-parse', '--show-toplevel'], cwd=root,
                             check=True, capture_output=True, text=True).stdout.strip()
        if os.path.realpath(top) != os.path.realpath(root):
            raise FileNotFoundError(top)
        out = subprocess.run(['git', 'ls-files', '-co', '--exclude-standard'], cwd=root,
                             check=True, capture_output=True, text=True).stdout.split('\n')
        return [f for f in out if f and os.path.isfile(os.path.join(root, f))]
    except (subprocess.CalledProcessError, FileNotFoundError):
        files = []
        for d, dirs, names in os.walk(root):
            dirs[:] = [x for x in dirs if x not in ('build', '.git')]
            files += [os.path.relpath(os.path.join(d, n), root) for n in names]
        return files


def sync_tree(root, dest):
    """Copies the tree's files into dest, leaving unchanged files (and so the
    incremental build) alone."""
    want = set(tree_files(root))
    for f in want:
        s, d = os.path.join(root, f), os.path.join(dest, f)
        if os.path.exists(d) and filecmp.cmp(s, d, shallow=False):
            continue
        os.makedirs(os.path.dirname(d), exist_ok=True)
        # A fresh time stamp, not the source's: an older one than the copy's
        # last build would leave the build thinking it is up to date.
        shutil.copyfile(s, d)
        shutil.copymode(s, d)
    for d, dirs, names in os.walk(dest):
        dirs[:] = [x for x in dirs if not (d == dest and x == 'build')]
        for n in names:
            rel = os.path.relpath(os.path.join(d, n), dest)
            if rel not in want:
                os.remove(os.path.join(d, n))


def run(cmd, cwd, timeout, env=None):
    """The command's status and output, or 'timeout'. It runs in a process
    group of its own, killed whole when the command ends or its time is up:
    a mutant's receiver that a test runner left behind would run on for hours,
    and write into the folder that the suite is removing."""
    # Every process the command starts carries a mark of its own in its
    # environment: one that left the process group (a session of its own, a
    # supervisor) is found by it and ended too, by its id.
    mark = 'MUTATE_RUN=%d.%d' % (os.getpid(), next(RUNS))
    env = dict(env if env is not None else os.environ, MUTATE_RUN=mark.split('=', 1)[1])
    p = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         env=env, errors='replace', start_new_session=True)
    try:
        out, err = p.communicate(timeout=timeout)
        rc = p.returncode
    except subprocess.TimeoutExpired:
        rc = 'timeout'
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    end_marked(mark.encode())
    if rc == 'timeout':
        try:
            p.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            pass  # the pipes held by a process outside the group
        return 'timeout', ''
    return rc, out + err


RUNS = itertools.count()


def end_marked(mark):
    """Kills, by id, the processes whose environment holds mark: those a
    command started that outlived its process group."""
    for pid in os.listdir('/proc'):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open('/proc/%s/environ' % pid, 'rb') as fh:
                if mark in fh.read().split(b'\0'):
                    os.kill(int(pid), signal.SIGKILL)
        except (OSError, ProcessLookupError):
            pass


def code_hash(binary):
    """The binary's code and data: stripped of the debug lines, and of the
    build id, which the linker hashes from them (so from the tree's folder and
    every column of the sources) and which would tell the same code apart."""
    with tempfile.NamedTemporaryFile(delete=False) as tmp:
        pass
    try:
        subprocess.run(['i686-linux-gnu-strip', '--remove-section=.note.gnu.build-id', '-o',
                        tmp.name, binary], check=True)
        return hashlib.sha1(open(tmp.name, 'rb').read()).hexdigest()
    finally:
        os.unlink(tmp.name)


# ------------------------------------------------------------ the project

class NotCompiled(str):
    """What a judge gives for a mutant its own build refuses."""


def unit_by_name(part, units, name):
    """The unit of a part's file: the first of `units` (name, pattern) whose
    pattern matches the file's name, else the part's "other"."""
    for unit, pattern in units:
        if re.match(pattern, name):
            return part + ': ' + unit
    return part + ': other'


class Project:
    """How the real tree builds and which suites see which plug-in file."""
    PLUGINS = ['Quorvel', 'TestQuorvel_TAPCOM', 'TapProbe']

    def __init__(self, args):
        self.args = args
        self.killers = {}  # {(judge, path): names of the suites that killed its latest mutants}

    def sources(self, root):
        out = []
        for top in ('watchdog', 'testclient', 'tap_support'):
            for d, _, names in os.walk(os.path.join(root, top)):
                out += [os.path.relpath(os.path.join(d, n), root) for n in names
                        if n.endswith('.cpp')]
        return sorted(out)

    def unit_of(self, path):
        name = os.path.basename(path)
        if path.startswith('receiver/core/'):
            # the folder is the unit: a file added there is core whatever its name
            return 'receiver: core'
        if path.startswith('receiver/'):
            return ReceiverProject.unit_of_file(name)
        if path.startswith('report/'):
            return ReportProject.unit_of_file(name)
        if path.startswith('watchdog/'):
            return 'watchdog'
        if path.startswith('testclient/'):
            return 'test client'
        groups = [('TAPCOM', r'TAPCOM_|isValidChannel'), ('INI', r'INI|stricstr'),
                  ('ELF', r'ELF|HDD_TAP_GetInfo\.|HDD_TAP_GetIDOnly'),
                  ('directories', r'HDD_TAP_GetCurrentDir|HDD_TAP_PushDir|HDD_TAP_PopDir|'
                                  r'HDD_ChangeDir|StrToUTF8|CharToUTF8|TAPDirStack'),
                  ('identification', r'HDD_TAP_|HDD_GetAbsolutePath'),
                  ('key translation', r'KeyTranslate|LoadFirmwareDat|FWDATBin|RemoteType|'
                                      r'Original_TAP'),
                  ('task table', r'FIS_|TryResolve|InitTAPex|GetSysID|LibInitialized|ApplID|'
                                 r'TAP_TableIndex'),
                  ('frame', r'__TAP_Init_|abort|__builtin_new|_init|_finit'),
                  ('output', r'Now|TimeFormat|PrintNet|TAP_MemAlloc_Chk|puffer')]
        for unit, pattern in groups:
            if re.match(pattern, name):
                return unit
        return 'library (other)'

    # The builds that judge what the host build's suites let pass: the
    # sanitizer build, the host build's unit tests and scenarios under
    # memcheck, the target build under qemu. Each sees faults the host build
    # cannot (a read past an array, an uninitialised word, another compiler).
    JUDGES = ['asan', 'memcheck', 'target']

    def builds(self):
        return ['host'] + [b for b in ('asan', 'target') if b in self.judges()]

    def judges(self):
        return [] if self.args.host_only else self.JUDGES

    def prepare(self, tree):
        for b in self.builds():
            if not os.path.exists(os.path.join(tree, 'build', b, 'build.ninja')):
                rc, out = run(['cmake', '--preset', b], tree, 600)
                if rc != 0:
                    raise SystemExit('cannot configure %s (%s):\n%s' % (tree, b, out[-2000:]))
            rc, out = self.build(tree, b, whole=True)
            if rc != 0:
                raise SystemExit('the unmutated copy %s does not build (%s):\n%s' % (
                    tree, b, out[-3000:]))
        for j in ['host'] + self.judges():
            self.suites_of(tree, j)

    # What a mutant's build brings up to date: everything, unless a part's
    # mutants can change only some targets (the copy is built whole first).
    BUILT = []

    def build(self, tree, which='host', whole=False):
        return run(['ninja', '-C', 'build/' + which, '-j', str(self.args.build_jobs)] +
                   ([] if whole else self.BUILT), tree, 900)

    def fingerprint(self, tree):
        """Stripped plug-in files: code and data, not the debug lines."""
        out = {}
        build = os.path.join(tree, 'build', 'host')
        for p in self.PLUGINS:
            # the tests' probe is in the fixtures' folder, the delivered ones in bin
            folder = 'fixtures' if p == 'TapProbe' else 'bin'
            out[p] = code_hash(os.path.join(build, folder, p + '.tap'))
        return out

    _suites = {}
    _lock = threading.Lock()
    # What the slower judges run besides the unit tests: the suites that load
    # the plug-ins as the receiver does. The fault sweeps, the soak and the
    # command-line and picture checks stay the host build's: under the
    # sanitizer they take over ten minutes a mutant, and a fault they could
    # show the sanitizer sees in the unit tests and scenarios as well.
    JUDGED_AGAIN = {'scenario', 'elf', 'memcheck'}
    # What --judged runs besides the unit tests: the scenarios where the
    # plug-in files run as the receiver loads them, on the host and on the
    # target (which has no unit tests).
    QUICK = {'host': {'scenario'}, 'target': {'scenario', 'elf'}}
    # Whether the unit tests' binary holds the code mutated.
    UNIT_TESTS = True
    # A suite run under memcheck or qemu takes many times its host time.
    SLOWER = {'host': 1, 'asan': 3, 'memcheck': 10, 'target': 5}

    def suites_of(self, tree, judge='host'):
        """[(name, plug-ins it loads, command, cwd, env, fail regex)], fastest
        first, of one judge: the host build, the sanitizer build, memcheck (the
        host build's unit tests and its memcheck suites) or the target build."""
        with self._lock:
            if judge in self._suites:
                return self._suites[judge]
            which = {'memcheck': 'host'}.get(judge, judge)
            build = os.path.join(tree, 'build', which)
            js = json.loads(subprocess.run(['ctest', '--test-dir', build, '--show-only=json-v1'],
                                           capture_output=True, text=True, check=True).stdout)
            unit = ['bin/unit_tests', '--gtest_fail_fast', '--gtest_brief=1']
            suites = []
            if judge == 'memcheck':
                vg = shutil.which('valgrind') or 'valgrind'
                suites.append(('memcheck.unit', set(self.PLUGINS),
                               [vg, '--error-exitcode=1', '--leak-check=no', '-q'] + unit, '.',
                               {}, None, 0))
            elif self.UNIT_TESTS and os.path.exists(os.path.join(build, 'bin', 'unit_tests')):
                suites.append(('unit', set(self.PLUGINS), unit, '.', {}, None, 0))
            order = {'scenario': 1, 'elf': 2, 'faults': 3, 'soak': 4, 'docs': 5, 'timeline': 5,
                     'tapsim': 1, 'memcheck': 9}
            for t in js['tests']:
                props = {p['name']: p['value'] for p in t.get('properties', [])}
                labels = props.get('LABELS', [])
                name = t['name']
                if 'unit' in labels or 'bench' in labels or 'command' not in t:
                    continue
                if ('memcheck' in labels) != (judge == 'memcheck'):
                    continue
                if judge == 'memcheck' and not self.args.memcheck:
                    continue  # the scenarios under memcheck: about 100 s a mutant
                if 'mutate' in labels or 'format' in labels or 'dist' in labels:
                    continue  # the engine itself; the layout of the source text; the package
                if self.args.judged:
                    if not set(labels) & self.QUICK.get(judge, set()):
                        continue
                elif judge != 'host' and not set(labels) & self.JUDGED_AGAIN:
                    continue
                if not self.judges_suite(labels, name):
                    continue
                cmd = [c.replace(tree, '{tree}') for c in t['command']]
                loads = set()
                for c in t['command']:
                    if c.endswith('.scn') and os.path.exists(c):
                        scn = open(c, encoding='utf-8', errors='replace').read()
                        loads |= {p for p in self.PLUGINS if re.search(r'\b%s\b' % p, scn)}
                    elif c.endswith('.tap'):
                        loads.add(os.path.basename(c)[:-4])
                if not loads:
                    loads = {'Quorvel', 'TestQuorvel_TAPCOM'} if 'soak' not in name \
                        else {'Quorvel'}
                loads = self.loads_of(loads)
                env = {}
                for e in props.get('ENVIRONMENT', []):
                    k, _, v = e.partition('=')
                    env[k] = v.replace(tree, '{tree}')
                fail_re = props.get('FAIL_REGULAR_EXPRESSION')
                rank = min([order.get(l, 6) for l in labels] or [6])
                cwd = t.get('properties') and props.get('WORKING_DIRECTORY') or build
                suites.append((name, loads, cmd, cwd.replace(tree, '{tree}'), env, fail_re, rank))
            suites.sort(key=lambda s: s[6])
            self._suites[judge] = suites
            return suites

    def judges_suite(self, labels, name):
        return True

    def loads_of(self, plugins):
        return plugins

    def baseline(self, tree, log):
        """Suites that fail on the tree as it is could only kill mutants
        falsely: they are left out, and said so. They run side by side, as
        ctest runs them."""
        for j in ['host'] + self.judges():
            said = {}
            with cf.ThreadPoolExecutor(self.args.jobs) as ex:
                failing = list(ex.map(lambda s: self.run_suite(tree, s, j, said),
                                      self._suites[j]))
            for suite, failed in zip(list(self._suites[j]), failing):
                if failed:
                    # what it said, for the cause: a suite left out kills nothing
                    log('mutate: suite %s fails on the unmutated tree; left out of this run'
                        % failed + ''.join('\n  | ' + l for l in
                                           said.get(suite[0], '').splitlines()[-30:]))
                    self._suites[j].remove(suite)
                    self.left_out.append(suite[0])

    left_out = []
    suites_left_out = 0  # suite runs a mutant was spared, its line not being run there

    def measure(self, root, work, log):
        """What the run learns of the unmutated tree before the first mutant."""

    def runs_line(self, suite, where):
        """Whether the host build's suite may run the mutated line at all."""
        return True

    def judge(self, tree, changed, where=None):
        """The name of the first suite that fails, or None: the host build's
        suites first, and only what they let pass goes to the slower judges,
        each build brought up to date when its turn comes. `where` is the
        mutant's (path, line)."""
        for j in ['host'] + self.judges():
            which = {'memcheck': 'host'}.get(j, j)
            if which != 'host':
                rc, out = self.build(tree, which)
                if rc != 0:
                    # the host build compiled it, another compiler refuses
                    # it: nothing that ships can hold it
                    return NotCompiled(which)
            failing = self.judge_with(tree, changed, j, where)
            if failing:
                return failing
        return None

    # Mutants of one file tend to die in the same suite: the suites that
    # killed the file's latest mutants run first, the rest in their order.
    # Only the time to a kill changes, not whether a mutant is killed.
    KILLERS_KEPT = 3

    def in_kill_order(self, suites, judge, path):
        with self._lock:
            first = self.killers.get((judge, path), [])
        return sorted(suites, key=lambda s: first.index(s[0]) if s[0] in first else len(first))

    def killed_by(self, judge, path, name):
        with self._lock:
            first = [n for n in self.killers.get((judge, path), []) if n != name]
            self.killers[(judge, path)] = ([name] + first)[:self.KILLERS_KEPT]

    def judge_with(self, tree, changed, judge, where=None):
        path = where[0] if where else None
        # A suite that only ran past its time is no kill yet: the others run
        # on, and one that fails outright kills the mutant (a mutant that
        # breaks the receiver's hang check hangs the suite that checks it,
        # and another suite sees it fail).
        timed_out = None
        for suite in self.in_kill_order(self.suites_of(tree, judge), judge, path):
            if judge == 'host' and where and not self.runs_line(suite[0], where):
                with self._lock:
                    self.suites_left_out += 1
                continue
            if suite[1] & changed:
                failing = self.run_suite(tree, suite, judge)
                if failing and failing.endswith('(timeout)'):
                    timed_out = timed_out or failing
                elif failing:
                    self.killed_by(judge, path, suite[0])
                    return failing
        return timed_out

    def run_suite(self, tree, suite, judge, said=None):
        """None if the suite passes, else how it failed; its output goes into
        `said` under its name."""
        name, loads, cmd, cwd, env, fail_re, _ = suite
        build = os.path.join(tree, 'build', {'memcheck': 'host'}.get(judge, judge))
        cmd = [c.replace('{tree}', tree) for c in cmd]
        cwd = os.path.join(build, cwd.replace('{tree}', tree))
        e = dict(os.environ)
        e.update({k: v.replace('{tree}', tree) for k, v in env.items()})
        # A suite stopped at its time limit, or whose receiver a mutant
        # crashed, leaves the receiver's temporary disk behind: each run
        # gets a folder of its own, which goes with it.
        with tempfile.TemporaryDirectory(prefix='mutate-suite-', ignore_cleanup_errors=True) as tmp:
            # as /tmp is: the command-line suite runs tapsim as another
            # user when it runs as root
            os.chmod(tmp, 0o755)
            e['TMPDIR'] = tmp
            limit = self.args.suite_timeout * self.SLOWER[judge]
            rc, out = run(cmd, cwd, limit, e)
            if rc == 'timeout':
                # a loaded machine makes a suite slow, not failing: once
                # more with a limit three times as long, to see it end
                rc, out = run(cmd, cwd, 3 * limit, e)
        if said is not None:
            said[name] = out
        label = name if judge in ('host', 'memcheck') else judge + ':' + name
        if rc == 'timeout':
            return label + ' (timeout)'
        if rc != 0:
            return label
        if fail_re and any(re.search(r, out) for r in
                           (fail_re if isinstance(fail_re, list) else [fail_re])):
            return label
        return None


class ReceiverProject(Project):
    """The stand-in receiver as the thing measured: its core, its firmware
    model, the scenario language's expectations and the fault sweep, judged
    by the suites that run it (unit tests, scenarios, fault sweeps and the
    command-line checks). Files are known by name, wherever in receiver/ the
    layers put them; the story and picture wording is left out."""
    PLUGINS = ['receiver']
    BINARIES = ['tapsim', 'libtap.so', 'unit_tests']
    WORDING = {'story.cpp', 'quorvel_story.cpp', 'timeline.cpp', 'text.cpp'}
    UNITS = [('core', r'receiver|timekeeper|event_stream|task_table|delivery|disk|fault_plan|'
                      r'recorder|plugin_|calendar|events|temp_dirs'),
             ('firmware model', r'tap_routines|libc|symbols|remote_keys|libtap|model'),
             ('scenario expectations', r'scenario'), ('fault sweep', r'faults'),
             ('command line and trace', r'tapsim_main|trace')]
    SUITES = {'scenario', 'faults', 'cli', 'memcheck'}

    def sources(self, root):
        out = []
        for d, _, names in os.walk(os.path.join(root, 'receiver')):
            out += [os.path.relpath(os.path.join(d, n), root) for n in names
                    if n.endswith('.cpp') and n not in self.WORDING]
        return sorted(out)

    @classmethod
    def unit_of_file(cls, name):
        return unit_by_name('receiver', cls.UNITS, name)

    def fingerprint(self, tree):
        """The stripped receiver, its library and the unit tests that link it."""
        return {'receiver': '+'.join(
            code_hash(os.path.join(tree, 'build', 'host', 'bin', b)) for b in self.BINARIES)}

    def judges_suite(self, labels, name):
        return bool(set(labels) & self.SUITES)

    def loads_of(self, plugins):
        return {'receiver'}

    # The fault sweeps are most of a survivor's time, a hundred suites that
    # each run the receiver's paths of one scenario. A sweep that never runs
    # the mutated line runs the same with the mutant as without it, so it is
    # left out for that mutant. Which lines each sweep runs is counted once a
    # run, on a coverage build of the unmutated tree; a line with no code of
    # its own (a constant's declaration) goes to every sweep, as does every
    # line of a file the coverage build does not count. The other suites
    # always run: some end tapsim with a signal, and a process so ended
    # leaves no counts.
    MEASURED = 'faults'
    lines_run = None  # {suite: {(path, line) run}}
    lines_with_code = None  # {(path, line)}

    def runs_line(self, suite, where):
        if self.lines_run is None or suite not in self.lines_run:
            return True
        return where not in self.lines_with_code or where in self.lines_run[suite]

    def measure(self, root, work, log):
        if self.args.every_sweep:
            return
        t0 = time.time()
        tree = os.path.join(work, 'coverage')
        os.makedirs(tree, exist_ok=True)
        sync_tree(root, tree)
        build = os.path.join(tree, 'build', 'host')
        if not os.path.exists(os.path.join(build, 'build.ninja')):
            rc, out = run(['cmake', '--preset', 'host', '-DTAPSIM_COVERAGE=ON'], tree, 600)
            if rc != 0:
                raise SystemExit('cannot configure the coverage build:\n' + out[-2000:])
        rc, out = run(['ninja', '-C', build, '-j', str(self.args.jobs)], tree, 1800)
        if rc != 0:
            raise SystemExit('the coverage build does not build:\n' + out[-3000:])
        js = json.loads(subprocess.run(['ctest', '--test-dir', build, '--show-only=json-v1'],
                                       capture_output=True, text=True, check=True).stdout)
        sweeps = []
        for t in js['tests']:
            props = {p['name']: p['value'] for p in t.get('properties', [])}
            if self.MEASURED in props.get('LABELS', []) and 'command' in t:
                sweeps.append((t['name'], t['command'], props.get('WORKING_DIRECTORY', build),
                               props.get('ENVIRONMENT', [])))
        data = os.path.join(work, 'coverage-data')
        shutil.rmtree(data, ignore_errors=True)

        def count(sweep):
            name, cmd, cwd, env_list = sweep
            prefix = os.path.join(data, name)
            e = dict(os.environ)
            for kv in env_list:
                k, _, v = kv.partition('=')
                e[k] = v
            with tempfile.TemporaryDirectory(prefix='mutate-suite-') as tmp:
                os.chmod(tmp, 0o755)
                e.update(TMPDIR=tmp, GCOV_PREFIX=prefix, GCOV_PREFIX_STRIP='0')
                run(cmd, cwd, self.args.suite_timeout * 10, e)
            return name, self.counted(prefix, tree)

        with cf.ThreadPoolExecutor(self.args.jobs) as ex:
            counted = list(ex.map(count, sweeps))
        self.lines_run = {}
        self.lines_with_code = set()
        for name, (ran, with_code) in counted:
            self.lines_run[name] = ran
            self.lines_with_code |= with_code
        shutil.rmtree(data, ignore_errors=True)
        files = {p for p, _ in self.lines_with_code}
        log('mutate: the lines of %d fault sweeps counted in %d files (%.0f s)' % (
            len(sweeps), len(files), time.time() - t0))

    @staticmethod
    def counted(prefix, tree):
        """The receiver's lines run, and those with code, from the counts a
        suite left under prefix."""
        gcov = shutil.which('i686-linux-gnu-gcov') or 'gcov'
        ran, with_code = set(), set()
        gcdas = []
        for d, _, names in os.walk(prefix):
            for n in names:
                if n.endswith('.gcda'):
                    gcda = os.path.join(d, n)
                    notes = gcda[len(prefix):-len('.gcda')] + '.gcno'
                    link = gcda[:-len('.gcda')] + '.gcno'
                    if os.path.exists(notes) and not os.path.exists(link):
                        os.symlink(notes, link)
                    gcdas.append(gcda)
        if not gcdas:
            return ran, with_code
        out = subprocess.run([gcov, '--json-format', '--stdout'] + gcdas, cwd=prefix,
                             capture_output=True, text=True).stdout
        for text in out.splitlines():
            if not text.startswith('{'):
                continue
            j = json.loads(text)
            for f in j['files']:
                path = os.path.relpath(os.path.normpath(os.path.join(
                    j.get('current_working_directory', ''), f['file'])), tree)
                if not path.startswith('receiver' + os.sep):
                    continue
                for ln in f['lines']:
                    with_code.add((path, ln['line_number']))
                    if ln['count'] > 0:
                        ran.add((path, ln['line_number']))
        return ran, with_code


class ReportProject(Project):
    """quorvel-report as the thing measured: its reading of the log, its
    counting and its verdict (report/, the headers too: the verdict's
    thresholds are constants of health.h), judged by the report's checks,
    which run the command on logs that scenario runs write, on damaged ones,
    on clocks that go back, on months and on long generated logs, in the host
    build and again in the sanitizer build. The receiver's observe layer that
    the command links is the receiver's part, judged by the receiver's
    suites. The page's check is left out: it starts a browser, and the page
    is built from these same sources."""
    PLUGINS = ['report']
    UNITS = [('reading the log', r'log_reader'), ('counting and verdict', r'health'),
             ('events', r'log_events'), ('clock line', r'clock_line'), ('command', r'main')]
    JUDGES = ['asan']
    JUDGED_AGAIN = {'report'}
    QUICK = {'host': {'report'}, 'asan': {'report'}}
    # the unit tests link the receiver, not the report
    UNIT_TESTS = False
    # The report's sources go into the command and the page; the other
    # targets of the copy cannot change.
    BUILT = ['quorvel-report']
    LEFT_OUT = {'report.page'}

    def sources(self, root):
        folder = os.path.join(root, 'report')
        return sorted('report/' + n for n in os.listdir(folder) if n.endswith(('.cpp', '.h')))

    @classmethod
    def unit_of_file(cls, name):
        return unit_by_name('report', cls.UNITS, name)

    def fingerprint(self, tree):
        return {'report': code_hash(os.path.join(tree, 'build', 'host', 'bin', 'quorvel-report'))}

    def judges_suite(self, labels, name):
        return 'report' in labels and name not in self.LEFT_OUT

    def loads_of(self, plugins):
        return {'report'}


class SelfCheckProject(Project):
    """A planted tree: one C file, a build by cc and one suite that checks
    clamp(11) and clamp(3) but never clamp(10)."""
    PLUGINS = ['t']

    def sources(self, root):
        return ['lib/clamp.c']

    def unit_of(self, path):
        return Project.unit_of(self, path) if path.startswith(('receiver/', 'report/')) \
            else 'clamp'

    def prepare(self, tree):
        self.build(tree)

    def build(self, tree, which='host', whole=False):
        os.makedirs(os.path.join(tree, 'build', 'host', 'bin'), exist_ok=True)
        # with debug lines, as the real builds: they name the tree's folder
        return run(['i686-linux-gnu-gcc', '-O0', '-g', '-o', 'build/host/bin/t.tap', 'lib/clamp.c',
                    'main.c'], tree, 60)

    def fingerprint(self, tree):
        return {'t': code_hash(os.path.join(tree, 'build', 'host', 'bin', 't.tap'))}

    def baseline(self, tree, log):
        pass

    def judge(self, tree, changed, where=None):
        rc, _ = run([os.path.join(tree, 'build', 'host', 'bin', 't.tap')], tree, 10)
        return None if rc == 0 else 'check'


# ---------------------------------------------------------------- engine

def run_mutants(project, root, work, jobs, chosen, log, keep=None):
    trees = [os.path.join(work, 'w%d' % j) for j in range(jobs)]
    for t in trees:
        os.makedirs(t, exist_ok=True)
        sync_tree(root, t)
    with cf.ThreadPoolExecutor(jobs) as ex:
        list(ex.map(project.prepare, trees))
    # Each tree's own: its binaries name its folder (the receiver's bin
    # folder, the unit tests' sources), so they differ from tree to tree.
    base = {t: project.fingerprint(t) for t in trees}
    project.baseline(trees[0], log)
    project.measure(root, work, log)
    free = list(trees)
    lock = threading.Lock()
    results = []
    done = [0]

    def one(item):
        path, src, m = item
        with lock:
            tree = free.pop()
        try:
            f = os.path.join(tree, path)
            mutated = src[:m[1]] + m[3] + src[m[2]:]
            with open(f, 'w', encoding='utf-8') as fh:
                fh.write(mutated)
            t0 = time.time()
            rc, out = project.build(tree)
            if rc != 0:
                verdict, by = 'not compiled', ''
            else:
                fp = project.fingerprint(tree)
                changed = {p for p in fp if fp[p] != base[tree][p]}
                if not changed:
                    verdict, by = 'same code', ''
                else:
                    by = project.judge(tree, changed, (path, m[0]))
                    if isinstance(by, NotCompiled):
                        verdict, by = 'not compiled', 'by the %s build' % by
                    else:
                        verdict = 'killed' if by else 'survived'
            with open(f, 'w', encoding='utf-8') as fh:
                fh.write(src)
            if verdict == 'killed' and by.endswith('(timeout)'):
                verdict = 'timeout'  # a kill that no failure confirmed: counted apart
            r = dict(path=path, line=m[0], col=column(src, m), what=m[4],
                     id=mutant_id(path, src, m), place=place_of(src, m[0]), verdict=verdict,
                     by=by or '',
                     seconds=round(time.time() - t0, 1))
            with lock:
                results.append(r)
                if keep:
                    keep(r)
                done[0] += 1
                log('[%d/%d] %s:%d %s: %s%s' % (done[0], len(chosen), path, m[0], m[4], verdict,
                                               ' by ' + by if by else ''))
        finally:
            with lock:
                free.append(tree)

    with cf.ThreadPoolExecutor(jobs) as ex:
        list(ex.map(one, chosen))
    # The copies end as the tree is: rebuild so the next run starts clean.
    with cf.ThreadPoolExecutor(jobs) as ex:
        list(ex.map(project.build, trees))
    return results


def changed_lines(root, base):
    """{path: {line}} of the lines the branch added or changed since it
    left base, and those changed in the work tree since the last commit."""
    fork = subprocess.run(['git', 'merge-base', base, 'HEAD'], cwd=root, check=True,
                          capture_output=True, text=True).stdout.strip()
    diff = subprocess.run(['git', 'diff', '-U0', '--no-color', '--no-ext-diff', fork, '--'],
                          cwd=root, check=True, capture_output=True, text=True).stdout
    out, path = {}, None
    for l in diff.split('\n'):
        if l.startswith('+++ '):
            path = l[6:] if l.startswith('+++ b/') else None
        elif l.startswith('@@') and path:
            m = re.match(r'@@ -\S+ \+(\d+)(?:,(\d+))? @@', l)
            first, n = int(m.group(1)), int(m.group(2) or 1)
            out.setdefault(path, set()).update(range(first, first + n))
    return out


def choose(project, root, sample, seed, only, lines=None):
    for d, dirs, names in os.walk(root):
        dirs[:] = [x for x in dirs if x not in ('build', '.git')]
        for n in names:
            if n.endswith(('.h', '.cpp', '.c')):
                learn_types(open(os.path.join(d, n), encoding='utf-8', errors='replace').read())
    every = []
    for path in project.sources(root):
        if only and not any(re.search(o, path) for o in only):
            continue
        if lines is not None and path not in lines:
            continue
        src = open(os.path.join(root, path), encoding='utf-8').read()
        every += [(path, src, m) for m in mutants_of(path, src)
                  if lines is None or m[0] in lines[path]]
    rng = random.Random(seed)
    if sample and sample < len(every):
        chosen = rng.sample(every, sample)
    else:
        chosen = list(every)
    chosen.sort(key=lambda x: (x[0], x[2][1]))
    return every, chosen


def column(src, m):
    return m[1] - (src.rfind('\n', 0, m[1]) + 1)


def same_mutant(r, c):
    """Whether a stored result is of the mutant c: the same id on the same
    line and, where the result knows it, in the same column (one line can
    hold two mutants of the same id, as two equal constants)."""
    path, src, m = c
    return (r['path'], r['line'], r['id']) == (path, m[0], mutant_id(path, src, m)) and \
        r.get('col', column(src, m)) == column(src, m)


def not_yet_run(chosen, earlier):
    """The mutants of `chosen` that no result of `earlier` is of: what a run
    stopped before its end still has to do."""
    seen = {(r['path'], r['line'], r['id'], r.get('col')) for r in earlier}
    return [c for c in chosen
            if (c[0], c[2][0], mutant_id(*c), column(c[1], c[2])) not in seen]


def gaps_of(chosen, stored, judgements):
    """The mutants of `chosen` that survived in the stored results without a
    judgement of equivalence: after a test is added for a gap, only these
    need to run again."""
    gaps = [r for r in stored if r['verdict'] == 'survived' and
            not judgements.of(r).startswith('equivalent')]
    return [c for c in chosen if any(same_mutant(r, c) for r in gaps)]


def run_line(r):
    if r.get('stopped'):
        return '- the results a stopped run kept in `%s`: %d mutants' % (r['stopped'], r['sample'])
    files = ' (' + ', '.join(r['only']) + ')' if r['only'] else ''
    took = '%d s with %d workers' % (r['seconds'], r['jobs'])
    if 'judges' in r:
        took += ', judged by %s' % ', '.join(r['judges'])
    if r.get('machine'):
        took += ' (%s)' % r['machine']
    if r.get('resumed'):
        took += '; resumed after %d mutants, the time is the last part\'s' % r['resumed']
    if r.get('gaps'):
        return '- commit %s: the %d survivors judged gap of %d mutants in %d file(s)%s run ' \
               'again, %s' % (r['commit'], r['sample'], r['of'], r['files'], files, took)
    return '- commit %s, seed %d: %d mutants sampled of %d in %d file(s)%s, %s' % (
        r['commit'], r['seed'], r['sample'], r['of'], r['files'], files, took)


HEAD = ('| Unit | Killed | Timeout | Survived (gap) | Equivalent (judged) | Same code | '
        'Not compiled | Score |')


def timed_out(r):
    """A result whose kill is a suite that did not end in its time (stored
    results before timeouts were set apart say so in their suite)."""
    return r['verdict'] == 'timeout' or (r['verdict'] == 'killed' and
                                         r['by'].endswith('(timeout)'))


def report(project, results, runs, judgements, args, counts=None):
    """The report's text, the totals and the survivors. `counts`, when the
    results are those of stopped runs: per source file, [mutants run, mutants
    it has]."""
    units, files = {}, {}
    for r in results:
        for key, table in ((project.unit_of(r['path']), units), (r['path'], files)):
            row = table.setdefault(key, dict(killed=0, timeout=0, survived=0, equivalent=0,
                                             same=0, invalid=0))
            if timed_out(r):
                row['timeout'] += 1
            elif r['verdict'] == 'killed':
                row['killed'] += 1
            elif r['verdict'] == 'same code':
                row['same'] += 1
            elif r['verdict'] == 'not compiled':
                row['invalid'] += 1
            else:
                j = judgements.of(r)
                if j.startswith('equivalent'):
                    row['equivalent'] += 1
                else:
                    row['survived'] += 1

    def score(row, bold=False):
        # a timeout is no failure that a test saw: neither a kill nor a survivor
        n = row['killed'] + row['survived']
        if not n:
            return 'nothing measured'
        return ('**%.1f %%**' if bold else '%.1f %%') % (100.0 * row['killed'] / n)

    lines = ['# Mutation run', '',
             'Written by `make mutate` (scripts/mutate.py); do not edit by hand. The judgements',
             'of survivors live in `%s`.' % os.path.relpath(args.judgements, args.root), '',
             'Runs (one line per run whose results are shown):', ''] + [
             run_line(r) for r in runs] + ['',
             'A mutant *changes behaviour* unless it does not compile, compiles to the same',
             'plug-in files, or is judged equivalent below. Score: killed among the mutants',
             'that change behaviour. A mutant that only ran a suite past its time limit, the',
             'second time with a limit three times as long, is a timeout: counted apart, in',
             'neither the kills nor the survivors. A file none of whose mutants compiled, or',
             'changed the code, has nothing measured.', '',
             HEAD, '|---|---|---|---|---|---|---|---|']
    def unit_table(names):
        total = dict(killed=0, timeout=0, survived=0, equivalent=0, same=0, invalid=0)
        for u in sorted(names):
            row = units[u]
            for k in total:
                total[k] += row[k]
            lines.append('| %s | %d | %d | %d | %d | %d | %d | %s |' % (
                u, row['killed'], row['timeout'], row['survived'], row['equivalent'],
                row['same'], row['invalid'], score(row)))
        lines.append('| **all** | %d | %d | %d | %d | %d | %d | %s |' % (
            total['killed'], total['timeout'], total['survived'], total['equivalent'],
            total['same'], total['invalid'], score(total, True)))
        return total

    receiver = [u for u in units if u.startswith('receiver: ')]
    reporting = [u for u in units if u.startswith('report: ')]
    total = unit_table([u for u in units if u not in receiver and u not in reporting])
    # The stand-in receiver is the other half of every verdict, and the report
    # is what the owner reads of it: each measured apart, by its own suites.
    for title, names in (('The receiver', receiver), ('The report', reporting)):
        if names:
            lines += ['', '## ' + title, '', HEAD, '|---|---|---|---|---|---|---|---|']
            for k, v in unit_table(names).items():
                total[k] += v
    lines += ['', '## Per file', '']
    if counts is None:
        lines += ['| File | Killed | Timeout | Survived | Equivalent | Score |',
                  '|---|---|---|---|---|---|']
        for f in sorted(files):
            row = files[f]
            lines.append('| %s | %d | %d | %d | %d | %s |' % (
                f, row['killed'], row['timeout'], row['survived'], row['equivalent'], score(row)))
    else:
        done = sum(c[0] for c in counts.values())
        lines += ['%d of the %d mutants run; the files not run whole are marked.' % (
                  done, sum(c[1] for c in counts.values())), '',
                  '| File | Mutants run | Killed | Timeout | Survived | Equivalent | Score |',
                  '|---|---|---|---|---|---|---|']
        for f in sorted(counts):
            n, of = counts[f]
            row = files.get(f)
            if not row:
                lines.append('| %s | 0 of %d | | | | | not run yet |' % (f, of))
                continue
            lines.append('| %s | %s | %d | %d | %d | %d | %s |' % (
                f, '%d' % of if n == of else '**%d of %d**' % (n, of), row['killed'],
                row['timeout'], row['survived'], row['equivalent'], score(row)))
    lines += ['', '## Survivors', '']
    surv = [r for r in results if r['verdict'] == 'survived']
    if not surv:
        lines.append('None.')
    for r in sorted(surv, key=lambda r: (r['path'], r['line'])):
        j = judgements.of(r) or ('gap: judged at another place or among other lines (the line '
                                 'or those around it changed since): run it again'
                                 if judgements.stale(r) else 'gap: not judged yet')
        # the line text may hold ' | ' itself (a bitwise or): cut by the known ends
        text = r['id'][len(r['path']) + 3:len(r['id']) - len(r['what']) - 3]
        lines.append('- `%s:%d` %s: `%s`  \n  %s' % (r['path'], r['line'], r['what'], text, j))
    branch_runs = os.path.join(args.root, 'tests', 'mutation', 'changed-runs.jsonl')
    if os.path.exists(branch_runs):
        lines += ['', '## Runs of the lines a branch changed', '',
                  '`make mutate-changed`: every mutant of the lines changed since the base, by '
                  'every judge.', '']
        for b in (json.loads(l) for l in open(branch_runs) if l.strip()):
            lines.append('- %s, %s..%s (%s): %d mutants, %s; %d s with %d workers, judged by %s '
                         '(load %s)' % (b['part'], b['base'], b['head'], ', '.join(b['files']),
                                        b['mutants'], ', '.join('%s %d' % kv for kv in
                                                                sorted(b['counts'].items())),
                                        b['seconds'], b['jobs'], ', '.join(b['judges']),
                                        b['load']))
    timeouts = [r for r in results if timed_out(r)]
    if timeouts:
        lines += ['', '## Timeouts', '']
        for r in sorted(timeouts, key=lambda r: (r['path'], r['line'])):
            lines.append('- `%s:%d` %s, %s' % (r['path'], r['line'], r['what'], r['by']))
    lines += ['', '## Killed, by suite', '']
    by = {}
    for r in results:
        if r['verdict'] == 'killed' and not timed_out(r):
            s = re.sub(r'\..*', '', r['by'])
            by[s] = by.get(s, 0) + 1
    for s in sorted(by, key=lambda s: -by[s]):
        lines.append('- %s: %d' % (s, by[s]))
    return '\n'.join(lines) + '\n', total, surv


def self_check():
    """The engine on a planted tree: a known mutant is applied as expected, the
    planted survivor (clamp(10) is never checked) is reported and judged, the
    others are killed, and the tree itself is left unchanged."""
    # dead: code no build compiles, whose mutants are the same code
    src = ('int clamp(int v) {\n  if (v > 10) return 10;\n  return v;\n}\n'
           '#ifdef NEVER_DEFINED\nint dead(void) { return 5; }\n#endif\n')
    main = ('int clamp(int v);\nint main(void) {\n'
            '  return clamp(11) == 10 && clamp(3) == 3 && clamp(-5) == -5 ? 0 : 1;\n}\n')
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, 'tree')
        os.makedirs(os.path.join(root, 'lib'))
        open(os.path.join(root, 'lib', 'clamp.c'), 'w').write(src)
        open(os.path.join(root, 'main.c'), 'w').write(main)
        muts = mutants_of('lib/clamp.c', src)
        got = {src[:m[1]] + m[3] + src[m[2]:] for m in muts}
        expect = src.replace('v > 10', 'v >= 10')
        assert expect in got, 'the relational mutant was not generated'
        assert src.replace('(v > 10)', '(!(v > 10))') in got, 'no negated condition'
        assert src.replace('return v;', 'return 0;') in got, 'no return-value mutant'
        assert src.replace('10;', '11;') in got, 'no constant mutant'
        # Two survivors: v >= 10 gives 10 for 10 as well (equivalent, judged so
        # here), and v > 9 is not told apart because clamp(10) is never checked
        # (the planted gap, left unjudged).
        equivalent = "lib/clamp.c | if (v > 10) return 10; | '>' -> '>='"
        planted = 'lib/clamp.c | if (v > 10) return 10; | constant 10 -> 9'
        judgements = os.path.join(tmp, 'j.txt')
        open(judgements, 'w').write(equivalent + ' | ' + place_of(src, 2) +
                                    ' | equivalent: 10 is returned either way\n')

        class A:
            pass
        a = A()
        a.root, a.seed, a.jobs, a.judgements = root, 1, 2, judgements
        project = SelfCheckProject(a)
        every, chosen = choose(project, root, 0, 1, [])
        results = run_mutants(project, root, os.path.join(tmp, 'work'), 2, chosen,
                              lambda s: None)
        runs = [dict(commit='-', seed=1, sample=len(chosen), of=len(every), files=1, only=[],
                     seconds=0, jobs=2)]
        text, total, surv = report(project, results, runs, read_judgements(judgements), a)
        ids = sorted(r['id'] for r in surv)
        assert ids == sorted([equivalent, planted]), 'survivors: %r' % ids
        assert 'equivalent: 10 is returned either way' in text, text
        assert 'constant 10 -> 9: `if (v > 10) return 10;`  \n  gap: not judged yet' in text, text
        negated = [r for r in results if r['what'] == 'condition of if negated']
        assert negated and negated[0]['verdict'] == 'killed', negated
        assert total['survived'] == 1 and total['equivalent'] == 1, total
        # The same judgement written for another place (the line's
        # surroundings changed) judges nothing: the survivor is a gap that
        # asks for a run again.
        stale = os.path.join(tmp, 'stale.txt')
        open(stale, 'w').write(equivalent + ' | ' + place_of(src.replace('return v;', 'return -v;'),
                                                          2) + ' | equivalent: 10 either way\n')
        text3, total3, _ = report(project, results, runs, read_judgements(stale), a)
        assert total3['equivalent'] == 0 and total3['survived'] == 2, total3
        assert 'gap: judged at another place' in text3, text3
        # A file with nothing measured says so, a timeout counts apart.
        hung = dict(path='lib/other.c', line=1, col=0, what='x', verdict='timeout',
                    id='lib/other.c | x | x', by='unit (timeout)')
        text4, total4, _ = report(project, [hung], runs, read_judgements(judgements), a)
        assert '| lib/other.c | 0 | 1 | 0 | 0 | nothing measured |' in text4, text4
        assert total4['timeout'] == 1 and total4['killed'] == 0, total4
        # A run of the gaps again takes the planted survivor alone: not the
        # one judged equivalent, nor any killed one.
        again = [mutant_id(*c) for c in gaps_of(chosen, results, read_judgements(judgements))]
        assert again == [planted], 'gaps to run again: %r' % again
        # A stored result of a line that has only moved (lines added above it)
        # stands for its mutant at the line it moved to, for a resumed run as
        # for the report.
        first = results[0]
        moved = {k: v for k, v in first.items() if k != 'place'}
        moved['line'] += 3
        assert [(r['line'], r['id']) for r in relocated([moved], every)] == [
            (first['line'], first['id'])]
        # and so does one that knows its place, where that place is the same
        assert [(r['line'], r['id']) for r in relocated([dict(first, line=first['line'] + 3)],
                                                        every)] == [(first['line'], first['id'])]
        # A run stopped after some mutants goes on with exactly the others.
        left = not_yet_run(chosen, results[:3])
        assert len(left) == len(chosen) - 3 and not not_yet_run(chosen, results), left
        assert not any(same_mutant(r, c) for r in results[:3] for c in left)
        assert open(os.path.join(root, 'lib', 'clamp.c')).read() == src, 'the tree was changed'
        # A command's processes end with it: one left running in the
        # background is killed, and a command over its time is stopped.
        def state_of(pid):
            """'' or 'Z' once pid ends, within 30 s however loaded the machine."""
            for _ in range(300):
                try:
                    state = open('/proc/%d/stat' % pid).read().split(') ')[-1][:1]
                except FileNotFoundError:
                    state = ''
                if state in ('', 'Z'):
                    break
                time.sleep(0.1)
            return state
        rc, out = run(['sh', '-c', 'sleep 60 >/dev/null 2>&1 & echo $!'], tmp, 30)
        state = state_of(int(out.split()[0]))
        assert rc == 0 and state in ('', 'Z'), 'the background process still runs: %r' % state
        t0 = time.time()
        assert run(['sleep', '60'], tmp, 1) == ('timeout', '') and time.time() - t0 < 20
        # one that left the group for a session of its own is ended as well
        rc, out = run(['sh', '-c', 'setsid sleep 60 >/dev/null 2>&1 & echo $!'], tmp, 30)
        state = state_of(int(out.split()[0]))
        assert state in ('', 'Z'), 'a process of its own session still runs: %r' % state
        # Code that no build compiles is the same code in whichever tree it
        # is built, whatever the folder its debug lines name: the first of
        # these goes to the second tree.
        dead = [c for c in chosen if c[2][0] == 6]
        same = run_mutants(project, root, os.path.join(tmp, 'work3'), 2, dead, lambda s: None)
        assert dead and [r['verdict'] for r in same] == ['same code'] * len(dead), same
        # A mutant that a later judge's own build refuses is not compiled,
        # not a survivor.
        class Refused(SelfCheckProject):
            def judge(self, tree, changed, where=None):
                return NotCompiled('target')
        few = run_mutants(Refused(a), root, os.path.join(tmp, 'work2'), 1, chosen[:2],
                          lambda s: None)
        assert [(r['verdict'], r['by']) for r in few] == [
            ('not compiled', 'by the target build')] * 2, few
        # A suite that only ran past its time does not end the judging: a later
        # one that fails outright kills the mutant and is tried first from
        # then on; with no such suite the mutant is a timeout.
        class Timing(Project):
            def suites_of(self, tree, judge):
                return [('slow', {'t'}), ('failing', {'t'})]

            def run_suite(self, tree, suite, judge):
                return {'slow': 'slow (timeout)', 'failing': self.fails}[suite[0]]
        tp = Timing(a)
        tp.fails = None
        assert tp.judge_with(root, {'t'}, 'host') == 'slow (timeout)'
        tp.fails = 'failing'
        assert tp.judge_with(root, {'t'}, 'host') == 'failing'
        assert [n for n, _ in tp.in_kill_order(tp.suites_of(root, 'host'), 'host', None)] == [
            'failing', 'slow']
        # The receiver's results get a table of their own, and count in the total.
        rx = dict(path='receiver/core/receiver.cpp', line=1, col=0, what='x', verdict='killed',
                  id='receiver/core/receiver.cpp | x | x', by='unit')
        text2, total2, _ = report(project, results + [rx], runs, read_judgements(judgements), a)
        mine = text2.split('## The receiver')
        assert len(mine) == 2 and '| receiver: core | 1 |' in mine[1], text2
        assert 'receiver: core' not in mine[0] and total2['killed'] == total['killed'] + 1
        # and so do the report's, apart from both
        rp = dict(rx, path='report/log_reader.cpp', id='report/log_reader.cpp | x | x')
        text5, total5, _ = report(project, results + [rx, rp], runs, read_judgements(judgements), a)
        ours = text5.split('## The report')
        assert len(ours) == 2 and '| report: reading the log | 1 |' in ours[1], text5
        assert 'report: ' not in ours[0] and total5['killed'] == total['killed'] + 2, total5
        # The report of stopped runs: their results of the tree's mutants as
        # they are now (not those of a line since changed), each file's count
        # of mutants run beside it.
        stale = dict(results[0], id=results[0]['id'].replace('v > 10', 'v > 12'))
        kept_file = os.path.join(tmp, 'stopped.jsonl')
        open(kept_file, 'w').write(''.join(json.dumps(r) + '\n' for r in results[:3] + [stale]))
        a.report_from = [kept_file]
        got, runs3, counts = stopped_results(a, [project])
        assert len(got) == 3 and counts == {'lib/clamp.c': [3, len(every)]}, (got, counts)
        text3, _, _ = report(project, got, runs3, Judgements(), a, counts)
        assert '| lib/clamp.c | **3 of %d** |' % len(every) in text3, text3
        assert 'a stopped run kept in `../stopped.jsonl`: 3 mutants' in text3, text3
        # A fault sweep is left out for a mutant only on a line it never runs
        # that has code: counted as gcov counts the receiver's lines.
        rx_root = os.path.join(tmp, 'rx')
        os.makedirs(os.path.join(rx_root, 'receiver'))
        open(os.path.join(rx_root, 'receiver', 'clamp.c'), 'w').write(
            'int clamp(int v) {\n  if (v > 10)\n    return 10;\n  return v;\n}\n'
            'const int kLimit = 10;\n')
        open(os.path.join(rx_root, 'main.c'), 'w').write(
            'int clamp(int v);\nint main(void) { return clamp(3) == 3 ? 0 : 1; }\n')
        cc = shutil.which('i686-linux-gnu-gcc') or 'cc'
        for c in ('receiver/clamp.c', 'main.c'):
            subprocess.run([cc, '--coverage', '-O0', '-c', c, '-o', c[:-2] + '.o'], cwd=rx_root,
                           check=True)
        subprocess.run([cc, '--coverage', 'receiver/clamp.o', 'main.o', '-o', 'sweep'],
                       cwd=rx_root, check=True)
        prefix = os.path.join(tmp, 'counts')
        subprocess.run(['./sweep'], cwd=rx_root, check=True,
                       env=dict(os.environ, GCOV_PREFIX=prefix, GCOV_PREFIX_STRIP='0'))
        ran, with_code = ReceiverProject.counted(prefix, rx_root)
        here = 'receiver/clamp.c'
        assert {(here, 2), (here, 4)} <= ran and (here, 3) not in ran, ran
        assert (here, 3) in with_code and (here, 6) not in with_code, with_code
        a.every_sweep = False
        rxp = ReceiverProject(a)
        rxp.lines_run, rxp.lines_with_code = {'faults.x': ran}, with_code
        assert rxp.runs_line('faults.x', (here, 2)), 'a line the sweep runs'
        assert not rxp.runs_line('faults.x', (here, 3)), 'a line the sweep never runs'
        assert rxp.runs_line('faults.x', (here, 6)), 'a line without code goes to every sweep'
        assert rxp.runs_line('cli.y', (here, 3)), 'a suite not counted always runs'
        # The suite that killed a file's last mutant runs first for its next
        # one; another file keeps the usual order.
        class Ordered(Project):
            ran = []

            def suites_of(self, tree, judge='host'):
                return [(n, {'t'}, [], '.', {}, None, 0) for n in ('unit', 'scenario', 'sweep')]

            def run_suite(self, tree, suite, judge):
                self.ran.append(suite[0])
                return suite[0] if suite[0] == self.failing else None
        o = Ordered(a)
        o.failing = 'sweep'
        assert o.judge_with(tmp, {'t'}, 'host', ('a.c', 1)) == 'sweep'
        o.failing, o.ran[:] = 'unit', []
        assert o.judge_with(tmp, {'t'}, 'host', ('a.c', 2)) == 'unit' and o.ran == [
            'sweep', 'unit'], o.ran
        o.ran[:] = []
        assert o.judge_with(tmp, {'t'}, 'host', ('a.c', 3)) == 'unit' and o.ran == ['unit'], o.ran
        o.failing, o.ran[:] = None, []
        assert o.judge_with(tmp, {'t'}, 'host', ('b.c', 1)) is None and o.ran == [
            'unit', 'scenario', 'sweep'], o.ran
        # A suite that fails on the unmutated tree is left out, and what it
        # said is in the log.
        said = []
        ba = A()
        ba.host_only, ba.jobs, ba.suite_timeout = True, 2, 30
        b = Project(ba)
        b._suites = {'host': [(n, {'t'}, ['sh', '-c', c], '.', {}, None, 0) for n, c in (
            ('passes', 'echo fine'), ('fails', 'echo the cause; exit 1'))]}
        os.makedirs(os.path.join(tmp, 'build', 'host'), exist_ok=True)
        b.baseline(tmp, said.append)
        assert [s[0] for s in b._suites['host']] == ['passes'] and b.left_out[-1:] == ['fails']
        assert len(said) == 1 and 'suite fails fails' in said[0] and '| the cause' in said[0], said
    print('mutate self-check: %d mutants, %d killed, planted survivor reported' % (
        len(results), total['killed']))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--root', default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap.add_argument('--sample', type=int, default=600, help='mutants to run (0: all)')
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--jobs', type=int, default=6)
    ap.add_argument('--build-jobs', type=int, default=2)
    ap.add_argument('--only', action='append', default=[], help='regex of source paths')
    ap.add_argument('--changed', metavar='BASE', default=None,
                    help='only the mutants of lines that the branch added or changed since it '
                    'left BASE (git diff BASE...HEAD, and what is not committed yet), every '
                    'judge; writes build/mutate/changed-PART.md and .json, not the report; exits 1 '
                    'while a survivor is not judged')
    ap.add_argument('--where', action='append', default=[], metavar='PATH:LINE[-LAST]',
                    help='only the mutants of these lines (a survivor seen killed by hand, a '
                    'judgement found wrong), every judge; writes build/mutate/where-PART.md '
                    'and .json, not the report')
    ap.add_argument('--part', choices=list(PARTS), default='plug-ins',
                    help='what is mutated: the code that ships on the receiver, the '
                    'stand-in receiver itself, or quorvel-report')
    ap.add_argument('--suite-timeout', type=int, default=60,
                    help='seconds a suite may take before the mutant counts as killed (hangs)')
    ap.add_argument('--memcheck', action='store_true',
                    help='memcheck judges with the scenarios under valgrind too, not only the '
                    'unit tests (about 100 s more a survivor)')
    ap.add_argument('--every-sweep', action='store_true',
                    help='the receiver\'s mutants: run every fault sweep for each, not only '
                    'those that run the mutated line (as counted on a coverage build)')
    ap.add_argument('--host-only', action='store_true',
                    help='judge with the host build alone, not also with the sanitizer build, '
                    'memcheck and the target build')
    ap.add_argument('--out', default=None)
    ap.add_argument('--judgements', default=None)
    ap.add_argument('--list', action='store_true', help='list the mutants and stop')
    ap.add_argument('--gaps', action='store_true',
                    help='run again only the stored survivors not judged equivalent')
    ap.add_argument('--judged', action='store_true',
                    help='run again every mutant that a judgement covers, by every judge, with '
                    'the unit tests (and the scenarios on the host and the target; the suites '
                    'a full run adds, fault sweeps and the rest, these mutants passed when they '
                    'were judged); writes build/mutate/judged.md, not the report')
    ap.add_argument('--resume', nargs='?', const='', default=None, metavar='RESULTS',
                    help='keep the results an earlier run of the same mutants left when it was '
                    'stopped (build/mutate/partial.jsonl, or the file named), and run only the '
                    'rest')
    ap.add_argument('--report', action='store_true',
                    help='write the report from the stored results and stop')
    ap.add_argument('--from', dest='report_from', action='append', default=[],
                    metavar='RESULTS',
                    help='with --report: the results that stopped runs kept (partial.jsonl '
                    'files), of both parts, instead of the stored results')
    ap.add_argument('--self-check', action='store_true')
    args = ap.parse_args()
    if args.self_check:
        self_check()
        return
    args.out = args.out or os.path.join(args.root, 'docs', 'mutation.md')
    args.judgements = args.judgements or os.path.join(args.root, 'tests', 'mutation',
                                                      'judgements.txt')
    if args.report:
        report_only(args)
        return
    if args.resume is not None and (args.gaps or args.judged):
        raise SystemExit('--resume goes with a run of mutants, not with --gaps or --judged')
    project = PARTS[args.part](args)
    if args.changed is not None and (args.gaps or args.judged or args.resume is not None):
        raise SystemExit('--changed is a run of its own, not with --gaps, --judged or --resume')
    lines = changed_lines(args.root, args.changed) if args.changed is not None else None
    for w in args.where:
        path, _, span = w.rpartition(':')
        first, _, last = span.partition('-')
        lines = lines or {}
        lines.setdefault(path, set()).update(range(int(first), int(last or first) + 1))
    every, chosen = choose(project, args.root,
                           0 if args.gaps or args.judged or lines is not None else args.sample,
                           args.seed, args.only, lines)
    store = os.path.join(args.root, 'build', 'mutate', 'results.json')
    if args.gaps:
        if not os.path.exists(store):
            raise SystemExit('--gaps needs the results of an earlier run in %s' % store)
        old = json.load(open(store))
        chosen = gaps_of(chosen, old['results'], read_judgements(args.judgements, args.root))
    if args.judged:
        judged = read_judgements(args.judgements, args.root)
        # every mutant a judgement was written for, at its place or (stale)
        # at another: a stale one runs again to be judged anew
        chosen = [c for c in chosen if judgement_key(mutant_id(*c)) in judged.texts]
    if args.list:
        for path, src, m in chosen:
            print('%s | %s' % (mutant_id(path, src, m), place_of(src, m[0])))
        print('%d of %d mutants' % (len(chosen), len(every)))
        return
    t0 = time.time()
    load0 = os.getloadavg()[0]
    work = os.path.join(args.root, 'build', 'mutate')
    # Each result as it comes, so that a run stopped early is not lost
    # (the report is written at the end only).
    os.makedirs(work, exist_ok=True)
    partial_path = os.path.join(work, 'partial.jsonl')
    earlier, stored = [], []
    stopped = args.resume or partial_path
    if args.resume is not None and os.path.exists(stopped):
        with open(stopped) as fh:
            stored = [json.loads(l) for l in fh if l.strip()]
        # only results of the mutants this run chose count (a stopped run of
        # other files, or of another commit's lines, does not), but none is
        # dropped from the file; a result stands for its mutant where the
        # report counts it, at the line it moved to as well
        ids = {(p, m[0], mutant_id(p, s, m), column(s, m)) for p, s, m in chosen}
        earlier = [r for r in relocated(stored, every)
                   if (r['path'], r['line'], r['id'], r.get('col')) in ids]
        chosen = not_yet_run(chosen, earlier)
        print('mutate: %d results kept from the stopped run, %d mutants to go' % (
            len(earlier), len(chosen)), flush=True)
    partial = open(partial_path, 'w')

    def keep(r):
        partial.write(json.dumps(r) + '\n')
        partial.flush()
    for r in stored if args.resume is not None else []:
        keep(r)

    # a change that touched none of this part's lines builds no copies
    results = run_mutants(project, args.root, work, args.jobs, chosen,
                          lambda s: print(s, flush=True), keep) if chosen else []
    partial.close()
    resumed, results = len(earlier), earlier + results
    if args.judged or args.changed is not None or args.where:
        left = write_judged(args, project, results, time.time() - t0, load0)
        if args.changed is not None and not args.where and left:
            raise SystemExit(1)  # the change is not finished
        return
    # A run replaces what an earlier run found for the files it ran (all of
    # one part, or those --only names); the report covers every file run so
    # far, of both parts.
    runs, kept = [], []
    if args.gaps:
        # the earlier runs stand; only the mutants run again get new results
        kept = [r for r in old['results'] if not any(same_mutant(r, c) for c in chosen)]
        runs = old['runs']
    elif os.path.exists(store):
        old = json.load(open(store))
        if not isinstance(old, dict):
            old = dict(runs=[], results=[])
        ran = {p for p, _, _ in every}
        kept = [r for r in old['results'] if r['path'] not in ran]
        runs = [r for r in old['runs'] if r['files'] - len(ran & set(r['paths'])) > 0]
    machine = '%d cores, load %.1f at the start, %.1f at the end' % (
        os.cpu_count(), load0, os.getloadavg()[0])
    commit = subprocess.run(['git', 'rev-parse', '--short', 'HEAD'], cwd=args.root,
                            capture_output=True, text=True).stdout.strip()
    paths = sorted({p for p, _, _ in every})
    runs.append(dict(commit=commit, seed=args.seed, sample=len(chosen) + resumed, of=len(every),
                     seconds=round(time.time() - t0), jobs=args.jobs, files=len(paths),
                     paths=paths, only=args.only, left_out=project.left_out, gaps=args.gaps,
                     judges=['host'] + project.judges(), machine=machine, resumed=resumed))
    results = kept + results
    with open(store, 'w') as fh:
        json.dump(dict(runs=runs, results=results), fh, indent=1)
    judgements = read_judgements(args.judgements, args.root)
    text, total, surv = report(project, results, runs, judgements, args)
    with open(args.out, 'w') as fh:
        fh.write(text)
    gaps = [r for r in surv if not judgements.of(r).startswith('equivalent')]
    print('mutate: %d mutants, %d killed, %d survived (%d not judged equivalent), %.0f s' % (
        len(results), total['killed'], len(surv), len(gaps), time.time() - t0))
    print('wrote %s' % os.path.relpath(args.out, args.root))


def write_judged(args, project, results, seconds, load0):
    """What every judge made of the mutants the judgements cover (--judged),
    or of those of the lines a branch changed (--changed): the list to judge
    them again by, or to judge the branch's survivors by."""
    judgements = read_judgements(args.judgements, args.root)
    name = 'judged' if args.judged else ('where-' if args.where else 'changed-') + args.part
    count = {}
    for r in results:
        v = 'timeout' if timed_out(r) else r['verdict']
        if v == 'survived':
            v = judgement_verdict(judgements.of(r)) if judgements.of(r) else 'not judged'
        count[v] = count.get(v, 0) + 1
    title = ('# Judged mutants run again' if args.judged else
             '# Mutants of %s' % ', '.join(args.where) if args.where else
             '# Mutants of the lines changed since %s' % args.changed)
    lines = [title, '', ', '.join('%s %d' % kv for kv in sorted(count.items())), '',
             '%d mutants, %d s with %d workers, judged by %s (%d cores, load %.1f at the start, '
             '%.1f at the end)' % (len(results), seconds, args.jobs,
                                   ', '.join(['host'] + project.judges()), os.cpu_count(), load0,
                                   os.getloadavg()[0]), '']
    for r in sorted(results, key=lambda r: (r['path'], r['line'], r['col'])):
        if not args.judged and r['verdict'] != 'survived' and not timed_out(r):
            continue  # of a branch's mutants, what is left to kill or judge
        verdict = r['verdict'] + (' by ' + r['by'] if r['by'] else '')
        lines.append('- %s `%s:%d:%d` %s  \n  %s' % (
            verdict, r['path'], r['line'], r['col'], r['id'].split(' | ')[-1],
            judgements.of(r)))
    out = os.path.join(args.root, 'build', 'mutate', name + '.md')
    with open(out, 'w') as fh:
        fh.write('\n'.join(lines) + '\n')
    with open(os.path.join(args.root, 'build', 'mutate', name + '.json'), 'w') as fh:
        json.dump(results, fh, indent=1)
    left = count.get('not judged', 0) + count.get('timeout', 0)
    if args.changed is not None and not args.where and results:
        # the figures of each branch's run, for the report
        head = subprocess.run(['git', 'rev-parse', '--short', 'HEAD'], cwd=args.root,
                              capture_output=True, text=True).stdout.strip()
        files = sorted({r['path'] for r in results})
        with open(os.path.join(args.root, 'tests', 'mutation', 'changed-runs.jsonl'), 'a') as fh:
            fh.write(json.dumps(dict(part=args.part, base=args.changed, head=head,
                                     mutants=len(results), counts=count, files=files,
                                     seconds=round(seconds), jobs=args.jobs,
                                     judges=['host'] + project.judges(),
                                     load='%.1f to %.1f' % (load0, os.getloadavg()[0]))) + '\n')
    print('mutate: %d mutants, %s; %d left to kill or judge; wrote %s' % (
        len(results), ', '.join('%s %d' % kv for kv in sorted(count.items())), left,
        os.path.relpath(out, args.root)))
    return left


def report_only(args):
    """docs/mutation.md again from the stored results, with the judgements as
    they are now (after judging survivors, no mutant needs to run again); or,
    with --from, from the results that stopped runs kept, each file's count
    of mutants run beside it."""
    judgements = read_judgements(args.judgements, args.root)
    if args.report_from:
        results, runs, counts = stopped_results(args)
    else:
        store = os.path.join(args.root, 'build', 'mutate', 'results.json')
        old = json.load(open(store))
        results, runs, counts = old['results'], old['runs'], None
    text, total, surv = report(Project(args), results, runs, judgements, args, counts)
    with open(args.out, 'w') as fh:
        fh.write(text)
    gaps = [r for r in surv if not judgements.of(r).startswith('equivalent')]
    print('mutate: %d mutants, %d survived, %d not judged equivalent' % (
        len(results), len(surv), len(gaps)))


def stopped_results(args, projects=None):
    """The results in the files --from names that are of the tree's mutants
    as they are now, the later of two results of one mutant; a run line per
    file, and per source file the mutants it has and the number run. A
    result is of a mutant now when its line's text, mutation and column are
    the same: at the same line, or at the line it moved to (lines added or
    removed above it), the n-th of a text's places in the file for the n-th
    of the stored ones. A result that knows its place (the line and those
    around it) counts only at that place."""
    every = []
    for project in projects or (Project(args), ReceiverProject(args), ReportProject(args)):
        every += choose(project, args.root, 0, args.seed, [])[0]
    counts = {}
    for p, _, _ in every:
        counts[p] = [0, counts.get(p, [0, 0])[1] + 1]
    results, runs = {}, []
    for f in args.report_from:
        kept = 0
        for r in relocated([json.loads(l) for l in open(f) if l.strip()], every):
            k = (r['path'], r['line'], r['id'], r.get('col'))
            kept += k not in results
            results[k] = r
        runs.append(dict(stopped=os.path.relpath(os.path.abspath(f), args.root), sample=kept))
    for key in results:
        counts[key[0]][0] += 1
    return list(results.values()), runs, counts


def relocated(stored, every):
    """The stored results that are of the mutants of `every` (the tree's
    mutants as they are now), each at its mutant's line now and with its
    place, the later of two results of one mutant: the rule stopped_results
    tells, for the report and for a resumed run alike."""
    now, places = {}, {}
    for p, s, m in every:
        key = (p, mutant_id(p, s, m), column(s, m))
        now.setdefault(key, []).append(m[0])
        places[key + (m[0],)] = place_of(s, m[0])
    by_key = {}
    for r in stored:
        by_key.setdefault((r['path'], r['id'], r.get('col')), {})[r['line']] = r
    out = []
    for key, by_line in by_key.items():
        lines = sorted(set(now.get(key, [])))
        # results that know their place stand at a line of that place, their
        # own or, when lines were added or removed above it, the one it moved
        # to; the others follow their lines in order when the count is the same
        unplaced = sorted(l for l, r in by_line.items() if 'place' not in r)
        if len(unplaced) == len(lines):
            pairs = list(zip(unplaced, lines))
        else:
            pairs = [(l, l) for l in unplaced if l in lines]
        # (after the others, so that a later result of a place wins)
        placed = [(l, r) for l, r in sorted(by_line.items()) if 'place' in r]
        own = {l for l, r in placed if l in lines and places[key + (l,)] == r['place']}
        taken = set(own)
        pairs += [(l, l) for l in sorted(own)]
        for l, r in placed:
            at = [x for x in lines if x not in taken and places[key + (x,)] == r['place']]
            if l not in own and at:
                pairs.append((l, at[0]))
                taken.add(at[0])
        for was, line in pairs:
            r = dict(by_line[was], line=line)
            place = places[key + (line,)]
            if r.get('place', place) != place:
                continue  # its surroundings changed: to run again
            r['place'] = place
            out.append(r)
    return out


PARTS = {'plug-ins': Project, 'receiver': ReceiverProject, 'report': ReportProject}

if __name__ == '__main__':
    main()
