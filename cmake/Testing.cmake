# Helpers that every folder uses to declare its tests, benchmarks and fuzz targets.
include(CTest)
option(TEST_UNITY_BUILD "Compile each test program and test library as one translation unit" ON)
if(BUILD_TESTING AND NOT ENABLE_FUZZING)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(BUILD_BENCHMARKS AND NOT ENABLE_FUZZING)
  find_package(benchmark REQUIRED)
endif()
if(BUILD_TESTING AND NOT ENABLE_FUZZING)
  add_custom_target(tsan_tests)
  add_custom_target(asan_tests)
endif()

# add_test_programs(LABELS l1 l2 TARGETS t1 t2)
# Declares what tests with these labels run: their programs, and the programs and plug-ins those start.
# Tests labelled `tsan` join the target `tsan_tests`, and every test but the fault tests (label `faults`)
# joins `asan_tests`: each sanitizer build builds only what its ctest selection runs.
function(add_test_programs)
  if(NOT BUILD_TESTING OR ENABLE_FUZZING)
    return()
  endif()
  cmake_parse_arguments(P "" "" "LABELS;TARGETS" ${ARGN})
  if("tsan" IN_LIST P_LABELS)
    add_dependencies(tsan_tests ${P_TARGETS})
  endif()
  if(NOT "faults" IN_LIST P_LABELS)
    add_dependencies(asan_tests ${P_TARGETS})
  endif()
endfunction()

# build_as_test_code(target...)
# Test programs and test libraries are compiled as one translation unit each (a unity build: the headers
# and templates their files share are compiled once), with line tables only (-g1: file and line in a
# backtrace or a sanitizer report, at much less compile time than full debug info). A source file that
# must stay out of its target's unity file has SKIP_UNITY_BUILD_INCLUSION set. The shipped libraries keep
# the build type's flags.
function(build_as_test_code)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE -g1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ${TEST_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 0)
  endforeach()
endfunction()

# add_unit_test(name SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l1 l2] [DEFINITIONS D=1] [DEPENDS target]
#               [RUN_SERIAL])
# One GoogleTest executable whose cases CTest lists one by one. RUN_SERIAL: its cases run with no other
# test beside them (for cases that assert on latency), and carry the label serial, which scripts/test.sh
# never runs beside a build. The program and its DEPENDS join the sanitizer runs' targets
# (add_test_programs).
function(add_unit_test name)
  if(NOT BUILD_TESTING OR ENABLE_FUZZING)
    return()
  endif()
  cmake_parse_arguments(T "RUN_SERIAL" "" "SOURCES;LIBS;LABELS;DEFINITIONS;DEPENDS" ${ARGN})
  if(T_RUN_SERIAL)
    list(APPEND T_LABELS serial)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  build_as_test_code(${name})
  if(T_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${T_DEFINITIONS})
  endif()
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
  # gtest_discover_tests passes its PROPERTIES on as separate words, so a list of labels would arrive as
  # one label plus stray properties. CTest reads this file after the discovered tests instead.
  if(T_LABELS OR T_RUN_SERIAL)
    set(properties "")
    if(T_LABELS)
      string(APPEND properties " LABELS \"${T_LABELS}\"")
    endif()
    if(T_RUN_SERIAL)
      string(APPEND properties " RUN_SERIAL TRUE")
    endif()
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    # A program that is not built (the sanitizer builds leave out the fault tests' programs) has a
    # placeholder test instead, which carries the same labels, so that the same selection leaves it out.
    file(WRITE ${labels_file}
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES${properties})\n"
      "else()\n  set_tests_properties(${name}_NOT_BUILT PROPERTIES${properties})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
  add_test_programs(LABELS ${T_LABELS} TARGETS ${name})
endfunction()

# add_fuzz_target(name SOURCE f.cpp LIBS lib1 [CORPUS dir])
# Built only with ENABLE_FUZZING; the test runs it for FUZZ_SECONDS over its seed corpus.
set(FUZZ_SECONDS 15 CACHE STRING "How long each fuzz target runs under ctest")
function(add_fuzz_target name)
  if(NOT ENABLE_FUZZING)
    return()
  endif()
  cmake_parse_arguments(F "" "SOURCE;CORPUS" "LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCE})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  set(seed_args)
  if(F_CORPUS)
    set(seed_args ${CMAKE_CURRENT_SOURCE_DIR}/${F_CORPUS})
  endif()
  add_test(NAME fuzz.${name}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
            $<TARGET_FILE:${name}> -max_total_time=${FUZZ_SECONDS} -print_final_stats=1 ${work} ${seed_args})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300
    FIXTURES_REQUIRED ${name}_corpus_dir)
  add_test(NAME fuzz.${name}.corpus_dir COMMAND ${CMAKE_COMMAND} -E make_directory ${work})
  set_tests_properties(fuzz.${name}.corpus_dir PROPERTIES FIXTURES_SETUP ${name}_corpus_dir)
endfunction()

# add_micro_benchmark(name SOURCES a.cpp LIBS lib1 [DEFINITIONS D=1])
function(add_micro_benchmark name)
  if(NOT BUILD_BENCHMARKS OR ENABLE_FUZZING)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  if(B_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${B_DEFINITIONS})
  endif()
endfunction()
