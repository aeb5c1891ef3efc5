#!/bin/sh
# tapsim under memcheck, with tapsim's own arguments ($TAPSIM, $VALGRIND).
exec "$VALGRIND" --error-exitcode=1 --leak-check=no -q "$TAPSIM" "$@"
