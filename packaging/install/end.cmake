# Run last by `cmake --install`: refreshes the loader's cache when the
# library went into a folder the loader searches (ldconfig's folders), as
# a system install needs; a DESTDIR install (a package being built) or a
# prefix of one's own needs none. The record tells the uninstall route to
# do the same.
#
# Set by the including rule: CALLHOME_INSTALL_RECORD, CALLHOME_INSTALL_LIBDIR,
# CALLHOME_LIBRARY_NAME (the soname link's file name).
cmake_policy(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/ldconfig.cmake")
set(_library "${CMAKE_INSTALL_PREFIX}/${CALLHOME_INSTALL_LIBDIR}/${CALLHOME_LIBRARY_NAME}")
if("$ENV{DESTDIR}" STREQUAL "" AND "${_library}" IN_LIST CMAKE_INSTALL_MANIFEST_FILES)
  callhome_ldconfig_folder("${CMAKE_INSTALL_PREFIX}/${CALLHOME_INSTALL_LIBDIR}" _searched)
  if(_searched)
    callhome_run_ldconfig()
    file(APPEND "${CALLHOME_INSTALL_RECORD}" "ldconfig\n")
  endif()
endif()
