#!/usr/bin/env python3
"""clock_breaks_log.py BREAKS [OUT]: a watchdog's log of a receiver whose
clock breaks BREAKS times, about (to standard output without OUT).

Every ten minutes the clock is set back 590 seconds, in which a CAM froze
once and came back with one reset: a receiver whose clock a bad broadcast
sets over and over. Each setting back breaks the clock twice, where it went
back and where it came past where it stood.
"""
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dense_log  # noqa: E402

START = 1704067200  # 2024-01-01 00:00:00
SETTINGS = "Slot 0 TimeOut 5 Key0 0 Key1 0 CheckSub 0 Func Cam_ForcedReset SQ 25"
RESET = "Reset (Slot 0)! Waiting 15 seconds."


def lines(breaks):
    t = START
    yield t, SETTINGS
    for _ in range((breaks + 1) // 2):
        yield t, "svcStatus Err Main 1000000"
        yield t, "Start counter"
        yield t + 5, RESET
        yield t + 600, "svcStatus Err Main 0"
        t += 600 - 590


def main():
    dense_log.write(lines(int(sys.argv[1])), sys.argv[2] if len(sys.argv) > 2 else None)


if __name__ == "__main__":
    main()
