# velmiros_library(<name> [DEPS <targets...>] [TEST_DATA <folder>])
#
# Declares the static library of one folder: sources from src/, public headers from include/,
# and one test program from tests/*_test.cpp registered with CTest. Its tests read their data
# from tests/data, or from TEST_DATA where libraries split from one share theirs. Files are globbed so that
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
# Sources and tests are compiled in batches (unity files) of this many files of one folder: the
# standard, JSON and record templates they share are then parsed and instantiated once per batch
# instead of once per file, which is most of a file's compile time. OFF compiles every file on
# its own (useful to find which file of a batch a name clash comes from).
option(VELMIROS_UNITY "Compile the sources of a folder in batches" ON)
set(VELMIROS_BATCH_SIZE 8 CACHE STRING "Files per batch when VELMIROS_UNITY is ON")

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
  cmake_parse_arguments(ARG "" "TEST_DATA" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  # A private header of one folder is included by its path below src/ from the others
  # ("db/row_writes.hpp"), never by "../", in batches and in files compiled on their own alike.
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_compile_options(${name} PRIVATE ${VELMIROS_WARNINGS})
  # Deferred to the end of the folder's CMakeLists.txt, so that folders with batches of their
  # own (velmiros_unity_batches) are left to them.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL velmiros_batches ${name} \"${CMAKE_CURRENT_SOURCE_DIR}/src\")")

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
      # Every test runs in a process of its own. A position-independent sanitizer build of a
      # test program carries millions of relative relocations (the sanitizers' static data)
      # that each start applies to a private copy of some 200 MB of data; without PIE a test
      # process starts in about two thirds of the CPU time.
      if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
        target_link_options(${name}-tests PRIVATE -no-pie)
      endif()
      cmake_language(EVAL CODE "cmake_language(DEFER CALL velmiros_batches ${name}-tests \"${CMAKE_CURRENT_SOURCE_DIR}/tests\")")
      # Test files share a large set of headers (GoogleTest/GoogleMock, nlohmann/json, the
      # standard library): each test program parses them once. The compiler cache serves the
      # precompiled header to other clones with the sloppiness the Makefile sets. One header
      # serves every test program (a sanitizer build's is 150 MB): the first test program
      # makes it, the others take it, as their own definitions (-D) name nothing it reads.
      # Threads are on in all of them (-pthread, which the desktop's libraries bring): the
      # header is refused where _REENTRANT differs.
      if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
        target_compile_options(${name}-tests PRIVATE -pthread)
      endif()
      get_property(pch_owner GLOBAL PROPERTY VELMIROS_TEST_PCH_OWNER)
      if(pch_owner)
        target_precompile_headers(${name}-tests REUSE_FROM ${pch_owner})
      else()
        target_precompile_headers(${name}-tests PRIVATE
          <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <boost/describe.hpp>
          <expected> <filesystem> <map> <optional> <string> <string_view> <vector>)
        set_property(GLOBAL PROPERTY VELMIROS_TEST_PCH_OWNER ${name}-tests)
      endif()
      # Without it ccache cannot preprocess a file that uses the precompiled header and
      # compiles it uncached ("could not use precompiled header"), in every clone.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${name}-tests PRIVATE -fpch-preprocess)
      endif()
      # Paths the tests need (their data folder, built programs) are found at run time
      # (test_support::test_path) in a file beside the program, so that no object holds the
      # clone's absolute path and the compiler cache serves every clone.
      if(NOT ARG_TEST_DATA)
        set(ARG_TEST_DATA "${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
      endif()
      velmiros_test_paths(${name}-tests data-dir "${ARG_TEST_DATA}")
      file(GENERATE OUTPUT "$<TARGET_FILE:${name}-tests>.paths"
           CONTENT "$<JOIN:$<TARGET_GENEX_EVAL:${name}-tests,$<TARGET_PROPERTY:${name}-tests,VELMIROS_TEST_PATHS>>,\n>\n")
      gtest_discover_tests(${name}-tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300
                           ENVIRONMENT "VELMIROS_DASHBOARD_AUTO_UPDATE=0;VELMIROS_VESK_PYPI_NOTIFY=0")
    endif()
  endif()
endfunction()

# velmiros_batches(<target> <root>)
#
# Replaces sources of <target> below <root> by batches of up to VELMIROS_BATCH_SIZE files of one
# folder, chosen by scripts/unity_batches.py: files that declare the same name at namespace
# scope, define a macro or open a namespace with `using namespace` are kept apart (see there).
# A batch includes its files by paths relative to <root> (an include path of the target), so
# that the compiler cache serves it to every clone. Sources already taken out of the build
# (HEADER_FILE_ONLY, as velmiros_unity_batches does) are left alone, and so are sources marked
# VELMIROS_OWN_UNIT, which are compiled on their own. The grouping is made when
# CMake runs: a name clash brought in later by an edit goes away with a new `cmake` run.
find_program(VELMIROS_PYTHON python3)
function(velmiros_batches target root)
  if(NOT VELMIROS_UNITY OR NOT VELMIROS_PYTHON)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(candidates "")
  foreach(file IN LISTS sources)
    if(NOT file MATCHES "\\.cpp$" OR NOT IS_ABSOLUTE "${file}")
      continue()
    endif()
    file(RELATIVE_PATH relative ${root} ${file})
    get_source_file_property(header_only ${file} HEADER_FILE_ONLY)
    get_source_file_property(own_unit ${file} VELMIROS_OWN_UNIT)
    if(relative MATCHES "^\\.\\." OR header_only OR own_unit)
      continue()
    endif()
    list(APPEND candidates ${relative})
  endforeach()
  if(NOT candidates)
    return()
  endif()
  execute_process(
    COMMAND ${VELMIROS_PYTHON} ${PROJECT_SOURCE_DIR}/scripts/unity_batches.py
            --root ${root} --size ${VELMIROS_BATCH_SIZE} ${candidates}
    OUTPUT_VARIABLE lines RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "scripts/unity_batches.py failed for ${target}")
  endif()
  string(REGEX REPLACE "\n$" "" lines "${lines}")
  if(lines STREQUAL "")
    return()
  endif()
  string(REPLACE "\n" ";" lines "${lines}")
  set(batches "")
  set(index 0)
  foreach(line IN LISTS lines)
    string(REPLACE "," ";" files "${line}")
    set(content "")
    foreach(relative IN LISTS files)
      string(APPEND content "#include \"${relative}\"\n")
      set_source_files_properties(${root}/${relative} PROPERTIES HEADER_FILE_ONLY ON)
    endforeach()
    set(batch ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}/batch_${index}.cpp)
    file(CONFIGURE OUTPUT ${batch} CONTENT "${content}")
    list(APPEND batches ${batch})
    math(EXPR index "${index} + 1")
  endforeach()
  target_include_directories(${target} PRIVATE ${root})
  target_sources(${target} PRIVATE ${batches})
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
  if(NOT VELMIROS_UNITY)
    return()
  endif()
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
