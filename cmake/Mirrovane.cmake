# mv_add_component(<name> [DEPS ...] [PKG ...] [LIBS ...])
# One static library per top-level folder of src/, named like the folder.
# Sources are every .cpp/.c below the folder; src/ is on the include path.
function(mv_add_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;PKG;LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${MV_WARNINGS})
  if(ARG_PKG)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(${name}_PKG REQUIRED IMPORTED_TARGET ${ARG_PKG})
    target_link_libraries(${name} PUBLIC PkgConfig::${name}_PKG)
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${ARG_LIBS})
endfunction()

# mv_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [ENV VAR=value ...] [TSAN])
# A GoogleTest program whose cases are registered with ctest one by one.
# Tests marked TSAN are the only ones built in the ThreadSanitizer build.
function(mv_add_test name)
  cmake_parse_arguments(ARG "TSAN" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(MV_TSAN AND NOT ARG_TSAN)
    return()
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${MV_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    MV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" MV_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures")
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  # The discovery passes its properties on as a flat list, which would split
  # ENVIRONMENT after its first variable; set the whole list on the discovered
  # cases once ctest has read them.
  if(ARG_ENV)
    set(env_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
    file(WRITE ${env_file}
         "if(${name}_TESTS)\n"
         "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT [==[${ARG_ENV}]==])\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_file})
  endif()
  if(MV_TSAN)
    add_dependencies(tsan-tests ${name})
  endif()
endfunction()

# mv_add_fuzzer(<name> SOURCES ... [LIBS ...] [RUNS n])
# A libFuzzer target, registered with ctest (label fuzz) to run a fixed number
# of inputs starting from its seed corpus in corpus/<name>/ beside the sources.
function(mv_add_fuzzer name)
  cmake_parse_arguments(ARG "" "RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT MV_FUZZ)
    return()
  endif()
  if(NOT ARG_RUNS)
    set(ARG_RUNS 20000)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz-targets ${name})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  add_test(NAME ${name}
           COMMAND ${CMAKE_SOURCE_DIR}/scripts/run-fuzzer $<TARGET_FILE:${name}> ${ARG_RUNS} ${corpus})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# mv_add_bench(<name> SOURCES ... [LIBS ...] [ARGS ...])
# A Google Benchmark program (link benchmark::benchmark_main in LIBS unless it
# has its own main). It is also registered with ctest (label bench) to run once
# in quick mode: MV_BENCH_QUICK=1 makes each benchmark a single short pass
# (bench/mv_bench.h), which proves that it still builds and runs.
function(mv_add_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ARGS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${MV_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE MV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  add_test(NAME ${name} COMMAND ${name} --benchmark_min_time=0.01 ${ARG_ARGS})
  set_tests_properties(${name} PROPERTIES LABELS bench ENVIRONMENT MV_BENCH_QUICK=1 TIMEOUT 900)
endfunction()
