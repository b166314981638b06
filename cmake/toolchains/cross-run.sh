#!/bin/sh
# Runs a target program on this machine: adds the folder of the target's
# libraries (GLib and the like, unpacked outside the target's libc folder)
# to the end of LD_LIBRARY_PATH, after whatever the caller set, and runs the
# target's emulator or loader with the program. Programs that set their own
# search path (and so have no build-tree path to that folder) find the
# libraries this way too.
# usage: cross-run.sh LIBRARY_FOLDER EMULATOR... PROGRAM [ARGUMENT...]
libdir=$1
shift
LD_LIBRARY_PATH="${LD_LIBRARY_PATH:+$LD_LIBRARY_PATH:}$libdir"
export LD_LIBRARY_PATH
exec "$@"
