# Build helpers shared by every folder.

# One static library per src/ folder; every .cpp in the folder (not below it) is part of it.
function(kiova_add_library target)
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB _headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER _sources EXCLUDE REGEX ".*/main\\.cpp$")
  if(NOT _sources)
    set(_sources ${CMAKE_CURRENT_BINARY_DIR}/empty_library.cpp)
    file(WRITE ${_sources} "")
  endif()
  add_library(${target} STATIC ${_sources} ${_headers})
  # Headers are included by their path from src/.
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

# A program in build/bin. Every program carries the version marker that GetFileVersion reads.
function(kiova_add_program name)
  add_executable(${name} ${ARGN} ${PROJECT_SOURCE_DIR}/src/support/version/VersionMarker.cpp)
  target_compile_definitions(${name} PRIVATE KIOVAHUB_FILE_VERSION="${PROJECT_VERSION}")
endfunction()

# One test program per *_test.cpp file of the calling folder, linked with the shared test main.
function(kiova_add_tests)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(_file ${_tests})
    get_filename_component(_stem ${_file} NAME_WE)
    string(REGEX REPLACE "_test$" "" _name ${_stem})
    set(_exe test_${_name})
    add_executable(${_exe} ${_file} ${PROJECT_SOURCE_DIR}/src/support/version/VersionMarker.cpp)
    target_compile_definitions(${_exe} PRIVATE KIOVAHUB_FILE_VERSION="${PROJECT_VERSION}")
    set_target_properties(${_exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${_exe} PRIVATE kiova_testsupport ${T_LIBS})
    kiova_test_compile(${_exe})
    # A parameterised test is listed under its gtest name (Suite.Test/Case), without its value.
    gtest_discover_tests(${_exe} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
      PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  endforeach()
endfunction()

# How every test program is compiled; compiling the tests is most of a clean build. Their debug
# information is line tables only: a test's backtrace still names functions, files and lines, at a
# fraction of the cost of full debug information for all of GoogleTest's and Qt's templates. The
# libraries and programs under test keep their flags.
function(kiova_test_compile target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
endfunction()
