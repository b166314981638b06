# Man pages, each generated from one source:
#   callhome(1), callhome-sim(1)  by help2man from the tools' own --help and
#                                 --version (callhome: "help --all", every
#                                 command's help in one text)
#   libcallhome(3)                by scdoc from docs/man/libcallhome.3.scd
# CALLHOME_MANPAGES: AUTO builds them when help2man and scdoc are installed
# (Debian: apt-get install help2man scdoc), ON requires them, OFF skips them.
# Cross builds skip the tools' pages: help2man runs the tools.
set(CALLHOME_MANPAGES AUTO CACHE STRING "Build and install the man pages (AUTO, ON or OFF)")
set_property(CACHE CALLHOME_MANPAGES PROPERTY STRINGS AUTO ON OFF)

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

set(_man_dir "${CMAKE_CURRENT_BINARY_DIR}/man")
set(_man_pages "")

set(_lib_page "${_man_dir}/libcallhome.3")
set(_lib_source "${PROJECT_SOURCE_DIR}/docs/man/libcallhome.3.scd")
add_custom_command(OUTPUT "${_lib_page}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${_man_dir}"
  COMMAND ${CALLHOME_SCDOC} < "${_lib_source}" > "${_lib_page}"
  DEPENDS "${_lib_source}"
  COMMENT "libcallhome(3)" VERBATIM)
list(APPEND _man_pages "${_lib_page}")
install(FILES "${_lib_page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man3" COMPONENT development)

if(TARGET callhome_cli AND TARGET callhome_sim AND NOT CMAKE_CROSSCOMPILING)
  # SOURCE_DATE_EPOCH: the page's date is the release's, not the build's.
  function(callhome_tool_page target page name help_option)
    set(_out "${_man_dir}/${page}.1")
    add_custom_command(OUTPUT "${_out}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${_man_dir}"
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 VESK_LOCAL_DIR=/nonexistent
              ${CALLHOME_HELP2MAN} --no-info --section=1 "--name=${name}"
              "--help-option=${help_option}" --version-option=--version
              "--output=${_out}" "$<TARGET_FILE:${target}>"
      DEPENDS ${target}
      COMMENT "${page}(1)" VERBATIM)
    set(_man_pages ${_man_pages} "${_out}" PARENT_SCOPE)
    if(CALLHOME_INSTALL_TOOLS)
      install(FILES "${_out}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT tools)
    endif()
  endfunction()
  callhome_tool_page(callhome_cli callhome "front end over libcallhome, one command per operation"
                     "help --all")
  callhome_tool_page(callhome_sim callhome-sim "simulator of the call-home service" "--help")
endif()

add_custom_target(callhome_man ALL DEPENDS ${_man_pages})

if(CALLHOME_BUILD_TESTS)
  # Every page renders without a single groff warning, and libcallhome(3)
  # names every function of the public interface.
  add_test(NAME man_pages_render
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check-manpages.sh
                   "${CMAKE_BINARY_DIR}/callhome_exports.txt" ${_man_pages})
endif()
