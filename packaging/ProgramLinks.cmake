# Links usr/bin/<program> -> <prefix>/opt/kiovahub/<program> for the programs a technician runs, under
# DESTDIR when one is given (the package's staging folder), absolute as links between top-level
# folders are.
foreach(program kiovahub kiovaapp kiovahubconfig)
  set(prefix "${CMAKE_INSTALL_PREFIX}")
  if(prefix STREQUAL "/")
    set(prefix "")
  endif()
  set(bin "$ENV{DESTDIR}${prefix}/usr/bin")
  file(MAKE_DIRECTORY "${bin}")
  message(STATUS "Installing: ${bin}/${program}")
  file(CREATE_LINK "${prefix}/opt/kiovahub/${program}" "${bin}/${program}" SYMBOLIC)
endforeach()
