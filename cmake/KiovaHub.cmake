# Build helpers shared by every folder.

# One static library per src/ folder; every .cpp in the folder (not below it) is part of it. A folder's
# sources are compiled as one unit (a unity build): most of a source's compile is the Qt and standard
# headers it expands, which a folder's files share, and on a machine with two cores a clean build is
# mostly compiling. Names a file keeps to itself (its anonymous namespace, its static functions) are
# therefore unique within its folder, and no source relies on a using-directive of another.
function(kiova_add_library target)
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB _headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER _sources EXCLUDE REGEX ".*/main\\.cpp$")
  if(NOT _sources)
    set(_sources ${CMAKE_CURRENT_BINARY_DIR}/empty_library.cpp)
    file(WRITE ${_sources} "")
  endif()
  add_library(${target} STATIC ${_sources} ${_headers})
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE 0)
  # Headers are included by their path from src/.
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

# The version marker that GetFileVersion reads, compiled once and linked into every program (an object
# library's objects go into each program that links it, so the marker's section is always kept).
add_library(kiova_version_marker OBJECT ${PROJECT_SOURCE_DIR}/src/support/version/VersionMarker.cpp)
target_compile_definitions(kiova_version_marker PRIVATE KIOVAHUB_FILE_VERSION="${PROJECT_VERSION}")
set_target_properties(kiova_version_marker PROPERTIES AUTOMOC OFF)

# A program in build/bin. Every program carries the version marker.
function(kiova_add_program name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE kiova_version_marker)
endfunction()

# One test program per tests/ folder, test_<folder>, made of every *_test.cpp of the folder and linked
# with the shared test main. Compiling the tests is most of a clean build, and most of a test file's
# compile is the GoogleTest, Qt and engine headers it expands, so the files are compiled together in
# batches (a unity build) and linked once per folder instead of once per file. Files of one batch share
# one translation unit: a file's helpers live in an anonymous namespace under names that say what they
# are, and no two files of a folder define the same name (KIOVAHUB_TEST_BATCH=0 compiles each folder
# at once, which shows any that do).
# LIBS: what the programs link. APART: files that cannot share a program with the others (the
# libraries they test define the same names as another's, or they change what the whole program sees);
# each is a program of its own, test_<name of the file without _test>. DISCOVERY_PROPERTIES: more
# ctest properties of every test.
function(kiova_add_tests)
  cmake_parse_arguments(T "" "" "LIBS;APART;DISCOVERY_PROPERTIES" ${ARGN})
  get_filename_component(_folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(TRANSFORM T_APART PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  list(REMOVE_ITEM _tests ${T_APART})
  _kiova_test_program(test_${_folder} ${_tests})
  foreach(_file ${T_APART})
    get_filename_component(_stem ${_file} NAME_WE)
    string(REGEX REPLACE "_test$" "" _name ${_stem})
    _kiova_test_program(test_${_name} ${_file})
  endforeach()
endfunction()

# Batches of 6: most of the saving of compiling a folder at once, while the engine's tests (the largest
# folder) still give several compiles to run side by side on a machine with a few cores. (Measured on
# the tests' compile: 6 costs a tenth less than 4, 8 no less than 6, and 12 a twentieth less at half
# the compiles side by side.)
set(KIOVAHUB_TEST_BATCH 6 CACHE STRING "Test sources compiled together in one unity batch (0: a folder at once)")
macro(_kiova_test_program _exe)
  add_executable(${_exe} ${ARGN})
  set_target_properties(${_exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    UNITY_BUILD ON UNITY_BUILD_MODE BATCH UNITY_BUILD_BATCH_SIZE ${KIOVAHUB_TEST_BATCH})
  # The tests compare the version marker's text with the build's version.
  target_compile_definitions(${_exe} PRIVATE KIOVAHUB_FILE_VERSION="${PROJECT_VERSION}")
  # A test file's fixture lives in its anonymous namespace while gtest declares the test classes
  # outside it; GCC warns about that in an included file, which is what a file of a batch is, though
  # each test file is still part of only one program.
  target_compile_options(${_exe} PRIVATE -Wno-subobject-linkage)
  target_link_libraries(${_exe} PRIVATE kiova_version_marker kiova_testsupport ${T_LIBS})
  kiova_test_compile(${_exe})
  # A parameterised test is listed under its gtest name (Suite.Test/Case), without its value.
  gtest_discover_tests(${_exe} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" ${T_DISCOVERY_PROPERTIES})
endmacro()

# How every test program is compiled; compiling the tests is much of a clean build. Their debug
# information is line tables only: a test's backtrace still names functions, files and lines, at a
# fraction of the cost of full debug information for all of GoogleTest's and Qt's templates. They are
# optimised at -O1, which costs a third less to compile than -O2 and still lets the hardening's
# checked calls work; the tests' own code is not what they measure. The libraries and programs under
# test keep their flags.
function(kiova_test_compile target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1> $<$<CONFIG:RelWithDebInfo>:-O1>)
endfunction()
