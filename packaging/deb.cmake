# Debian packages of a workstation install, made by `cpack -G DEB` in a build
# configured for the system's prefix; scripts/deb-packages does it with
# Debian's build flags (docs/install.md, "Debian packages").
#
# One package per install component, the local transport with the tools
# that run on it:
#   libcallhome1               runtime: the library and its soname link
#   libcallhome-dev            development: the headers, the namelink,
#                              callhome.pc, the CMake package, libcallhome(3),
#                              share/doc/callhome (the pages, the example)
#   callhome-tools             tools and local_transport: callhome,
#                              callhome-sim, their pages and completion, the
#                              pytest plugin's project; the local transport
#                              with vesk_local.h and its package files
#   libcallhome-vesk-test-dev  test_transport: the recording test transport,
#                              vesk_test.h and its package files
# Each package also carries /usr/share/doc/PACKAGE/copyright and
# changelog.Debian.gz, from components of their own that a plain
# `cmake --install` leaves out (EXCLUDE_FROM_ALL): they belong to the
# packages, not to an install.
#
# Dependencies: dpkg-shlibdeps gives each package's system libraries (GLib,
# json-glib, libsoup, libc, libstdc++); the packages of one build depend on
# one another at exactly their version, since the tools, the package files
# and the library are one build. libcallhome.so.1's libvesk.so has no
# package: it is the platform's on a device and, on a workstation, the local
# or the test transport that a program's run path names.

set(_deb_components runtime development tools local_transport)
if(CALLHOME_INSTALL_TEST_TRANSPORT)
  list(APPEND _deb_components test_transport)
endif()

set(CALLHOME_DEB_MAINTAINER "libcallhome developers <maintainers@example.org>"
    CACHE STRING "The Maintainer field of the Debian packages")
set(CALLHOME_DEB_RELEASE 1 CACHE STRING "The Debian revision of the packages (1.0.0-REVISION)")

