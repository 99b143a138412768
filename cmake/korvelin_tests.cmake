# How the test programs are built, in one place for every folder.

# Where a test finds the source tree and the build tree, as NAME=value: the
# one definition that the test programs (as string macros) and the test
# environments of the other languages (as variables) take.
set(KORVELIN_TEST_PATHS
  KORVELIN_SOURCE_DIR=${PROJECT_SOURCE_DIR}
  KORVELIN_BINARY_DIR=${CMAKE_BINARY_DIR})

# Every GoogleTest program of the daemon, the key libraries, the simulated
# key and the client library, so that one target builds them all (the clang
# tree of scripts/test.sh builds it to have them checked by the
# thread-safety analysis).
if(KORVELIN_BUILD_TESTS)
  add_custom_target(korvelin_unit_tests)
endif()

# Gives `target` KORVELIN_SOURCE_DIR and KORVELIN_BINARY_DIR as string
# macros.
function(korvelin_test_paths target)
  foreach(path IN LISTS KORVELIN_TEST_PATHS)
    string(REGEX REPLACE "^([A-Z_]+)=(.*)$" "\\1=\"\\2\"" definition "${path}")
    target_compile_definitions(${target} PRIVATE "${definition}")
  endforeach()
endfunction()

# A GoogleTest program from `source`, built into tests/ with the paths above:
#   korvelin_test_program(target source LIBS lib ... [NO_MAIN] [UNIT])
# UNIT: its tests are discovered with the label unit and the program is part
# of korvelin_unit_tests. NO_MAIN: the program brings its own main.
function(korvelin_test_program target source)
  cmake_parse_arguments(arg "NO_MAIN;UNIT" "" "LIBS" ${ARGN})
  add_executable(${target} ${source})
  target_link_libraries(${target} PRIVATE ${arg_LIBS} GTest::gtest GTest::gmock)
  if(NOT arg_NO_MAIN)
    target_link_libraries(${target} PRIVATE GTest::gtest_main)
  endif()
  korvelin_test_paths(${target})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(arg_UNIT)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
    add_dependencies(korvelin_unit_tests ${target})
  endif()
endfunction()

# Each test source named here becomes its own unit test program, so that one
# area's tests build and fail independently of another's:
#   korvelin_add_tests(DIR dir TESTS a_test.cpp ... LIBS lib ...)
function(korvelin_add_tests)
  if(NOT KORVELIN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(arg "" "DIR" "TESTS;LIBS" ${ARGN})
  foreach(test_file ${arg_TESTS})
    get_filename_component(name ${test_file} NAME_WE)
    korvelin_test_program(${name} ${arg_DIR}/${test_file} UNIT LIBS ${arg_LIBS})
  endforeach()
endfunction()
