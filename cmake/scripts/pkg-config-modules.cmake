# Prints the pkg-config modules a configure run of the project asked for,
# one a line: every module named in a pkg_check_modules or pkg_search_module
# call, read from the run's JSON trace (cmake --trace-expand
# --trace-format=json-v1 --trace-redirect=TRACE), so that CMake itself tells
# which calls were made and with which arguments.
# usage: cmake -DTRACE=FILE -DOUTPUT=FILE -P cmake/scripts/pkg-config-modules.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED TRACE OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "usage: cmake -DTRACE=FILE -DOUTPUT=FILE -P ${CMAKE_CURRENT_LIST_FILE}")
endif()

# Options of the two commands; everything else after the prefix is a module,
# possibly with a version condition (glib-2.0>=2.74).
set(_options REQUIRED QUIET NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH IMPORTED_TARGET GLOBAL)
set(_modules "")
file(STRINGS "${TRACE}" _lines REGEX "pkg_(check_modules|search_module)")
foreach(_line IN LISTS _lines)
  string(JSON _cmd ERROR_VARIABLE _err GET "${_line}" cmd)
  if(_err)
    continue()
  endif()
  string(TOLOWER "${_cmd}" _cmd)
  if(NOT _cmd MATCHES "^pkg_(check_modules|search_module)$")
    continue()
  endif()
  string(JSON _count LENGTH "${_line}" args)
  # Argument 0 is the result prefix.
  foreach(_i RANGE 1 ${_count})
    if(_i EQUAL _count)
      break()
    endif()
    string(JSON _arg GET "${_line}" args ${_i})
    if(_arg IN_LIST _options)
      continue()
    endif()
    string(REGEX REPLACE "[<>=].*$" "" _module "${_arg}")
    if(NOT _module STREQUAL "")
      list(APPEND _modules "${_module}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES _modules)
list(SORT _modules)
list(JOIN _modules "\n" _text)
file(WRITE "${OUTPUT}" "${_text}\n")
