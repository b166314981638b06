# Man pages, each generated from one source:
#   callhome(1)      by help2man from "callhome help --all" (the command's
#                    --help, then every command's help), with
#                    man/callhome.h2m (relay texts, examples, SEE ALSO)
#   callhome-sim(1)  by help2man from the simulator's --help, with
#                    man/callhome-sim.h2m (examples, SEE ALSO)
#   libcallhome(3)   by scdoc from docs/man/libcallhome.3.scd; its example
#                    program, copied from the rendered page, is built and
#                    run as a test
# CALLHOME_MANPAGES: AUTO builds them when help2man and scdoc are installed
# (Debian: apt-get install help2man scdoc), ON requires them, OFF skips them.
# Cross builds skip the tools' pages: help2man runs the tools.
set(CALLHOME_MANPAGES AUTO CACHE STRING "Build and install the man pages (AUTO, ON or OFF)")
set_property(CACHE CALLHOME_MANPAGES PROPERTY STRINGS AUTO ON OFF)

set(_lib_source "${PROJECT_SOURCE_DIR}/docs/man/libcallhome.3.scd")
if(CALLHOME_MANPAGES STREQUAL "OFF")
  return()
endif()
find_program(CALLHOME_HELP2MAN help2man)
find_program(CALLHOME_SCDOC scdoc)
if(NOT CALLHOME_HELP2MAN OR NOT CALLHOME_SCDOC)
  if(CALLHOME_MANPAGES STREQUAL "ON")
    message(FATAL_ERROR "man pages: help2man or scdoc not found (Debian: apt-get install "
                        "help2man scdoc), or configure with -DCALLHOME_MANPAGES=OFF")
  endif()
  message(STATUS "man pages: help2man or scdoc not found; not built")
  return()
endif()

# The pages' date is the release's, so that the same sources give the same
# pages: SOURCE_DATE_EPOCH when the build sets it, else the time of the last
# commit when the source folder is a git checkout of its own, else (a release
# archive, a copy without git) the release date recorded beside the version
# (CALLHOME_RELEASE_DATE in the top CMakeLists.txt). Never a file's time,
# which is that of the copy.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(CALLHOME_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
  if(NOT CALLHOME_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is \"${CALLHOME_SOURCE_DATE_EPOCH}\": it must be "
                        "seconds since 1970-01-01 UTC (digits only), or unset")
  endif()
