#!/bin/sh
# The demo: a CAM error, the watchdog's countdown and reset, in the stand-in receiver.
set -e
cd "$(dirname "$0")/.."
build/host/bin/tapsim --trace scenarios/demo.scn
