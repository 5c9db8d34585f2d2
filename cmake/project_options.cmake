# lld links the sanitizer build's hundred-odd programs, each of which takes
# in the whole tree, two to three times faster than the default linker
# (vellum: under 3 s against 6 to 8 s); where it is missing the default
# linker is used.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld VELLUM_HAVE_LLD)
if(VELLUM_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Flags shared by every target of the project, carried by vellum_options.
add_library(vellum_options INTERFACE)
target_include_directories(vellum_options INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(vellum_options INTERFACE -Wall -Wextra -Wshadow)
if(WARNINGS_AS_ERRORS)
  target_compile_options(vellum_options INTERFACE -Werror)
endif()
if(ENABLE_SANITIZERS)
  target_compile_options(vellum_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(vellum_options INTERFACE -fsanitize=address,undefined)
endif()
# The fuzz configuration gives every library libFuzzer's coverage feedback;
# only the fuzz targets link libFuzzer itself (fuzz/CMakeLists.txt).
if(ENABLE_FUZZERS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(vellum_options INTERFACE -fsanitize=fuzzer-no-link)
endif()

# vellum_folder_library(<folder>): the static library of one source folder,
# built from every .cc and .c file in it. Files are globbed so that adding
# a source file never needs an edit here.
function(vellum_folder_library folder)
  file(GLOB _src CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT _src)
    set(_src ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
  endif()
  add_library(vellum_${folder} STATIC ${_src})
  target_link_libraries(vellum_${folder} PUBLIC vellum_options)
endfunction()

# vellum_folder_tests(<folder> [WHOLE_SKIP <filter>]): one GoogleTest binary
# per folder of tests/ (WHOLE_SKIP: see vellum_register_gtest).
function(vellum_folder_tests folder)
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(NOT _src)
    return()
  endif()
  # Each binary wires the device floors in as the programs do at start-up.
  add_executable(test_${folder} ${_src})
  target_link_libraries(test_${folder} PRIVATE vellum_wired_session vellum_wiring vellum_libs vellum_options GTest::gtest GTest::gtest_main GTest::gmock)
  # Tests find their fixture files from here whatever directory they run in.
  target_compile_definitions(test_${folder} PRIVATE VELLUM_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
  # GCC 12 at -O2/-O3 reports std::string and std::vector copies inlined into
  # test helpers as overlapping or out of bounds (known false positives of
  # that release); the product code keeps the warnings.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(test_${folder} PRIVATE -Wno-restrict -Wno-array-bounds -Wno-stringop-overflow)
  endif()
  vellum_register_gtest(test_${folder} ${ARGN})
endfunction()

# vellum_register_gtest(<target>): every test of a GoogleTest binary is one
# CTest test, listed when CTest runs (so the build never runs a binary it is
# still linking) and labelled by tests/labels.cmake; and the binary runs
# whole, in one process, as the test whole/<target> (label `whole`), so that
# state one test leaves behind meets the next as it does for a user. Suites
# named *Long (label `long`, tests that take minutes) stay out of the whole
# run: ./test.sh --long runs them one by one. WHOLE_SKIP names more tests
# the whole run leaves out (GoogleTest's filter, "Suite.Name:Suite.*"): the
# slowest of a binary whose whole run would take more than half a minute
# on two cores, which still run on their own (docs/testing.md).
function(vellum_register_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 _reg "" "WHOLE_SKIP" "")
  set(_skip "*Long.*")
  if(_reg_WHOLE_SKIP)
    string(APPEND _skip ":${_reg_WHOLE_SKIP}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES ENVIRONMENT "VELLUM_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  set(_labels ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${_labels}
       "include(\"${PROJECT_SOURCE_DIR}/tests/labels.cmake\")\n"
       "set(VELLUM_LABEL_BINARY ${target})\n"
       "set(VELLUM_LABEL_LIST \"\${${target}_TESTS}\")\n"
       "vellum_label_list()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_labels})
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/whole-${target})
  file(MAKE_DIRECTORY ${_dir})
  add_test(NAME whole/${target} COMMAND ${target} --gtest_filter=-${_skip} WORKING_DIRECTORY ${_dir})
  set_tests_properties(whole/${target} PROPERTIES LABELS whole TIMEOUT 3600
                       ENVIRONMENT "VELLUM_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# vellum_sweep(<name> <every> COMMAND <command>...): a sweep (a kill, a
# refused write or a changed byte at every point of a change) as two tests:
# <name>, the sample every run takes, tries every <every>-th point
# (VELLUM_SWEEP_EVERY, which the sweep reads; pick <every> so the sample
# takes seconds), and <name>_full every point, labelled `long` (with the
# labels tests/labels.cmake gives <name>) and with a wider hang bound.
function(vellum_sweep name every)
  cmake_parse_arguments(PARSE_ARGV 2 _sweep "" "" "COMMAND")
  add_test(NAME ${name} COMMAND ${_sweep_COMMAND})
  add_test(NAME ${name}_full COMMAND ${_sweep_COMMAND})
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT VELLUM_SWEEP_EVERY=${every})
  set_property(TEST ${name}_full APPEND PROPERTY ENVIRONMENT VELLUM_SWEEP_EVERY=1)
  set_tests_properties(${name}_full PROPERTIES TIMEOUT 7200)
endfunction()

# vellum_floor_alone(<folder> [<lower folder>...] [LIBRARY <target>]): a
# program that links the whole of vellum_<folder> (or the library named)
# with only the folders named after it, so a call from the folder to a
# floor above (or beside) it fails the build where a grouped link would
# hide it. layers.txt names the floors.
function(vellum_floor_alone folder)
  cmake_parse_arguments(_alone "" "LIBRARY" "" ${ARGN})
  set(_library vellum_${folder})
  if(_alone_LIBRARY)
    set(_library ${_alone_LIBRARY})
  endif()
  set(_lower "")
  foreach(_f IN LISTS _alone_UNPARSED_ARGUMENTS)
    list(APPEND _lower vellum_${_f})
  endforeach()
  add_executable(floor_alone_${folder} ${PROJECT_SOURCE_DIR}/cmake/floor_alone.cc)
  target_link_libraries(floor_alone_${folder} PRIVATE
                        "$<LINK_LIBRARY:WHOLE_ARCHIVE,${_library}>" ${_lower} vellum_options)
endfunction()
