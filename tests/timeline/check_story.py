#!/usr/bin/env python3
"""The story of the demo tells what happened: every reset call at its tick, by
the plug-in whose row was current, every answer a client got, and the waits
between a countdown's end and the next reset. The trace is the witness."""
import re
import subprocess
import sys


def run(tapsim, *args):
    r = subprocess.run([tapsim, *args], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("tapsim %s failed:\n%s%s" % (" ".join(args), r.stdout[-2000:], r.stderr))
    return r.stdout


def main():
    tapsim, scenario = sys.argv[1], sys.argv[2]
    trace = run(tapsim, "--trace", scenario)
    story = run(tapsim, "--story", scenario)
    problems = []

    calls = re.findall(r"^(\d+)\s+\S+\s+(Cam_ForcedReset|Cam_Init)\((-?\d+)\) called by (\S+):",
                       trace, re.M)
    told = re.findall(r"^tick\s+(\d+)\s+\S+ \S+  RESET: (\S+) calls the firmware's "
                      r"(Cam_ForcedReset|Cam_Init)\((-?\d+)\)", story, re.M)
    if len(calls) < 5:
        problems.append("the demo makes %d reset calls; nothing much to compare" % len(calls))
    if sorted((int(t), r, int(s), b) for t, r, s, b in calls) != \
       sorted((int(t), r, int(s), b) for t, b, r, s in told):
        problems.append("resets told %s\n  differ from the calls %s" % (told, calls))

    # The client's five requests: four resets made, the fifth refused, in that order.
    answers = re.findall(r"^tick\s+(\d+) .* asked 0x8E0AFFFF to (reset [^(]+) \(service 0x[0-9A-F]+\); "
                         r"the answer it got: Finished, return value (\d): (.*)$", story, re.M)
    want = [("reset the selected slot", "1"), ("reset both slots", "1"), ("reset slot 0", "1"),
            ("reset slot 1", "1"), ("reset slot 1", "0")]
    if [(what.strip(), rv) for _, what, rv, _ in answers] != want:
        problems.append("answers told %s, expected %s" % (answers, want))
    if answers and not answers[-1][3].startswith("refused"):
        problems.append("the refusal is told as %r" % answers[-1][3])

    # The waits: after each automatic reset the countdown starts again only
    # after 15 s of rest, and its too-early requests are one line with a count.
    starts = [int(t) for t in re.findall(r"^tick\s+(\d+) .* Quorvel logs: Start counter$", story, re.M)]
    resets = [int(t) for t, _, _, _ in told]
    for r in resets[:1]:
        later = [s for s in starts if s > r]
        if not later or later[0] - r != 1500:
            problems.append("after the reset at tick %d the countdown starts at %s, not 1500 ticks later"
                            % (r, later[:1]))
    repeats = re.findall(r"Reset request too early\n\s+\(the same (\d+) more times, the last at tick (\d+)\)",
                         story)
    if [(int(n), int(t)) for n, t in repeats] != [(498, 600), (498, 2600)]:
        problems.append("the too-early requests are told as %s" % repeats)

    # Idle events that changed nothing are left out.
    if len(story.splitlines()) > len(trace.splitlines()) / 20:
        problems.append("the story has %d lines for a trace of %d" %
                        (len(story.splitlines()), len(trace.splitlines())))
    if problems:
        sys.exit("\n".join(problems))
    print("%d resets, %d answers and %d waits told" % (len(told), len(answers), len(repeats)))


if __name__ == "__main__":
    main()
