include(${CMAKE_CURRENT_LIST_DIR}/LunvoLayers.cmake)

# lunvo_library(<name> SOURCES ... DEPS ...): one static library per engine package, in the
# layer of its folder (cmake/LunvoLayers.cmake: DEPS may name only libraries of the same or a
# lower layer, checked once the whole tree is configured).
function(lunvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  lunvo_record_layer(${name})
  target_precompile_headers(${name} REUSE_FROM lunvo_asio)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/core)
  # Every target reuses the tree's precompiled header, which holds Asio: link its code too.
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} lunvo_asio)
endfunction()

# The test programs labelled "tsan": the ThreadSanitizer tree builds only these (and what they
# link), since only they run there.
add_custom_target(lunvo_tsan_tests)

# lunvo_test(<name> LABEL <package> SOURCES ... DEPS ...): a GoogleTest program whose cases
# ctest lists one by one, labelled by package. A test is a program: its DEPS (a package's
# TEST_DEPS) may reach above the package's layer, for fakes or the dispatcher.
function(lunvo_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS;EXTRA_LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_precompile_headers(${name} REUSE_FROM lunvo_asio)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} lunvo_asio GTest::gmock lunvo_test_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # gtest_discover_tests cannot hand a list of labels through to ctest, so extra labels are
  # appended to the package label with "+" ("common/xsync+tsan"); ctest -L takes a regex, so
  # both "-L common/xsync" and "-L tsan" still select the test.
  set(_labels ${ARG_LABEL})
  foreach(_extra IN LISTS ARG_EXTRA_LABELS)
    if(_extra)
      string(APPEND _labels "+${_extra}")
    endif()
    if(_extra STREQUAL "tsan")
      add_dependencies(lunvo_tsan_tests ${name})
    endif()
  endforeach()
  # NO_PRETTY_VALUES: case names come from each table's name generator, not a dump of the row.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS "${_labels}" TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "${LUNVO_TEST_ENVIRONMENT}")
endfunction()

# lunvo_benchmark(<name> SOURCES ... DEPS ...): a Google Benchmark program (not a test).
function(lunvo_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(LUNVO_BUILD_BENCHMARKS)
    add_executable(${name} ${ARG_SOURCES})
    target_precompile_headers(${name} REUSE_FROM lunvo_asio)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} lunvo_asio benchmark::benchmark)
  endif()
endfunction()

# lunvo_package(<name> LABEL <package> DEPS ... [TEST_DEPS ...]): a library of every *.cpp in
# the folder except *_test.cpp / *_bench.cpp / *_fuzz.cpp, and a test program of every
# *_test.cpp, so files can be added to a shared package without editing its CMakeLists.txt.
function(lunvo_package name)
  cmake_parse_arguments(ARG "" "LABEL" "DEPS;TEST_DEPS;EXTRA_LABELS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(_srcs ${_all})
  list(FILTER _srcs EXCLUDE REGEX "_(test|bench|fuzz)\\.cpp$")
  if(NOT _srcs)
    set(_srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  lunvo_library(${name} SOURCES ${_srcs} DEPS ${ARG_DEPS})
  if(_tests)
    lunvo_test(${name}_test LABEL ${ARG_LABEL} EXTRA_LABELS ${ARG_EXTRA_LABELS}
               SOURCES ${_tests} DEPS ${name} ${ARG_TEST_DEPS})
  endif()
endfunction()

# lunvo_fuzz_target(<name> SOURCE <file> DEPS ...): the libFuzzer program fuzz_<name>, built
# only in the clang sanitizer tree (LUNVO_FUZZ, set there by the top-level CMakeLists.txt) and
# placed in <build>/fuzz/; scripts/fuzz.sh builds and runs it. Its seed corpus is the
# fuzz_corpus/<name>/ folder beside the source. The libraries in DEPS are the code under test:
# they get libFuzzer's coverage instrumentation (through -fsanitize-coverage, which, unlike
# -fsanitize=fuzzer, leaves the shared precompiled header usable); the driver is linked in.
function(lunvo_fuzz_target name)
  cmake_parse_arguments(ARG "" "SOURCE" "DEPS" ${ARGN})
  if(NOT LUNVO_FUZZ)
    return()
  endif()
  set(_coverage -fsanitize-coverage=inline-8bit-counters,pc-table,trace-cmp)
  add_executable(fuzz_${name} ${ARG_SOURCE})
  target_precompile_headers(fuzz_${name} REUSE_FROM lunvo_asio)
  target_compile_options(fuzz_${name} PRIVATE ${_coverage})
  # A dependency may live in a package folder configured after this one: its options are added
  # once the whole tree is configured.
  foreach(_dep IN LISTS ARG_DEPS)
    # (A deferred call sees variables when it runs, so the names are put in now.)
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL target_compile_options [[${_dep}]] PRIVATE [[${_coverage}]])")
  endforeach()
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS} lunvo_asio)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
endfunction()
