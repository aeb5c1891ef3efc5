#!/usr/bin/env python3
"""own_project.py SOURCE EXAMPLES: the guide's client plug-in built as a project
of its own, exactly as the guide writes it: its BlueReset.cpp, CMakeLists.txt
and blue.scn copied into a folder outside the tree, then the guide's
build-blue.sh run there with QUORVEL the top folder of the tree; it builds
the plug-in in both builds and runs the scenario in each by ctest. The folder
goes at the end.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

source, examples = sys.argv[1], sys.argv[2]
files = ["BlueReset.cpp", "CMakeLists.txt", "blue.scn", "build-blue.sh"]
# outside the tree: the tests' own temporary folder lies in the build folder
mine = tempfile.mkdtemp(prefix="blue-", dir="/tmp")
try:
    for f in files:
        shutil.copy(os.path.join(examples, f), mine)
    r = subprocess.run(["sh", "-e", "build-blue.sh"], cwd=mine, capture_output=True, text=True,
                       env=dict(os.environ, QUORVEL=os.path.abspath(source)), timeout=540)
    out = r.stdout + r.stderr
    built = [b for b in ("build-host", "build-target")
             if os.path.isfile(os.path.join(mine, b, "BlueReset.tap"))]
    passed = len(re.findall(r"Test +#1: blue \.+ +Passed", out))
    if r.returncode != 0 or built != ["build-host", "build-target"] or passed != 2:
        sys.stdout.write(out)
        sys.exit("the guide's project: status %d, built in %s, blue.scn passed %d times of 2"
                 % (r.returncode, built, passed))
    print("the guide's project built in both builds outside the tree, blue.scn passed in each")
finally:
    shutil.rmtree(mine, ignore_errors=True)
