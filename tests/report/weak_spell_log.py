#!/usr/bin/env python3
"""weak_spell_log.py STRETCHES [OUT [--freeze]]: a watchdog's log of one
error spell that never ends, STRETCHES separate stretches of weak signal in
it (to standard output without OUT).

Rain fade that comes and goes for days: "Bad signal quality" and a status
error in turn, a line every five seconds, so that the spell goes on and the
watchdog never counts down. A settings line first. With --freeze the
watchdog counts down once, at the spell's last line but one, so the spell is
a freeze of the CAM all along but for its weak signal.
"""
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dense_log  # noqa: E402

START = 1704067200  # 2024-01-01 00:00:00
SETTINGS = "Slot 0 TimeOut 5 Key0 0 Key1 0 CheckSub 0 Func Cam_ForcedReset SQ 25"


def lines(stretches, freeze=False):
    t = START
    yield t, SETTINGS
    for _ in range(stretches):
        yield t, "Bad signal quality"
        yield t + 5, "svcStatus Err Main 1000000"
        t += 10
    if freeze:
        yield t - 5, "Start counter"


def main():
    dense_log.write(lines(int(sys.argv[1]), "--freeze" in sys.argv[3:]), sys.argv[2] if len(sys.argv) > 2 else None)


if __name__ == "__main__":
    main()
