#!/usr/bin/env python3
"""The release package comes out the same, byte for byte, from the same sources.

A second target build of the two plug-ins is configured in a temporary
folder; its .tap files must equal those of the build under test. Then the
package is made twice, once from each build and from copies of the text
files with other dates and permissions, and the two zip files must be equal
and hold exactly the expected members with the inputs' contents. What an
owner copies, the folder ProgramFiles, holds the watchdog and its settings
only; the guide in the package is the one of docs/ and has every section an
owner needs. The report page is there, the same bytes from both builds, and
self-contained: the report program is in it, and nothing in it names a file
or address to load.
"""
import argparse
import base64
import filecmp
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

PLUGINS = ["Quorvel.tap", "TestQuorvel_TAPCOM.tap"]
EXPECTED = [
    "INSTALL.txt",
    "GUIDE.txt",
    "Report/quorvel-report.html",
    "CHANGELOG.md",
    "LICENSE",
    "ProgramFiles/Quorvel.tap",
    "ProgramFiles/Settings/Quorvel/Quorvel.ini",
    "TestClient/WARNING.txt",
    "TestClient/TestQuorvel_TAPCOM.tap",
]
TEXTS = [("docs", "INSTALL.txt"), ("docs", "receiver-guide.md"), ("docs", "TestClient-WARNING.txt"),
         ("", "CHANGELOG.md"), ("", "LICENSE"), ("watchdog", "Quorvel.ini")]
# What the owner's guide must tell, by the titles of its sections.
GUIDE_SECTIONS = ["Installing", "Checking that it works", "Uninstalling", "The test client",
                  "Every key name ResetKey0 and ResetKey1 accept", "Traps of the settings file",
                  "Where the log goes", "How fast it grows", "Every message",
                  "Is my CAM flaky? The log as a health report"]
# The owner's guide sends no owner to what only the sources have.
DEVELOPER_WORDS = re.compile(r"build/|\bmake \w|tapsim|developer's guide|developer-guide|stand-in|"
                             r"\.scn\b|quorvel-report (?:\[|-)")

failed = []

# What would make a page load something: an element or attribute that
# fetches, a style that imports, a script call that reaches out. (Saving the
# report hands the browser a blob of the page's own, which loads nothing.)
LOADS = re.compile(r"<(?:link|img|iframe|object|embed|audio|video|source|base)\b|<[^>]*\s(?:src|href)\s*=|"
                   r"\.src\s*=|@import|(?-i:\burl\()|\bfetch\s*\(|XMLHttpRequest|WebSocket|EventSource|"
                   r"sendBeacon|\bimport\s*\(|importScripts|https?://|//[a-z0-9.-]+\.[a-z]{2,}/", re.I)


def page_problems(page):
    """Why the page is not a single file that works offline, if it is not."""
    text = page.decode("utf-8")
    problems = ["loads %r" % m.group(0) for m in LOADS.finditer(text)]
    m = re.search(r'const WASM_BASE64 = "([A-Za-z0-9+/=]+)";', text)
    if not m:
        problems.append("no report program in it")
    elif not base64.b64decode(m.group(1)).startswith(b"\0asm"):
        problems.append("its report program is not WebAssembly")
    if "default-src 'none'" not in text:
        problems.append("no content security policy that forbids loading")
    return problems


def check(name, ok, detail=""):
    if not ok:
        failed.append(name)
        print("FAIL %s%s" % (name, ": " + detail if detail else ""))
    return ok


