# The uninstall route: removes what `cmake --install` installed from this
# build folder, then the folders that install created once they are empty,
# and refreshes the loader's cache where the install did.
#
#   cmake --build BUILD --target uninstall
#   cmake -DCALLHOME_BUILD_DIR=BUILD -P packaging/install/uninstall.cmake
#
# What was installed is what CMake listed in BUILD/install_manifest*.txt
# (one file per `cmake --install`, by component); a file that is gone
# already is skipped. Removing needs the rights installing needed (sudo for
# a system prefix). The lists and the record are removed last, so that a
# second run finds nothing to do.
cmake_policy(VERSION 3.25)
if(NOT CALLHOME_BUILD_DIR OR NOT IS_DIRECTORY "${CALLHOME_BUILD_DIR}")
  message(FATAL_ERROR "uninstall: give the build folder: -DCALLHOME_BUILD_DIR=BUILD")
endif()
include("${CMAKE_CURRENT_LIST_DIR}/ldconfig.cmake")
set(_record "${CALLHOME_BUILD_DIR}/install_record.txt")

file(GLOB _manifests "${CALLHOME_BUILD_DIR}/install_manifest*.txt")
if(NOT _manifests)
  message(STATUS "uninstall: nothing to remove: ${CALLHOME_BUILD_DIR} holds no install_manifest.txt "
                 "(nothing was installed from it, or it was uninstalled already)")
  return()
endif()

set(_removed 0)
set(_failed "")
foreach(_manifest IN LISTS _manifests)
  file(STRINGS "${_manifest}" _files)
  foreach(_file IN LISTS _files)
    if(EXISTS "${_file}" OR IS_SYMLINK "${_file}")
      file(REMOVE "${_file}")
      if(EXISTS "${_file}" OR IS_SYMLINK "${_file}")
        list(APPEND _failed "${_file}")
      else()
        math(EXPR _removed "${_removed} + 1")
      endif()
    endif()
  endforeach()
endforeach()
if(_failed)
  list(JOIN _failed "\n  " _list)
  message(FATAL_ERROR "uninstall: could not remove (permission denied? the install may have "
                      "needed root):\n  ${_list}")
endif()
message(STATUS "uninstall: removed ${_removed} files")

set(_ldconfig FALSE)
if(EXISTS "${_record}")
  file(STRINGS "${_record}" _lines)
  set(_folders "")
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^folder (.+)$")
      list(APPEND _folders "${CMAKE_MATCH_1}")
    elseif(_line STREQUAL "ldconfig")
      set(_ldconfig TRUE)
    endif()
  endforeach()
  # Deepest first, so that a folder's children are gone before it is tried.
  list(SORT _folders ORDER DESCENDING)
  set(_emptied 0)
  foreach(_folder IN LISTS _folders)
    # rmdir removes a folder only when it is empty.
    if(IS_DIRECTORY "${_folder}" AND NOT IS_SYMLINK "${_folder}")
      execute_process(COMMAND rmdir -- "${_folder}" RESULT_VARIABLE _result ERROR_QUIET)
      if(_result EQUAL 0)
        math(EXPR _emptied "${_emptied} + 1")
      endif()
    endif()
  endforeach()
  message(STATUS "uninstall: removed ${_emptied} folders the install had created, now empty")
endif()

if(_ldconfig)
  callhome_run_ldconfig()
endif()
file(REMOVE ${_manifests} "${_record}")
