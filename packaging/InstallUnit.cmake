# Install step: the service's unit and the run folder's tmpfiles entry for the prefix of this install
# (KIOVAHUB_UNIT_TOOL is the build's kiovaunit).
string(REGEX REPLACE "/+$" "" _root "${CMAKE_INSTALL_PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env "KIOVAHUB_ROOT=${_root}" ${KIOVAHUB_UNIT_TOOL}
    "${_root}/opt/kiovahub/kiovahub"
  OUTPUT_VARIABLE _unit RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cannot make the service's unit for ${_root}/opt/kiovahub/kiovahub")
endif()

set(_dest "$ENV{DESTDIR}${_root}")
set(_unitFile "${_dest}/lib/systemd/system/svcKiovaHub.service")
set(_tmpfiles "${_dest}/lib/tmpfiles.d/kiovahub.conf")
message(STATUS "Installing: ${_unitFile}")
file(WRITE "${_unitFile}" "${_unit}")
# The run folder (the engines' lock files) lies on a file system emptied at every boot.
message(STATUS "Installing: ${_tmpfiles}")
file(WRITE "${_tmpfiles}" "d ${_root}/run/kiovahub 2770 kiovahub kiovahub -\n")
file(CHMOD "${_unitFile}" "${_tmpfiles}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
