# Common part of every cross toolchain of this project. A target's own file
# sets a few variables and includes this one:
#
#   CALLHOME_CROSS_TRIPLET         compiler triplet, e.g. s390x-linux-gnu; the
#                                  compilers are TRIPLET-gcc and TRIPLET-g++
#   CALLHOME_CROSS_MULTIARCH       library folder name inside a sysroot
#                                  (default: the triplet; i686 uses i386-linux-gnu)
#   CALLHOME_CROSS_PROCESSOR       CMAKE_SYSTEM_PROCESSOR of the target
#   CALLHOME_CROSS_EMULATOR        command list that runs a target program on
#                                  this machine (optional; tests need it)
#   CALLHOME_EXPECTED_BYTE_ORDER   BIG_ENDIAN or LITTLE_ENDIAN, as the target
#                                  really is; the portability test checks that
#                                  the programs run on such a host
#   CALLHOME_EXPECTED_POINTER_SIZE 4 or 8, likewise
#
# and, where the target's libc is not in /usr/TRIPLET (a device sysroot), sets
# CMAKE_SYSROOT before including this file.
#
# Given on the command line (cache variables, passed on to try_compile):
#
#   CALLHOME_CROSS_GLIB_SYSROOT    folder holding the target's GLib, pcre2 and
#                                  the other libraries found through
#                                  pkg-config (packages unpacked there, see
#                                  scripts/cross-sysroot); default: the
#                                  CMAKE_SYSROOT, else the host's own folders
#                                  for the target's multiarch name
#   CALLHOME_CROSS_EXTRA_ROOTS     further install prefixes built for the
#                                  target, e.g. a cross-built GoogleTest
#
# The target's libc stays where the cross compiler finds it (/usr/TRIPLET or
# the CMAKE_SYSROOT); the GLib folder is only searched and linked against, so
# CMAKE_SYSROOT is never pointed at it.

foreach(_var CALLHOME_CROSS_TRIPLET CALLHOME_CROSS_PROCESSOR
             CALLHOME_EXPECTED_BYTE_ORDER CALLHOME_EXPECTED_POINTER_SIZE)
  if(NOT DEFINED ${_var} OR "${${_var}}" STREQUAL "")
    message(FATAL_ERROR "cross toolchain: ${_var} must be set before including cross-common.cmake")
  endif()
endforeach()
if(NOT CALLHOME_EXPECTED_BYTE_ORDER MATCHES "^(BIG_ENDIAN|LITTLE_ENDIAN)$")
  message(FATAL_ERROR "cross toolchain: CALLHOME_EXPECTED_BYTE_ORDER must be BIG_ENDIAN or LITTLE_ENDIAN")
endif()
if(NOT DEFINED CALLHOME_CROSS_MULTIARCH)
  set(CALLHOME_CROSS_MULTIARCH "${CALLHOME_CROSS_TRIPLET}")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR "${CALLHOME_CROSS_PROCESSOR}")
set(CMAKE_LIBRARY_ARCHITECTURE "${CALLHOME_CROSS_MULTIARCH}")

set(CMAKE_C_COMPILER "${CALLHOME_CROSS_TRIPLET}-gcc")
set(CMAKE_CXX_COMPILER "${CALLHOME_CROSS_TRIPLET}-g++")

# try_compile projects read this file again: hand them the command line's
# settings too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES
     CALLHOME_CROSS_GLIB_SYSROOT CALLHOME_CROSS_EXTRA_ROOTS)

set(_glib_root "${CALLHOME_CROSS_GLIB_SYSROOT}")
if(_glib_root STREQUAL "" AND CMAKE_SYSROOT)
  set(_glib_root "${CMAKE_SYSROOT}")
endif()

# Where target libraries, headers and packages are searched: the target's
# libc folder, the GLib folder and the extra prefixes; programs (compilers,
# readelf, the emulator) come from the host.
if(NOT CMAKE_SYSROOT)
  list(APPEND CMAKE_FIND_ROOT_PATH "/usr/${CALLHOME_CROSS_TRIPLET}")
endif()
if(NOT _glib_root STREQUAL "")
  list(APPEND CMAKE_FIND_ROOT_PATH "${_glib_root}")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${CALLHOME_CROSS_EXTRA_ROOTS})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the target's .pc files, with their paths moved into
# the GLib folder; the host's glib-2.0.pc must never be picked up.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${_glib_root}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${_glib_root}/usr/lib/${CALLHOME_CROSS_MULTIARCH}/pkgconfig:${_glib_root}/usr/lib/pkgconfig:${_glib_root}/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# GLib's own dependencies (pcre2) live beside it, outside the linker's
# search path: -rpath-link lets the link resolve them. At run time an
# executable's build-tree RUNPATH would not reach them (RUNPATH covers only
# the executable's own dependencies), so executables keep the old DT_RPATH,
# which covers all of them; test binaries then also run by hand through the
# bare emulator. Shared libraries keep RUNPATH, so that LD_LIBRARY_PATH
# still picks the transport a library loads, as on a native build. Programs
# with a search path of their own get the folder from the emulator command
# below.
set(_link_flags "")
if(NOT _glib_root STREQUAL "")
  foreach(_dir "${_glib_root}/usr/lib/${CALLHOME_CROSS_MULTIARCH}"
               "${_glib_root}/lib/${CALLHOME_CROSS_MULTIARCH}")
    string(APPEND _link_flags " -Wl,-rpath-link,${_dir}")
  endforeach()
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--disable-new-dtags${_link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_link_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_link_flags}")

# Target programs run through the emulator, with the GLib folder's libraries
# on their search path (cross-run.sh).
if(DEFINED CALLHOME_CROSS_EMULATOR)
  if(_glib_root STREQUAL "" OR CMAKE_SYSROOT)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CALLHOME_CROSS_EMULATOR})
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/cross-run.sh"
        "${_glib_root}/usr/lib/${CALLHOME_CROSS_MULTIARCH}" ${CALLHOME_CROSS_EMULATOR})
  endif()
endif()
