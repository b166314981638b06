# Run by cpack before it builds the packages (CPACK_PRE_BUILD_SCRIPTS): the
# staged manual pages compressed as Debian installs them, with gzip -9n (no
# name or time in the header, so the same page gives the same bytes).
file(GLOB_RECURSE _files LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(_page IN LISTS _files)
  if(_page MATCHES "/share/man/man[^/]+/[^/]+$" AND NOT _page MATCHES "\\.gz$")
    execute_process(COMMAND gzip -9nf "${_page}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
