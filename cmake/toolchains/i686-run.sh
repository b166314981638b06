#!/bin/sh
# Runs an i686 program on this x86-64 machine through the target's own
# loader: the target's libc is only in /usr/i686-linux-gnu, and the program's
# own interpreter (/lib/ld-linux.so.2) does not exist here. The loader's
# --library-path replaces LD_LIBRARY_PATH, so a search path the caller set
# (a test choosing its transport, say) is put in front, as it would be on
# the target.
# usage: i686-run.sh PROGRAM [ARGUMENT...]
exec /usr/i686-linux-gnu/lib/ld-linux.so.2 \
  --library-path "${LD_LIBRARY_PATH:+$LD_LIBRARY_PATH:}/usr/i686-linux-gnu/lib" "$@"
