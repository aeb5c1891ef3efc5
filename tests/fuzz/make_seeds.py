#!/usr/bin/env python3
"""Writes the binary seeds of the fuzz corpus (tests/fuzz/corpus/): TAPCOM
blocks and firmware data files, each a valid input or one field off one."""
import os
import struct
import sys

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
MAGIC, VERSION = 0x14011965, 14
QUORVEL, CLIENT = 0x8E0AFFFF, 0x8E0A4711


def put(target, name, data):
    os.makedirs(os.path.join(here, target), exist_ok=True)
    with open(os.path.join(here, target, name), "wb") as f:
        f.write(data)


def block(service, server=QUORVEL, version=VERSION, magic=MAGIC, status=0, p1=0, p2=0):
    return struct.pack("<11I", magic, version, 0, CLIENT, server, status, service, p1, p2, 0, 0)


put("tapcom", "reset_slot0", block(0))
put("tapcom", "reset_slot1", block(1))
put("tapcom", "reset_both", block(0xFFFFFFFF))
put("tapcom", "reset_selected", block(0xFFFFFFFE))
put("tapcom", "unknown_service", block(7, p1=1, p2=2))
put("tapcom", "any_server", block(0, server=0))
put("tapcom", "old_version", block(0, version=13))
put("tapcom", "bad_magic", block(0, magic=0x14011964))
put("tapcom", "answered", block(0, status=4))


def fwdat(records, signature=0x12345678, word8=0, count=None):
    body = b""
    for sysid, remote in records:
        rec = bytearray(348)
        struct.pack_into("<H", rec, 0, sysid)
        struct.pack_into("<I", rec, 320, remote)
        body += bytes(rec)
    n = len(records) if count is None else count
    return struct.pack("<5I", signature, 0, word8, n, 0) + body


put("fwdat", "remote2", fwdat([(22010, 2)]))
put("fwdat", "two_records", fwdat([(1, 0), (22010, 2)]))
put("fwdat", "count_too_big", fwdat([(22010, 2)], count=2))
put("fwdat", "bad_signature", fwdat([(22010, 2)], signature=0x12345679))
put("fwdat", "header_only", fwdat([]))
put("fwdat", "short", fwdat([(22010, 2)])[:19])
sys.exit(0)
