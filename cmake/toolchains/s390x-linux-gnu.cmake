# 64-bit big-endian Linux (s390x), run under qemu-user. The target's libc is
# the one of the cross compiler's packages, in /usr/s390x-linux-gnu.
set(CALLHOME_CROSS_TRIPLET s390x-linux-gnu)
set(CALLHOME_CROSS_PROCESSOR s390x)
set(CALLHOME_EXPECTED_BYTE_ORDER BIG_ENDIAN)
set(CALLHOME_EXPECTED_POINTER_SIZE 8)
set(CALLHOME_CROSS_EMULATOR /usr/bin/env QEMU_LD_PREFIX=/usr/s390x-linux-gnu /usr/bin/qemu-s390x)
include("${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake")
