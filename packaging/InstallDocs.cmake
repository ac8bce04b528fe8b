# Install step: the package's changelog, compressed as Debian keeps it (gzip -9n: no name, no time
# stamp, so that the same text always gives the same file). KIOVAHUB_CHANGELOG names the source.
string(REGEX REPLACE "/+$" "" _root "${CMAKE_INSTALL_PREFIX}")
set(_doc "$ENV{DESTDIR}${_root}/usr/share/doc/kiovahub")
file(MAKE_DIRECTORY "${_doc}")
message(STATUS "Installing: ${_doc}/changelog.gz")
execute_process(COMMAND gzip -9nc "${KIOVAHUB_CHANGELOG}" OUTPUT_FILE "${_doc}/changelog.gz" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cannot compress ${KIOVAHUB_CHANGELOG}")
endif()
file(CHMOD "${_doc}/changelog.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
