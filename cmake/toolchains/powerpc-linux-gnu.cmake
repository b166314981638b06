# The device: 32-bit big-endian PowerPC Linux. CMAKE_SYSROOT is the device's
# sysroot, which holds its libc, its GLib (glib-2.0.pc with its pcre2) and
# the platform's libvesk.so:
#
#   cmake -S . -B build-ppc -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/powerpc-linux-gnu.cmake \
#     -DCALLHOME_DEVICE_SYSROOT=/path/to/sysroot
#
# CALLHOME_DEVICE_SYSROOT may also come from the environment.
# libcallhome.so's segments are aligned to 4 KiB pages, the device kernel's,
# rather than the linker's 64 KiB for PowerPC: for a kernel with larger
# pages, add -DCALLHOME_PAGE_SIZE=65536 (lib/CMakeLists.txt).
# CALLHOME_DEVICE_TRIPLET names the compilers (TRIPLET-gcc, TRIPLET-g++) when
# the device's SDK does not call them powerpc-linux-gnu-gcc/-g++ (Debian's
# g++-powerpc-linux-gnu does). With qemu-ppc installed, the tests can run
# under it, with the sysroot as its library prefix; they also need a
# GoogleTest built for the device (CALLHOME_CROSS_EXTRA_ROOTS), otherwise
# configure with -DCALLHOME_BUILD_TESTS=OFF.

# This file is read again for every try_compile: keep the settings that came
# from the command line or the environment.
if(NOT DEFINED CALLHOME_DEVICE_SYSROOT AND DEFINED ENV{CALLHOME_DEVICE_SYSROOT})
  set(CALLHOME_DEVICE_SYSROOT "$ENV{CALLHOME_DEVICE_SYSROOT}")
endif()
set(CALLHOME_DEVICE_SYSROOT "${CALLHOME_DEVICE_SYSROOT}" CACHE PATH
    "The device's sysroot: its libc, GLib and libvesk.so")
set(CALLHOME_DEVICE_TRIPLET "powerpc-linux-gnu" CACHE STRING
    "Prefix of the device compilers' names (TRIPLET-gcc, TRIPLET-g++)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CALLHOME_DEVICE_SYSROOT CALLHOME_DEVICE_TRIPLET)

if(CALLHOME_DEVICE_SYSROOT STREQUAL "")
  message(FATAL_ERROR
    "powerpc-linux-gnu toolchain: set CALLHOME_DEVICE_SYSROOT (cache or environment) "
    "to the device's sysroot")
endif()
if(NOT IS_DIRECTORY "${CALLHOME_DEVICE_SYSROOT}")
  message(FATAL_ERROR
    "powerpc-linux-gnu toolchain: CALLHOME_DEVICE_SYSROOT is not a folder: ${CALLHOME_DEVICE_SYSROOT}")
endif()

set(CMAKE_SYSROOT "${CALLHOME_DEVICE_SYSROOT}")

set(CALLHOME_CROSS_TRIPLET "${CALLHOME_DEVICE_TRIPLET}")
set(CALLHOME_CROSS_MULTIARCH powerpc-linux-gnu)
set(CALLHOME_CROSS_PROCESSOR powerpc)
set(CALLHOME_EXPECTED_BYTE_ORDER BIG_ENDIAN)
set(CALLHOME_EXPECTED_POINTER_SIZE 4)
if(EXISTS /usr/bin/qemu-ppc)
  set(CALLHOME_CROSS_EMULATOR /usr/bin/env "QEMU_LD_PREFIX=${CALLHOME_DEVICE_SYSROOT}"
                              /usr/bin/qemu-ppc)
endif()

include("${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake")
