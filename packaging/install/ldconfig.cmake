# What the install and the uninstall route share about the loader's cache.
cmake_policy(VERSION 3.25)

# Sets OUT to TRUE when FOLDER is one that ldconfig searches (ld.so.conf and
# its built-in folders), comparing real paths (/lib and /usr/lib are one
# folder on a merged /usr).
function(callhome_ldconfig_folder folder out)
  set(${out} FALSE PARENT_SCOPE)
  find_program(_ldconfig_program ldconfig PATHS /sbin /usr/sbin NO_CACHE)
  if(NOT _ldconfig_program OR NOT IS_DIRECTORY "${folder}")
    return()
  endif()
  # -N -X: list the folders, write nothing.
  execute_process(COMMAND "${_ldconfig_program}" -v -N -X OUTPUT_VARIABLE _listing ERROR_QUIET
                  RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    return()
  endif()
  file(REAL_PATH "${folder}" _wanted)
  string(REGEX MATCHALL "(^|\n)/[^:\n]*:" _lines "${_listing}")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "^\n?(/[^:]*):$" "\\1" _searched "${_line}")
    if(IS_DIRECTORY "${_searched}")
      file(REAL_PATH "${_searched}" _searched)
      if(_searched STREQUAL _wanted)
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
endfunction()

function(callhome_run_ldconfig)
  find_program(_ldconfig_program ldconfig PATHS /sbin /usr/sbin NO_CACHE)
  message(STATUS "Running: ldconfig")
  execute_process(COMMAND "${_ldconfig_program}" RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(WARNING "ldconfig failed (${_result}): run it as root to refresh the loader's cache")
  endif()
endfunction()
