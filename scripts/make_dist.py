#!/usr/bin/env python3
"""Packs the release: the watchdog and its sample settings file laid out as on
the receiver's disk (the folder ProgramFiles, which the owner copies), the
install note, the owner's guide as plain text made from docs/, the health
report page (one HTML file that an owner opens in a browser), the change log
and the licence, and the test client in a folder of its own with a warning.

The same inputs give the same bytes: members in a fixed order, a fixed date,
fixed permissions and fixed compression, nothing taken from the file system
but the contents.
"""
import argparse
import os
import sys
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import guide_text  # noqa: E402

DATE = (1980, 1, 1, 0, 0, 0)  # the earliest a zip entry can hold


def members(bin_dir, source_dir, page):
    """(name in the package, file it comes from or None when made), in package order."""
    return [
        ("INSTALL.txt", os.path.join(source_dir, "docs", "INSTALL.txt")),
        ("GUIDE.txt", None),
        ("Report/quorvel-report.html", page),
        ("CHANGELOG.md", os.path.join(source_dir, "CHANGELOG.md")),
        ("LICENSE", os.path.join(source_dir, "LICENSE")),
        ("ProgramFiles/Quorvel.tap", os.path.join(bin_dir, "Quorvel.tap")),
        ("ProgramFiles/Settings/Quorvel/Quorvel.ini", os.path.join(source_dir, "watchdog", "Quorvel.ini")),
        ("TestClient/WARNING.txt", os.path.join(source_dir, "docs", "TestClient-WARNING.txt")),
        ("TestClient/TestQuorvel_TAPCOM.tap", os.path.join(bin_dir, "TestQuorvel_TAPCOM.tap")),
    ]


def content(name, src, source_dir):
    if name == "GUIDE.txt":
        with open(os.path.join(source_dir, "docs", "receiver-guide.md"), encoding="utf-8") as f:
            return guide_text.convert(f.read()).encode("utf-8")
    with open(src, "rb") as f:
        return f.read()


def pack(out, bin_dir, source_dir, page):
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    tmp = out + ".part"
    with zipfile.ZipFile(tmp, "w") as z:
        for name, src in members(bin_dir, source_dir, page):
            data = content(name, src, source_dir)
            info = zipfile.ZipInfo(name, DATE)
            info.create_system = 3  # Unix, so that the mode below is read
            info.external_attr = 0o100644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data, compresslevel=9)
    os.replace(tmp, out)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--bin", required=True, help="bin folder of the target build")
    ap.add_argument("--source", required=True, help="source tree")
    ap.add_argument("--page", required=True, help="the report page the build made")
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    try:
        pack(a.out, a.bin, a.source, a.page)
    except OSError as e:
        print("make_dist: %s" % e, file=sys.stderr)
        return 1
    print(a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
