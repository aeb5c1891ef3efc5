#!/usr/bin/env python3
"""make_page.py TEMPLATE.html PROGRAM.wasm OUT.html: the report page, with the
compiled report program in it as base64, so that the one file is all an
owner needs and the page loads nothing."""
import base64
import os
import sys

MARK = "@WASM_BASE64@"


def main():
    template, wasm, out = sys.argv[1:4]
    with open(template, encoding="utf-8") as f:
        page = f.read()
    if page.count(MARK) != 1:
        sys.exit("make_page: %s must hold %s once" % (template, MARK))
    with open(wasm, "rb") as f:
        program = base64.b64encode(f.read()).decode("ascii")
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    tmp = out + ".part"
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        f.write(page.replace(MARK, program))
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
