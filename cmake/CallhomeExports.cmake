# The library's export list, read from the public header itself: every
# declaration that begins with CALLHOME_API is an exported function, and the
# header's section rules ("/* ---- Alert records ---- */") name the family it
# belongs to. The version script, the export test and the API reference's
# table of families are all made from this one reading, so that adding an
# operation to the interface means adding its declaration and its code.
#
# In a build: include(CallhomeExports) and call callhome_read_exports().
# From a script:
#   cmake -DHEADER=include/callhome.h -DWHAT=names|table -DOUTPUT=FILE \
#         -P cmake/CallhomeExports.cmake
# writes the names one a line, or the families as a Markdown table.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

# Sets <names_var> to the exported functions in header order and
# <table_var> to the Markdown table "| Family | Functions |". A line that
# mentions CALLHOME_API but is not read as a declaration stops the build:
# the export list must never silently miss a function.
function(callhome_read_exports header names_var table_var)
  file(STRINGS "${header}" _lines)
  set(_names "")
  set(_family "")
  set(_families "")
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "^/\\* ---- (.+[^ -]) -+ \\*/$")
      set(_family "${CMAKE_MATCH_1}")
      continue()
    endif()
    if(NOT _line MATCHES "CALLHOME_API")
      continue()
    endif()
    # The macro's own definition and its guards.
    if(_line MATCHES "^#")
      continue()
    endif()
    if(NOT _line MATCHES "^CALLHOME_API [A-Za-z_][A-Za-z0-9_ ]*[ *]([a-z_][a-z0-9_]*)\\(")
      message(FATAL_ERROR "${header}: cannot read the exported declaration \"${_line}\"; "
                          "write it as CALLHOME_API <type> <name>(... on one line")
    endif()
    set(_name "${CMAKE_MATCH_1}")
    if(_name IN_LIST _names)
      message(FATAL_ERROR "${header}: ${_name} is declared twice")
    endif()
    if(_family STREQUAL "")
      message(FATAL_ERROR "${header}: ${_name} comes before any section rule")
    endif()
    list(APPEND _names "${_name}")
    string(MAKE_C_IDENTIFIER "${_family}" _key)
    if(NOT _family IN_LIST _families)
      list(APPEND _families "${_family}")
      set(_members_${_key} "")
    endif()
    list(APPEND _members_${_key} "${_name}()")
  endforeach()
  if(NOT _names)
    message(FATAL_ERROR "${header}: no CALLHOME_API declarations found")
  endif()

  set(_table "| Family | Functions |\n| --- | --- |\n")
  foreach(_f IN LISTS _families)
    string(MAKE_C_IDENTIFIER "${_f}" _key)
    list(JOIN _members_${_key} ", " _row)
    string(APPEND _table "| ${_f} | ${_row} |\n")
  endforeach()
  set(${names_var} "${_names}" PARENT_SCOPE)
  set(${table_var} "${_table}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED HEADER OR NOT DEFINED WHAT OR NOT DEFINED OUTPUT)
    message(FATAL_ERROR "usage: cmake -DHEADER=FILE -DWHAT=names|table -DOUTPUT=FILE "
                        "-P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  callhome_read_exports("${HEADER}" _names _table)
  if(WHAT STREQUAL "names")
    list(JOIN _names "\n" _text)
    file(WRITE "${OUTPUT}" "${_text}\n")
  elseif(WHAT STREQUAL "table")
    file(WRITE "${OUTPUT}" "${_table}")
  else()
    message(FATAL_ERROR "WHAT must be names or table, not '${WHAT}'")
  endif()
endif()
