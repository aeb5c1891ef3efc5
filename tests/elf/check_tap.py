#!/usr/bin/env python3
"""Checks a plug-in file as the receiver's loader will see it.

Everything structural comes from readelf; the bytes of the metadata sections
are read from the file at the offsets readelf gives. Every check has a name,
each failure is printed with that name, and the exit status is 1 if any
failed, so one run shows all that is wrong with a file.
"""
import argparse
import os
import re
import subprocess
import sys

NEEDED = ["/tapapi/TMS/libtap.so", "libdl.so.0", "libc.so.0"]

# (section, object, size) in the order the image format lays them out.
META = [
    ("._tap_etcinfo", "__tap_etc_str__", 64),
    ("._tap_description", "__tap_description__", 128),
    ("._tap_author_name", "__tap_author_name__", 64),
    ("._tap_program_name", "__tap_program_name__", 64),
    ("._tap_id", "__tap_ud__", 4),
    ("._tap_header", "__tap_Header__", 32),
]

HEADER = b"TFAPMIPS" + (16).to_bytes(4, "little") + bytes(20)

# What each delivered plug-in must say about itself; None: any non-empty text.
VALUES = {
    "Quorvel": {
        "id": 0x8E0AFFFF,
        "._tap_program_name": b"Quorvel V1.8",
        "._tap_description": b"Magically resets your CAM",
        "._tap_author_name": None,
        "._tap_etcinfo": b"May  5 2012",
    },
    "TestQuorvel_TAPCOM": {
        "id": 0x8E0A4711,
        "._tap_program_name": b"TestQuorvel_TAPCOM",
        "._tap_description": b"Tests Quorvels TAPCOM function",
        "._tap_author_name": None,
        "._tap_etcinfo": b"May  5 2012",
    },
}

# The loader looks these up by name.
EXPORTED_FUNCS = ["__TAP_Init_", "TAP_Main", "TAP_EventHandler", "abort", "_init", "_finit"]

# The watchdog's module variables carry the names of firmware symbols; one that
# leaks into the dynamic symbol table would take the firmware's place for
# every other plug-in and for the firmware itself.
MODULE_VARS = [
    "_svcStatus", "_state", "_checktime", "_nextresettime", "counter", "_svcType",
    "_svcNum", "_timeout", "_badsq", "_slot", "_checksub", "_debug", "_key0code",
    "_key1code", "_end", "pvr", "Cam_ForcedReset", "_currentSelectedCam",
    "debugpuffer", "debugTS", "debugfile", "Sec",
]

MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def run(readelf, *args):
    r = subprocess.run([readelf, "-W", *args], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("%s %s: %s" % (readelf, " ".join(args), r.stderr.strip()))
    return r.stdout


def parse_header(text):
    h = {}
    for line in text.splitlines():
        m = re.match(r"^\s+([^:]+):\s+(.*)$", line)
        if m:
            h[m.group(1).strip()] = m.group(2).strip()
    return h


def parse_sections(text):
    secs = []
    for line in text.splitlines():
        m = re.match(r"^\s*\[\s*(\d+)\]\s+(.*)$", line)
        if not m or m.group(1) == "0":
            continue
        t = m.group(2).split()
        if len(t) == 10:
            flags, rest = t[6], t[7:]
        elif len(t) == 9:
            flags, rest = "", t[6:]
        else:
            continue
        secs.append({
            "index": int(m.group(1)), "name": t[0], "type": t[1],
            "addr": int(t[2], 16), "off": int(t[3], 16), "size": int(t[4], 16),
            "flags": flags, "align": int(rest[2]),
        })
    return secs


def parse_segments(text):
    segs = []
    pat = re.compile(r"^\s*(\w+)\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+"
                     r"(0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s+(.*?)\s+(0x[0-9a-f]+)$")
    for line in text.splitlines():
        m = pat.match(line)
        if m:
            segs.append({"type": m.group(1), "off": int(m.group(2), 16),
                         "vaddr": int(m.group(3), 16), "filesz": int(m.group(5), 16),
                         "flags": m.group(7).replace(" ", "")})
    return segs


def parse_dynamic(text):
    tags = []
    for line in text.splitlines():
        m = re.match(r"^\s*0x[0-9a-f]+\s+\((\w+)\)\s+(.*)$", line)
        if m:
            tags.append((m.group(1), m.group(2).strip()))
    return tags


def parse_dynsyms(text):
    syms = []
    pat = re.compile(r"^\s*\d+:\s+([0-9a-f]+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s*(\S*)")
    for line in text.splitlines():
        m = pat.match(line)
        if not m or not m.group(7):
            continue
        size = m.group(2)
        syms.append({"value": int(m.group(1), 16),
                     "size": int(size, 16) if size.startswith("0x") else int(size),
                     "type": m.group(3), "bind": m.group(4), "vis": m.group(5),
                     "ndx": m.group(6), "name": m.group(7)})
    return syms


def defined_names(readelf, path, only_tap_objects=False):
    names = set()
    for s in parse_dynsyms(run(readelf, "--dyn-syms", path)):
        if s["ndx"] == "UND" or s["bind"] not in ("GLOBAL", "WEAK"):
            continue
        if only_tap_objects and not (s["name"].startswith("TAP_") and s["type"] == "OBJECT"):
            continue
        names.add(s["name"])
    return names


class Report:
    def __init__(self):
        self.failed = []
        self.passed = 0

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
        else:
            self.failed.append(name)
            print("FAIL %s%s" % (name, ": " + detail if detail else ""))
        return ok


def check_text(rep, name, data, want):
    """A zero-terminated text field, the rest of it zero bytes."""
    end = data.find(b"\0")
    if not rep.check(name + ".terminated", end >= 0, "no zero byte in the field"):
        return
    text = data[:end]
    rep.check(name + ".zero_padded", data[end:] == bytes(len(data) - end),
              "bytes after the terminator are not all zero")
    if want is None:
        rep.check(name + ".text", len(text) > 0, "empty")
    else:
        rep.check(name + ".text", text == want, "%r, expected %r" % (text, want))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--readelf", required=True)
    ap.add_argument("--build", required=True, choices=["host", "target"])
    ap.add_argument("--stubs", required=True, help="folder of the link stubs libdl.so.0, libc.so.0")
    ap.add_argument("--libtap", required=True)
    ap.add_argument("--sanitized", action="store_true",
                    help="the sanitizer run-time's names come from the receiver process")
    ap.add_argument("file")
    a = ap.parse_args()

    plugin = os.path.splitext(os.path.basename(a.file))[0]
    rep = Report()
    if not rep.check("plugin.known", plugin in VALUES, "no metadata values for %r" % plugin):
        return 1
    values = VALUES[plugin]

    with open(a.file, "rb") as f:
        image = f.read()

    # --- ELF header
    h = parse_header(run(a.readelf, "-h", a.file))
    rep.check("elf.class", h.get("Class") == "ELF32", h.get("Class", "?"))
    rep.check("elf.little_endian", "little endian" in h.get("Data", ""), h.get("Data", "?"))
    rep.check("elf.shared_object", h.get("Type", "").startswith("DYN"), h.get("Type", "?"))
    machine = h.get("Machine", "")
    if a.build == "target":
        rep.check("elf.machine", machine.startswith("MIPS"), machine)
        flags = int(h.get("Flags", "0x0").split(",")[0], 16)
        rep.check("elf.mips32r1", flags & 0xF0000000 == 0x50000000,
                  "e_flags 0x%08x: architecture is not MIPS32 release 1" % flags)
        rep.check("elf.o32", flags & 0x0000F000 == 0x00001000, "e_flags 0x%08x: not o32" % flags)
        rep.check("elf.pic", flags & 0x2 != 0, "e_flags 0x%08x: PIC flag missing" % flags)
    else:
        rep.check("elf.machine", machine == "Intel 80386", machine)

    # --- sections
    secs = parse_sections(run(a.readelf, "-S", a.file))
    by_name = {s["name"]: s for s in secs}
    segs = parse_segments(run(a.readelf, "-l", a.file))
    rx = next((s for s in segs if s["type"] == "LOAD" and "R" in s["flags"] and "E" in s["flags"]
               and "W" not in s["flags"]), None)
    rep.check("segment.rx_load", rx is not None, "no read-and-execute LOAD segment")

    rodata = by_name.get(".rodata")
    if rep.check("sections.rodata", rodata is not None, "no .rodata"):
        after = [s["name"] for s in secs if s["index"] > rodata["index"]][:len(META)]
        rep.check("sections.order", after == [m[0] for m in META],
                  "after .rodata: %s" % ", ".join(after))

    dynsyms = parse_dynsyms(run(a.readelf, "--dyn-syms", a.file))
    for sname, oname, size in META:
        tag = "meta" + sname[len("._tap"):]
        s = by_name.get(sname)
        if not rep.check(tag + ".present", s is not None, "section %s missing" % sname):
            continue
        rep.check(tag + ".type", s["type"] == "PROGBITS", s["type"])
        rep.check(tag + ".flags", s["flags"] == "A", "flags %r, expected 'A'" % s["flags"])
        rep.check(tag + ".align", s["align"] == 4, "alignment %d" % s["align"])
        rep.check(tag + ".size", s["size"] == size, "size %d, expected %d" % (s["size"], size))
        if rx is not None:
            inside = (rx["vaddr"] <= s["addr"] and s["addr"] + s["size"] <= rx["vaddr"] + rx["filesz"]
                      and rx["off"] <= s["off"] and s["off"] + s["size"] <= rx["off"] + rx["filesz"])
            rep.check(tag + ".in_rx_segment", inside, "not inside the first R E LOAD segment")
        # Exactly one exported object covers the section: the named one.
        inside_syms = [d for d in dynsyms if d["ndx"] == str(s["index"])
                       and d["bind"] in ("GLOBAL", "WEAK")]
        objs = [d for d in dynsyms if d["name"] == oname and d["ndx"] != "UND"]
        rep.check(tag + ".one_object",
                  len(inside_syms) == 1 and inside_syms[0]["name"] == oname,
                  "exported symbols in the section: %s" % [d["name"] for d in inside_syms])
        if rep.check(tag + ".object_exported", len(objs) == 1, "%s not exported" % oname):
            o = objs[0]
            rep.check(tag + ".object_kind",
                      o["type"] == "OBJECT" and o["bind"] == "GLOBAL" and o["vis"] == "DEFAULT",
                      "%s is %s %s %s" % (oname, o["type"], o["bind"], o["vis"]))
            rep.check(tag + ".object_extent", o["value"] == s["addr"] and o["size"] == s["size"],
                      "%s at 0x%x size %d, section at 0x%x size %d"
                      % (oname, o["value"], o["size"], s["addr"], s["size"]))

    def field(name):
        s = by_name.get(name)
        if s is None or s["size"] == 0:
            return None
        return image[s["off"]:s["off"] + s["size"]]

    data = field("._tap_id")
    if data is not None and len(data) == 4:
        want = values["id"].to_bytes(4, "little")
        rep.check("meta_id.bytes", data == want, "%s, expected %s" % (data.hex(" "), want.hex(" ")))
    data = field("._tap_header")
    if data is not None:
        rep.check("meta_header.bytes", data == HEADER, data.hex(" "))
    for sname in ("._tap_program_name", "._tap_author_name", "._tap_description", "._tap_etcinfo"):
        data = field(sname)
        if data is not None:
            check_text(rep, "meta" + sname[len("._tap"):], data, values[sname])
    data = field("._tap_etcinfo")
    if data is not None:
        # Other plug-ins read the date by position: month 0-2, day 4-5, year 7-10.
        d = data[:11].decode("latin-1")
        ok = (len(d) == 11 and d[:3] in MONTHS and d[3] == " " and d[6] == " "
              and re.fullmatch(r" [1-9]|[12][0-9]|3[01]", d[4:6]) is not None
              and d[7:11].isdigit() and data[11:12] == b"\0")
        rep.check("meta_etcinfo.date_form", ok, repr(d))

    # --- dynamic section
    dyn = parse_dynamic(run(a.readelf, "-d", a.file))
    needed = [re.sub(r"^Shared library: \[(.*)\]$", r"\1", v) for t, v in dyn if t == "NEEDED"]
    rep.check("dynamic.needed", needed == NEEDED, "needed %s" % needed)
    init = [v for t, v in dyn if t == "INIT"]
    init_sym = [d for d in dynsyms if d["name"] == "_init" and d["ndx"] != "UND"]
    rep.check("dynamic.init", len(init) == 1 and len(init_sym) == 1
              and int(init[0], 16) == init_sym[0]["value"],
              "INIT %s, _init %s" % (init, [hex(d["value"]) for d in init_sym]))
    tags = {t for t, _ in dyn}
    rep.check("dynamic.sysv_hash", "HASH" in tags and ".hash" in by_name, "no SysV hash table")
    rep.check("dynamic.no_gnu_hash", "GNU_HASH" not in tags and ".gnu.hash" not in by_name,
              "GNU hash table present")
    versioned = [n for n in by_name if n.startswith(".gnu.version")]
    rep.check("dynamic.no_versions",
              not versioned and not tags & {"VERSYM", "VERNEED", "VERDEF"}
              and not any("@" in d["name"] for d in dynsyms),
              "symbol versions: %s" % versioned)
    textrel = "TEXTREL" in tags or any(t == "FLAGS" and "TEXTREL" in v for t, v in dyn)
    rep.check("dynamic.no_textrel", not textrel, "code needs relocating: not position-independent")

    # --- imports: nothing beyond what the receiver's three libraries give
    allowed = (defined_names(a.readelf, os.path.join(a.stubs, "libdl.so.0"))
               | defined_names(a.readelf, os.path.join(a.stubs, "libc.so.0"))
               | defined_names(a.readelf, a.libtap, only_tap_objects=True))
    imports = sorted({d["name"] for d in dynsyms if d["ndx"] == "UND"})
    if a.sanitized:
        imports = [n for n in imports if not n.startswith(("__asan_", "__ubsan_"))]
    extra = [n for n in imports if n not in allowed]
    rep.check("imports.allowed", not extra, "not given by the receiver: %s" % ", ".join(extra))

    # --- exports
    for fn in EXPORTED_FUNCS:
        d = [x for x in dynsyms if x["name"] == fn and x["ndx"] != "UND"]
        rep.check("exports." + fn, len(d) == 1 and d[0]["type"] == "FUNC"
                  and d[0]["bind"] == "GLOBAL" and d[0]["vis"] == "DEFAULT",
                  "not exported as a function")
    leaked = sorted({d["name"] for d in dynsyms if d["name"] in MODULE_VARS})
    rep.check("exports.no_module_vars", not leaked, "in the dynamic symbol table: %s" % ", ".join(leaked))

    if rep.failed:
        print("%s: %d checks failed (%s), %d passed"
              % (a.file, len(rep.failed), ", ".join(rep.failed), rep.passed))
        return 1
    print("%s: all %d checks passed" % (a.file, rep.passed))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, RuntimeError) as e:
        print("FAIL readelf: %s" % e)
        sys.exit(1)
