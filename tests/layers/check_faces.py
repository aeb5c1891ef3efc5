#!/usr/bin/env python3
"""check_faces.py BUILD_DIR SOURCE_DIR: each layer's include path holds the
faces it may lean on and nothing else. A file of one line, `#include X`, is
compiled with the very command the build compiles one of the layer's own
sources with (compile_commands.json): what the layer may include compiles,
what it may not is not found, in every form that reaches past a face
(a parent folder after a face's name, a parent folder of the include path
itself, a folder of the tree by its path)."""
import json
import os
import shlex
import subprocess
import sys
import tempfile

# layer: (a source of the layer whose command is borrowed,
#         includes that must compile, includes that must not be found)
# (the core's words.h includes nothing of the tree: found, it compiles)
CLIMBS = ['<../../firmware/model.h>', '"platform/../receiver/firmware/model.h"',
          '"platform/../receiver/core/words.h"', '<../../core/words.h>']
LAYERS = {
    'observe': ('receiver/observe/events.cpp',
                ['"observe/events.h"', '"platform/tap.h"'],
                CLIMBS + ['"core/receiver.h"', '"model/plugin.h"', '"tapsim/scenario.h"',
                          '"receiver/core/words.h"']),
    'core': ('receiver/core/disk.cpp',
             ['"core/receiver.h"', '"model/firmware_model.h"', '"observe/events.h"'],
             CLIMBS + ['"tapsim/scenario.h"', '"core/../../../firmware/model.h"']),
    'firmware model': ('receiver/firmware/model.cpp',
                       ['"model/firmware_model.h"', '"observe/calendar.h"'],
                       CLIMBS + ['"core/receiver.h"', '"core/task_table.h"',
                                 '"tapsim/scenario.h"']),
    'front end': ('receiver/tapsim/trace.cpp',
                  ['"tapsim/scenario.h"', '"core/receiver.h"', '"observe/story.h"'],
                  CLIMBS + ['"model/firmware_model.h"', '"model/plugin.h"']),
    'plug-in': ('watchdog/Quorvel.cpp',
                ['"platform/tap.h"', '"tap_support/tap_support.h"'],
                CLIMBS + ['"core/receiver.h"', '"observe/events.h"', '"model/plugin.h"',
                          '"receiver/core/words.h"', '"receiver/core/include/core/disk.h"',
                          '"tap_support/../receiver/core/words.h"']),
}
# The planted line's own include is not found, not one nested in a header
# that it did find.
NOT_FOUND = ('planted.cpp:1:', 'No such file or directory')


def commands(build_dir):
    with open(os.path.join(build_dir, 'compile_commands.json')) as f:
        return {os.path.realpath(e['file']): e for e in json.load(f)}


def compiler_line(entry, planted):
    """The entry's command on the planted file: checked only, nothing written."""
    args = entry['arguments'] if 'arguments' in entry else shlex.split(entry['command'])
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in ('-o', '-MF', '-MT', '-MQ'):
            skip = True
        elif a in ('-MD', '-MMD', '-c') or os.path.realpath(os.path.join(entry['directory'], a)) \
                == os.path.realpath(entry['file']):
            pass
        else:
            out.append(a)
    return out + ['-fsyntax-only', planted]


def main():
    build_dir, source_dir = sys.argv[1], sys.argv[2]
    entries = commands(build_dir)
    wrong = []
    with tempfile.TemporaryDirectory() as tmp:
        planted = os.path.join(tmp, 'planted.cpp')
        for layer, (source, allowed, refused) in LAYERS.items():
            entry = entries.get(os.path.realpath(os.path.join(source_dir, source)))
            if entry is None:
                wrong.append('%s: %s is not in compile_commands.json' % (layer, source))
                continue
            for include, may in [(i, True) for i in allowed] + [(i, False) for i in refused]:
                with open(planted, 'w') as f:
                    f.write('#include %s\n' % include)
                r = subprocess.run(compiler_line(entry, planted), cwd=entry['directory'],
                                   capture_output=True, text=True)
                if may and r.returncode != 0:
                    wrong.append('%s: #include %s does not compile:\n%s' % (layer, include, r.stderr))
                elif not may and r.returncode == 0:
                    wrong.append('%s: #include %s compiles' % (layer, include))
                elif not may and not all(s in r.stderr.split('\n')[0] for s in NOT_FOUND):
                    wrong.append('%s: #include %s fails, but not for want of the file:\n%s' %
                                 (layer, include, r.stderr))
                else:
                    print('%s: #include %s %s' % (layer, include,
                                                  'compiles' if may else 'is not found'))
    for w in wrong:
        print(w)
    return 1 if wrong else 0


if __name__ == '__main__':
    sys.exit(main())