def run(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        sys.stdout.write(r.stdout[-4000:] + r.stderr[-4000:])
        raise RuntimeError("%s: exit status %d" % (" ".join(cmd), r.returncode))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--source", required=True)
    ap.add_argument("--bin", required=True, help="bin folder of the target build under test")
    ap.add_argument("--page", required=True, help="the report page of the build under test")
    a = ap.parse_args()
    pack = [sys.executable, os.path.join(a.source, "scripts", "make_dist.py")]

    with tempfile.TemporaryDirectory(prefix="quorvel-dist-") as tmp:
        # A second build from the same sources, in a folder of another name.
        b2 = os.path.join(tmp, "second-build")
        run(["cmake", "-S", a.source, "-B", b2, "-G", "Ninja",
             "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(a.source, "cmake", "toolchain-target.cmake"),
             "-DCMAKE_BUILD_TYPE=MinSizeRel", "-DTAP_BUILD=target"])
        run(["cmake", "--build", b2, "--target", "Quorvel", "TestQuorvel_TAPCOM", "quorvel_page"])
        bin2 = os.path.join(b2, "bin")
        page2 = os.path.join(b2, "page", "quorvel-report.html")
        check("page_reproducible", filecmp.cmp(a.page, page2, shallow=False),
              "a second build gives another page")
        for p in PLUGINS:
            check("plugin_reproducible." + p,
                  filecmp.cmp(os.path.join(a.bin, p), os.path.join(bin2, p), shallow=False),
                  "a second build gives other bytes")

        # The text files once more, with another date and mode.
        src2 = os.path.join(tmp, "second-source")
        for d, f in TEXTS:
            os.makedirs(os.path.join(src2, d), exist_ok=True)
            dst = os.path.join(src2, d, f)
            shutil.copyfile(os.path.join(a.source, d, f), dst)
            os.chmod(dst, 0o600)
            os.utime(dst, (1700000000, 1700000000))

        z1 = os.path.join(tmp, "one", "quorvel-1.8.zip")
        z2 = os.path.join(tmp, "two", "quorvel-1.8.zip")
        run(pack + ["--bin", a.bin, "--source", a.source, "--page", a.page, "--out", z1])
        run(pack + ["--bin", bin2, "--source", src2, "--page", page2, "--out", z2])
        check("package_reproducible", filecmp.cmp(z1, z2, shallow=False),
              "two packages from the same inputs differ")

        sys.path.insert(0, os.path.join(a.source, "scripts"))
        import guide_text
        with open(os.path.join(a.source, "docs", "receiver-guide.md"), encoding="utf-8") as f:
            guide = guide_text.convert(f.read()).encode("utf-8")
        sources = {
            "INSTALL.txt": os.path.join(a.source, "docs", "INSTALL.txt"),
            "CHANGELOG.md": os.path.join(a.source, "CHANGELOG.md"),
            "LICENSE": os.path.join(a.source, "LICENSE"),
            "Report/quorvel-report.html": a.page,
            "ProgramFiles/Quorvel.tap": os.path.join(a.bin, "Quorvel.tap"),
            "ProgramFiles/Settings/Quorvel/Quorvel.ini": os.path.join(a.source, "watchdog", "Quorvel.ini"),
            "TestClient/WARNING.txt": os.path.join(a.source, "docs", "TestClient-WARNING.txt"),
            "TestClient/TestQuorvel_TAPCOM.tap": os.path.join(a.bin, "TestQuorvel_TAPCOM.tap"),
        }
        with zipfile.ZipFile(z1) as z:
            check("package_intact", z.testzip() is None, "a member fails its CRC")
            names = z.namelist()
            check("package_members", names == EXPECTED, "members %s" % names)
            for n in names:
                if n in sources:
                    with open(sources[n], "rb") as f:
                        check("package_content." + n, z.read(n) == f.read(),
                              "differs from %s" % sources[n])
            check("package_content.GUIDE.txt", z.read("GUIDE.txt") == guide,
                  "not the text of docs/receiver-guide.md")
            text = guide.decode("utf-8")
            for title in GUIDE_SECTIONS:
                check("guide_section." + title, ("\n%s\n" % title) in text, "missing")
            for m in DEVELOPER_WORDS.finditer(text):
                check("guide_for_owners", False, "names %r: %r" % (
                    m.group(0), text[max(0, m.start() - 60):m.end() + 20]))
            check("guide_points_at_page", "Report/quorvel-report.html" in text, "no word of the page")
            for p in page_problems(z.read("Report/quorvel-report.html")):
                check("page_self_contained", False, p)
            check("licence_mit", z.read("LICENSE").startswith(b"MIT License"), "not the MIT licence")
            copied = [n for n in names if n.startswith("ProgramFiles/")]
            check("owner_copies_watchdog_only", copied == [
                "ProgramFiles/Quorvel.tap", "ProgramFiles/Settings/Quorvel/Quorvel.ini"],
                "ProgramFiles/ holds %s" % copied)
            for info in z.infolist():
                check("package_mode." + info.filename, (info.external_attr >> 16) == 0o100644,
                      "mode %o" % (info.external_attr >> 16))

    if failed:
        print("%d checks failed: %s" % (len(failed), ", ".join(failed)))
        return 1
    print("package reproducible: %s" % ", ".join(EXPECTED))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, RuntimeError) as e:
        print("FAIL %s" % e)
        sys.exit(1)