else()
  set(CALLHOME_SOURCE_DATE_EPOCH "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" rev-parse --show-toplevel
                    OUTPUT_VARIABLE _git_top OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE _git_result ERROR_QUIET)
    # Only this tree's own history: a copy unpacked inside another checkout
    # would otherwise take that one's last commit.
    if(_git_result EQUAL 0)
      file(REAL_PATH "${_git_top}" _git_top)
      file(REAL_PATH "${PROJECT_SOURCE_DIR}" _source_top)
    endif()
    if(_git_result EQUAL 0 AND _git_top STREQUAL _source_top)
      execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" log -1 --format=%ct
                      OUTPUT_VARIABLE _commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE _git_result ERROR_QUIET)
      if(_git_result EQUAL 0 AND _commit_time MATCHES "^[0-9]+$")
        set(CALLHOME_SOURCE_DATE_EPOCH "${_commit_time}")
      endif()
    endif()
  endif()
  if(CALLHOME_SOURCE_DATE_EPOCH STREQUAL "")
    # Midnight UTC of the release date, from the civil date (days since
    # 1970-01-01 by the proleptic Gregorian calendar).
    if(NOT CALLHOME_RELEASE_DATE MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
      message(FATAL_ERROR "CALLHOME_RELEASE_DATE is \"${CALLHOME_RELEASE_DATE}\", not YYYY-MM-DD")
    endif()
    math(EXPR _y "${CMAKE_MATCH_1}")
    math(EXPR _m "1${CMAKE_MATCH_2} - 100")
    math(EXPR _d "1${CMAKE_MATCH_3} - 100")
    if(_m LESS_EQUAL 2)
      math(EXPR _y "${_y} - 1")
      math(EXPR _m "${_m} + 9")
    else()
      math(EXPR _m "${_m} - 3")
    endif()
    math(EXPR _era "${_y} / 400")
    math(EXPR _yoe "${_y} - ${_era} * 400")
    math(EXPR _doy "(153 * ${_m} + 2) / 5 + ${_d} - 1")
    math(EXPR _doe "${_yoe} * 365 + ${_yoe} / 4 - ${_yoe} / 100 + ${_doy}")
    math(EXPR CALLHOME_SOURCE_DATE_EPOCH "(${_era} * 146097 + ${_doe} - 719468) * 86400")
  endif()
endif()

set(_man_dir "${CMAKE_CURRENT_BINARY_DIR}/man")
set(_man_pages "")

set(_lib_page "${_man_dir}/libcallhome.3")
add_custom_command(OUTPUT "${_lib_page}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${_man_dir}"
  COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${CALLHOME_SOURCE_DATE_EPOCH}
          ${CALLHOME_SCDOC} < "${_lib_source}" > "${_lib_page}"
  DEPENDS "${_lib_source}"
  COMMENT "libcallhome(3)" VERBATIM)
list(APPEND _man_pages "${_lib_page}")
install(FILES "${_lib_page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man3" COMPONENT development)

find_program(CALLHOME_GROFF groff)
if(CALLHOME_BUILD_TESTS AND CALLHOME_GROFF AND TARGET vesk_local_transport AND TARGET callhome_sim)
  # The page's example program, as a reader copies it from the rendered
  # page: it must build against the library and the local transport and do
  # what the page says.
  set(_example "${CMAKE_CURRENT_BINARY_DIR}/libcallhome_example.c")
  add_custom_command(OUTPUT "${_example}"
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/man-example.sh "${_lib_page}" "${_example}"
    DEPENDS "${_lib_page}" ${CMAKE_CURRENT_SOURCE_DIR}/man-example.sh
    COMMENT "libcallhome(3): the example program, from the rendered page" VERBATIM)
  add_executable(libcallhome_man_example "${_example}")
  target_compile_options(libcallhome_man_example PRIVATE -Wall -Wextra -pedantic -Werror)
  target_link_libraries(libcallhome_man_example PRIVATE callhome vesk_local_transport)
  add_test(NAME man_page_example
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check-man-example.sh
                   $<TARGET_FILE:libcallhome_man_example> $<TARGET_FILE:callhome_sim>)
  set_tests_properties(man_page_example PROPERTIES LABELS integration TIMEOUT 120)
elseif(CALLHOME_BUILD_TESTS AND TARGET callhome_sim)
  message(STATUS "man pages: groff not found (Debian: apt-get install groff-base); "
                 "the example of libcallhome(3) is not tested")
endif()

if(TARGET callhome_cli AND TARGET callhome_sim AND NOT CMAKE_CROSSCOMPILING)
  # help2man runs "PROGRAM OPTION" through the shell: PROGRAM may be a
  # command with its arguments (man-help.sh MODE TOOL), which puts the
  # usage where help2man finds it.
  function(callhome_tool_page target page name program)
    set(_out "${_man_dir}/${page}.1")
    set(_include "${CMAKE_CURRENT_SOURCE_DIR}/man/${page}.h2m")
    add_custom_command(OUTPUT "${_out}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${_man_dir}"
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${CALLHOME_SOURCE_DATE_EPOCH}
              VESK_LOCAL_DIR=/nonexistent
              ${CALLHOME_HELP2MAN} --no-info --section=1 "--name=${name}"
              "--include=${_include}" --help-option=--help --version-option=--version
              "--output=${_out}" "${program}"
      DEPENDS ${target} "${_include}" ${CMAKE_CURRENT_SOURCE_DIR}/man-help.sh
      COMMENT "${page}(1)" VERBATIM)
    set(_man_pages ${_man_pages} "${_out}" PARENT_SCOPE)
    install(FILES "${_out}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT tools)
  endfunction()
  callhome_tool_page(callhome_cli callhome "front end over libcallhome, one command per operation"
                     "${CMAKE_CURRENT_SOURCE_DIR}/man-help.sh callhome $<TARGET_FILE:callhome_cli>")
  callhome_tool_page(callhome_sim callhome-sim "simulator of the call-home service"
                     "${CMAKE_CURRENT_SOURCE_DIR}/man-help.sh sim $<TARGET_FILE:callhome_sim>")
endif()

add_custom_target(callhome_man ALL DEPENDS ${_man_pages})

if(CALLHOME_BUILD_TESTS)
  # Every page renders without a single groff warning, its sections in
  # order, one command per example line, and libcallhome(3) names every
  # function of the public interface.
  add_test(NAME man_pages_render
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check-manpages.sh
                   "${CMAKE_BINARY_DIR}/callhome_exports.txt" ${_man_pages})
endif()
