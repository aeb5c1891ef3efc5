#!/usr/bin/env python3
"""dense_log.py RESETS [OUT]: a watchdog's log of a CAM that freezes all day,
RESETS resets in all (to standard output without OUT).

The freezes come in four kinds in turn: one reset brings the CAM back, it
takes three resets within a minute (a burst), another plug-in asks for a
reset of both slots and then for one the watchdog refuses, and rain fade with
a bad request. A freeze every few minutes, a settings line each day: a log of
months, as dense in resets as the watchdog writes them.
"""
import sys
import time

START = 1704067200  # 2024-01-01 00:00:00
SETTINGS = "Slot 0 TimeOut 5 Key0 0 Key1 0 CheckSub 0 Func Cam_ForcedReset SQ 25"
GOOD = "Good TAPCOM request received from CallerID 0x%08X with ServiceID 0x%08X"
BAD = "Bad TAPCOM request received from CallerID 0x%08X with ServiceID 0x%08X"
RESET = "Reset (Slot 0)! Waiting 15 seconds."


def lines(resets):
    t, made, day, kind = START, 0, -1, 0
    while made < resets:
        if (t - START) // 86400 != day:
            day = (t - START) // 86400
            yield t, SETTINGS
        if kind == 0:
            yield t, "svcStatus Err Main 1000000"
            yield t, "Start counter"
            yield t + 5, RESET
            made += 1
            t += 100
        elif kind == 1:
            for k in range(3):
                yield t + 20 * k, "svcStatus Err Main 1000000"
                yield t + 20 * k, "Start counter"
                yield t + 20 * k + 5, RESET
            made += 3
            t += 150
        elif kind == 2:
            yield t, GOOD % (0x81234567, 0x00000003)
            yield t, "Reset (Both, this was slot 0)! Waiting 15 seconds."
            yield t, "Reset (Both, this was slot 1)! Waiting 15 seconds."
            yield t + 5, GOOD % (0x81234567, 0x00000001)
            yield t + 30, "svcStatus Err Main 0"
            made += 1
            t += 100
        else:
            for k in range(4):
                yield t + 15 * k, "Bad signal quality"
            yield t + 70, BAD % (0x8000BEEF, 0x00000099)
            t += 100
        kind = (kind + 1) % 4


def stamp(t):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(t))


def write(records, path=None):
    """The log's lines of (time, message) pairs, into the file `path` or to
    standard output."""
    out = open(path, "w", newline="\n") if path else sys.stdout
    for t, msg in records:
        out.write(stamp(t) + " " + msg + "\n")
    out.close()


def main():
    write(lines(int(sys.argv[1])), sys.argv[2] if len(sys.argv) > 2 else None)


if __name__ == "__main__":
    main()
