#!/usr/bin/env python3
"""check_links.py NM LAYER=ARCHIVE... [--plant LAYER OBJECT]: the layers lean at the
link only the way their includes do. Each layer's archive needs (its
undefined symbols) only what it defines itself, what the layers under it
define, or what no layer defines (the C and C++ libraries); a symbol that
another layer defines is a call across the fence, unless the short list
below names it. --plant adds an object's needs to a layer's, so that the
check can be seen to fail on a call planted across a fence."""
import os
import subprocess
import sys

# layer: the layers it may lean on
UNDER = {
    'observe': [],
    'core': ['observe'],
    'model': ['observe'],
    'front': ['core', 'observe'],
    'report': ['observe'],
}
# What one layer takes from another on purpose, and why ('*': any layer).
ALLOWED = {
    # the core names no file of the model: the program's model is found at
    # link time (model/firmware_model.h)
    ('core', 'model'): {'_ZN6tapsim19make_firmware_modelERNS_12ModelContextE'},
    # the model stands in the process for these calls of the C library and
    # the loader (libc.cpp), for the plug-ins and everyone else alike: who
    # calls them calls the C library
    ('*', 'model'): {'open', 'read', 'lseek', 'close', 'dlopen', 'dlsym', 'dlclose'},
}


def symbols(nm, path):
    """(defined, undefined) names of an archive or object."""
    out = subprocess.run([nm, '-P', '-A', path], capture_output=True, text=True, check=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 3:
            continue
        name, kind = fields[1], fields[2]
        if kind == 'U':
            undefined.add(name)
        elif kind not in ('N', '?'):
            defined.add(name)
    return defined, undefined


def demangled(names):
    try:
        out = subprocess.run(['c++filt'], input='\n'.join(names), capture_output=True,
                             text=True, check=True).stdout
        return out.splitlines()
    except (OSError, subprocess.CalledProcessError):
        return list(names)


def main():
    args = sys.argv[1:]
    plants = []
    while '--plant' in args:
        i = args.index('--plant')
        plants.append((args[i + 1], args[i + 2]))
        del args[i:i + 3]
    nm, archives = args[0], dict(a.split('=', 1) for a in args[1:])
    unknown = set(archives) - set(UNDER)
    if unknown or not archives:
        print('layers: %s; unknown: %s' % (', '.join(UNDER), ', '.join(sorted(unknown))))
        return 2
    defined, needed = {}, {}
    for layer, path in archives.items():
        defined[layer], needed[layer] = symbols(nm, path)
    for layer, obj in plants:
        d, u = symbols(nm, obj)
        defined[layer] |= d
        needed[layer] |= u
    crossings = []
    for layer in archives:
        mine = defined[layer].union(*(defined[u] for u in UNDER[layer] if u in defined))
        for other in archives:
            if other == layer:
                continue
            allowed = ALLOWED.get((layer, other), set()) | ALLOWED.get(('*', other), set())
            across = (needed[layer] - mine) & defined[other] - allowed
            for name, shown in sorted(zip(sorted(across), demangled(sorted(across)))):
                crossings.append('%s needs %s, which %s defines' % (layer, shown, other))
    for c in crossings:
        print(c)
    if crossings:
        return 1
    print('every layer needs only itself, the layers under it, and the libraries: %s' %
          ', '.join('%s (%d needed)' % (l, len(needed[l])) for l in archives))
    return 0


if __name__ == '__main__':
    sys.exit(main())
