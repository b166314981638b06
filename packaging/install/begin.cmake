# Run first by `cmake --install`: notes which of the install's folders do
# not exist yet, so that the uninstall route (uninstall.cmake) removes the
# folders this install created (the prefix too) once they are empty, and no
# folder that was there before. The record (install_record.txt in the build folder) keeps
# the folders of earlier installs from this build, so that installing twice
# loses nothing.
#
# Set by the including rule: CALLHOME_INSTALL_RECORD, CALLHOME_INSTALL_FOLDERS
# (relative to the prefix).
cmake_policy(VERSION 3.25)
set(_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(_created "")
if(EXISTS "${CALLHOME_INSTALL_RECORD}")
  file(STRINGS "${CALLHOME_INSTALL_RECORD}" _created REGEX "^(folder |ldconfig$)")
endif()
foreach(_folder IN LISTS CALLHOME_INSTALL_FOLDERS)
  # The folder and each of its parents below the prefix.
  while(NOT _folder STREQUAL "" AND NOT _folder STREQUAL ".")
    cmake_path(APPEND _root "${_folder}" OUTPUT_VARIABLE _path)
    if(NOT EXISTS "${_path}")
      list(APPEND _created "folder ${_path}")
    endif()
    cmake_path(GET _folder PARENT_PATH _folder)
  endwhile()
endforeach()
if(NOT EXISTS "${_root}")
  list(APPEND _created "folder ${_root}")  # the prefix itself, when new
endif()
list(REMOVE_DUPLICATES _created)
list(JOIN _created "\n" _lines)
file(WRITE "${CALLHOME_INSTALL_RECORD}" "${_lines}\n")