# PACKAGE: its name, its group (one package), Section, and description (a
# summary line, then the long text).
set(_deb_packages runtime development tools)
set(_deb_runtime_name libcallhome1)
set(_deb_runtime_section libs)
set(_deb_runtime_description "client library of the call-home service
libcallhome lets the processes of a network device raise alerts, keep their
service information current, register alert-group types, relay a client's
message to its HTTP destination, turn the call-home service on and receive
its privacy notifications, over the device's message transport (libvesk.so).
.
This package holds the shared library. On a workstation, libvesk.so is the
local transport of callhome-tools or the test transport of
libcallhome-vesk-test-dev.")
set(_deb_development_name libcallhome-dev)
set(_deb_development_section libdevel)
set(_deb_development_description "client library of the call-home service (development files)
libcallhome lets the processes of a network device use the device's
call-home service over its message transport (libvesk.so).
.
This package holds the headers callhome.h and vesk.h, the pkg-config file
callhome.pc, the CMake package (find_package(callhome)), the manual page
libcallhome(3), and the documentation in /usr/share/doc/callhome with the
example device program and its pytest suite.")
set(_deb_tools_name callhome-tools)
set(_deb_tools_section utils)
set(_deb_tools_description "call-home service simulator and command, with the local transport
callhome-sim stands in for a network device's call-home service on a
workstation; callhome sends every kind of request to it, or decodes a
payload. Both run on the local transport, a libvesk.so over Unix datagram
sockets, which programs of one's own link too (vesk_local.h,
callhome-vesk-local.pc, find_package(callhome COMPONENTS vesk_local)).
.
This package holds the two tools, their manual pages and bash completion,
the project of the pytest plugin pytest-callhome (/usr/share/callhome/python)
and the local transport with its header and package files.")
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libglib2.0-dev, pkg-config")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SUGGESTS "callhome-tools, libcallhome-vesk-test-dev")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "libcallhome-dev")
if(CALLHOME_INSTALL_TEST_TRANSPORT)
  list(APPEND _deb_packages test_transport)
  set(_deb_test_transport_name libcallhome-vesk-test-dev)
  set(_deb_test_transport_section libdevel)
  set(_deb_test_transport_description "recording test transport of libcallhome
libcallhome lets the processes of a network device use the device's
call-home service over its message transport (libvesk.so).
.
This package holds a libvesk.so that scripts every result and records every
call, with its control header vesk_test.h, callhome-vesk-test.pc and
find_package(callhome COMPONENTS vesk_test), for testing programs that use
libcallhome without a device.")
  set(CPACK_COMPONENT_TEST_TRANSPORT_DEPENDS development)
endif()
set(CPACK_COMPONENT_LOCAL_TRANSPORT_GROUP tools)

# The Debian changelog of the release, dated as the man pages are
# (CALLHOME_SOURCE_DATE_EPOCH, manpages.cmake), through string(TIMESTAMP),
# which reads SOURCE_DATE_EPOCH; without the pages, from SOURCE_DATE_EPOCH
# when set, else now.
set(_deb_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(CALLHOME_SOURCE_DATE_EPOCH)
  set(ENV{SOURCE_DATE_EPOCH} "${CALLHOME_SOURCE_DATE_EPOCH}")
endif()
string(TIMESTAMP _deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${_deb_saved_epoch}")
set(_deb_version "${PROJECT_VERSION}-${CALLHOME_DEB_RELEASE}")
set(_deb_changelog_text "libcallhome (${_deb_version}) unstable; urgency=medium

  * libcallhome ${PROJECT_VERSION}, packaged with cpack.

 -- ${CALLHOME_DEB_MAINTAINER}  ${_deb_date}
")
foreach(_pkg IN LISTS _deb_packages)
  set(_name "${_deb_${_pkg}_name}")
  string(TOUPPER "${_pkg}" _PKG)
  set(CPACK_COMPONENT_${_PKG}_GROUP ${_pkg})
  set(CPACK_DEBIAN_${_PKG}_PACKAGE_NAME ${_name})
  set(CPACK_DEBIAN_${_PKG}_PACKAGE_SECTION ${_deb_${_pkg}_section})
  set(CPACK_DEBIAN_${_PKG}_DESCRIPTION "${_deb_${_pkg}_description}")

  set(_doc "${CMAKE_CURRENT_BINARY_DIR}/deb/${_name}")
  file(WRITE "${_doc}/changelog.Debian" "${_deb_changelog_text}")
  # gzip -9n, as Debian compresses it: no name or time in the header.
  execute_process(COMMAND gzip -9nc "${_doc}/changelog.Debian"
                  OUTPUT_FILE "${_doc}/changelog.Debian.gz" COMMAND_ERROR_IS_FATAL ANY)
  install(FILES "${CMAKE_CURRENT_SOURCE_DIR}/deb/copyright" "${_doc}/changelog.Debian.gz"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${_name}" COMPONENT ${_pkg}_deb EXCLUDE_FROM_ALL)
  set(CPACK_COMPONENT_${_PKG}_DEB_GROUP ${_pkg})
  list(APPEND _deb_components ${_pkg}_deb)
endforeach()

set(CPACK_GENERATOR DEB)
# Equal to CPack's own default, so that it is not put before each package's
# own summary.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_NAME libcallhome)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${CALLHOME_DEB_MAINTAINER}")
set(CPACK_COMPONENTS_ALL ${_deb_components})
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE "${CALLHOME_DEB_RELEASE}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Where dpkg-shlibdeps finds libcallhome.so.1 and libvesk.so, which no
# installed package holds: the dependencies on them are the ones above.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    "${PROJECT_BINARY_DIR}" "${PROJECT_BINARY_DIR}/transport/vesk-local")
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/deb/shlibs"
     "libcallhome ${PROJECT_VERSION_MAJOR} ${_deb_runtime_name} (>= ${PROJECT_VERSION})\n")
# The loader's cache is refreshed through dpkg's ldconfig trigger. CPack
# would also write a postinst and a postrm that run ldconfig themselves,
# unless the control files name scripts of their own: the two named here do
# not exist, so the package has none (cpack warns that it cannot add them).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_SOURCE_DIR}/deb/triggers"
    "${CMAKE_CURRENT_BINARY_DIR}/deb/shlibs" "${CMAKE_CURRENT_BINARY_DIR}/deb/none/postinst"
    "${CMAKE_CURRENT_BINARY_DIR}/deb/none/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_SOURCE_DIR}/deb/compress-pages.cmake")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
include(CPack)
