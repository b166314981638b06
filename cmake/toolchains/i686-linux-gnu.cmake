# 32-bit little-endian Linux (i686), run on this x86-64 machine through the
# target's own loader, since the target's libc is only in /usr/i686-linux-gnu.
# Debian names the target's library folders i386-linux-gnu.
set(CALLHOME_CROSS_TRIPLET i686-linux-gnu)
set(CALLHOME_CROSS_MULTIARCH i386-linux-gnu)
set(CALLHOME_CROSS_PROCESSOR i686)
set(CALLHOME_EXPECTED_BYTE_ORDER LITTLE_ENDIAN)
set(CALLHOME_EXPECTED_POINTER_SIZE 4)
# The loader with --library-path /usr/i686-linux-gnu/lib, keeping the
# caller's LD_LIBRARY_PATH in front (see i686-run.sh).
set(CALLHOME_CROSS_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/i686-run.sh")
include("${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake")
