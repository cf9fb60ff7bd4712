# velmiros_library(<name> [DEPS <targets...>])
#
# Declares the static library of one folder: sources from src/, public headers from include/,
# and one test program from tests/*_test.cpp registered with CTest. Files are globbed so that
# adding a source does not mean editing this folder's CMakeLists.txt.
# Designated initialisers leave members with defaults out on purpose; g++ 12 would warn on each.
set(VELMIROS_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
# g++ 12 reports -Wrestrict inside std::string's own code for "text" + string at -O2 (a known
# false positive of that release); it says nothing about our code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VELMIROS_WARNINGS -Wno-restrict)
endif()

# velmiros_test_paths(<test-target> <name> <path> [<name> <path>...])
#
# Records paths a test program reads at run time (a built program, a source folder) as
# `name=path` lines of `<program>.paths`; test_support::test_path(name) returns them. Paths may be
# generator expressions such as $<TARGET_FILE:velmiros>. Never pass them through -D: an absolute
# path in an object keeps the compiler cache from serving another clone.
function(velmiros_test_paths target)
  set(pairs ${ARGN})
  list(LENGTH pairs count)
  math(EXPR odd "${count} % 2")
  if(count EQUAL 0 OR odd)
    message(FATAL_ERROR "velmiros_test_paths(${target}): expected name/path pairs")
  endif()
  while(pairs)
    list(POP_FRONT pairs key value)
    set_property(TARGET ${target} APPEND PROPERTY VELMIROS_TEST_PATHS "${key}=${value}")
  endwhile()
endfunction()

function(velmiros_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_compile_options(${name} PRIVATE ${VELMIROS_WARNINGS})

  if(VELMIROS_BUILD_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tests)
      add_executable(${name}-tests ${tests})
      set(support velmiros-test-support)
      if(name STREQUAL "velmiros-test-support")
        set(support "")
      endif()
      target_link_libraries(${name}-tests PRIVATE ${name} ${support} ${ARG_TEST_DEPS}
                                                  GTest::gmock GTest::gtest_main)
      target_include_directories(${name}-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_compile_options(${name}-tests PRIVATE ${VELMIROS_WARNINGS})
      # Test files share a large set of headers (GoogleTest/GoogleMock, nlohmann/json, the
      # standard library): each test program parses them once. The compiler cache serves the
      # precompiled header to other clones with the sloppiness the Makefile sets.
      target_precompile_headers(${name}-tests PRIVATE
        <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <boost/describe.hpp>
        <expected> <filesystem> <map> <optional> <string> <string_view> <vector>)
      # Paths the tests need (their data folder, built programs) are found at run time
      # (test_support::test_path) in a file beside the program, so that no object holds the
      # clone's absolute path and the compiler cache serves every clone.
      velmiros_test_paths(${name}-tests data-dir "${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
      file(GENERATE OUTPUT "$<TARGET_FILE:${name}-tests>.paths"
           CONTENT "$<JOIN:$<TARGET_GENEX_EVAL:${name}-tests,$<TARGET_PROPERTY:${name}-tests,VELMIROS_TEST_PATHS>>,\n>\n")
      gtest_discover_tests(${name}-tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    endif()
  endif()
endfunction()

# velmiros_unity_batches(<target> <folder> <size>)
#
# Compiles the sources of src/<folder> in batches of <size> files, each batch one translation
# unit that includes its files. For folders of many small sources with the same includes (the
# configuration sections), where parsing the shared headers costs far more than the code itself.
# The batch files include the sources by paths relative to src/, so that the compiler cache
# serves them to every clone. A file of the folder keeps no name of its own at namespace scope
# that another file of the folder also uses (anonymous namespaces included).
function(velmiros_unity_batches target folder size)
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/${folder}/*.cpp)
  list(SORT files)
  set_source_files_properties(${files} PROPERTIES HEADER_FILE_ONLY ON)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  set(batches "")
  set(content "")
  set(count 0)
  set(index 0)
  list(LENGTH files total)
  foreach(file IN LISTS files)
    file(RELATIVE_PATH relative ${CMAKE_CURRENT_SOURCE_DIR}/src ${file})
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR total "${total} - 1")
    if(count EQUAL size OR total EQUAL 0)
      set(batch ${CMAKE_CURRENT_BINARY_DIR}/unity/${folder}_${index}.cpp)
      file(CONFIGURE OUTPUT ${batch} CONTENT "${content}")
      list(APPEND batches ${batch})
      set(content "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  target_sources(${target} PRIVATE ${batches})
endfunction()
