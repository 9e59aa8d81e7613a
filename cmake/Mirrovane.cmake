# mv_use_qt(<module>...): finds Qt 6 (6.4 or later) with the given modules
# (Widgets, DBus, Svg, Test ...). The imported targets (Qt6::Widgets ...) are
# global, so a library found here can be linked from any folder. Callable any
# number of times from any folder.
macro(mv_use_qt)
  find_package(Qt6 6.4 REQUIRED COMPONENTS ${ARGN} GLOBAL)
  # Qt's test library hands every program that links it its absolute source
  # and build folders as compile definitions (for QFINDTESTDATA, which no test
  # uses). Those would keep a clone in another folder from reusing the
  # compiler cache's objects.
  if(TARGET Qt6::Test)
    set_property(TARGET Qt6::Test PROPERTY INTERFACE_COMPILE_DEFINITIONS QT_TESTLIB_LIB)
  endif()
endmacro()

# mv_add_library(<name> DIR <folder> [EXCLUDE <sub-folder>...] [DEPS ...]
#                [PKG ...] [LIBS ...] [QT <module>...])
# A static library from every .cpp/.c below <folder> (relative to the current
# source folder), minus the EXCLUDE sub-folders; src/ is on the include path.
# QT links the Qt modules publicly and runs moc (Q_OBJECT classes) and rcc
# (.qrc resource lists below the folder) on the library.
function(mv_add_library name)
  cmake_parse_arguments(ARG "" "DIR" "EXCLUDE;DEPS;PKG;LIBS;QT" ${ARGN})
  if(ARG_DIR STREQUAL ".")
    set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  else()
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  if(ARG_QT)
    file(GLOB_RECURSE qrcs CONFIGURE_DEPENDS ${dir}/*.qrc)
    list(APPEND srcs ${qrcs})
  endif()
  foreach(sub IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "^${dir}/${sub}/")
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${MV_WARNINGS})
  if(ARG_PKG)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(${name}_PKG REQUIRED IMPORTED_TARGET ${ARG_PKG})
    target_link_libraries(${name} PUBLIC PkgConfig::${name}_PKG)
  endif()
  if(ARG_QT)
    mv_use_qt(${ARG_QT})
    set_target_properties(${name} PROPERTIES AUTOMOC ON AUTORCC ON)
    foreach(module IN LISTS ARG_QT)
      target_link_libraries(${name} PUBLIC Qt6::${module})
    endforeach()
    # Qt's own headers are not ours to warn about.
    target_compile_definitions(${name} PUBLIC QT_NO_KEYWORDS)
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${ARG_LIBS})
endfunction()

# mv_add_component(<name> [EXCLUDE ...] [DEPS ...] [PKG ...] [LIBS ...] [QT ...])
# One static library per top-level folder of src/, named like the folder.
# Sources are every .cpp/.c below the folder, except sub-folders listed in
# EXCLUDE (which the folder builds as libraries of their own with
# mv_add_library); src/ is on the include path. QT as for mv_add_library.
function(mv_add_component name)
  mv_add_library(${name} DIR . ${ARGN})
endfunction()

# mv_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [ENV ...] [TSAN [TSAN_FILTER filter]] [QT])
# A GoogleTest program whose cases are registered with ctest one by one.
# Tests marked TSAN are the only ones built in the ThreadSanitizer build;
# TSAN_FILTER, a GoogleTest filter, narrows the cases registered there.
# QT tests get a main() that runs a QApplication (Fusion style) and run on the
# offscreen platform at 96 dpi unless ENV sets those variables itself.
function(mv_add_test name)
  cmake_parse_arguments(ARG "TSAN;QT" "TIMEOUT;TSAN_FILTER" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(MV_TSAN AND NOT ARG_TSAN)
    return()
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(ARG_QT)
    # A QApplication runs for the whole program (tests/qt-test/); the
    # environment pins the platform, the font resolution and the style.
    mv_use_qt(Widgets Test)
    list(APPEND ARG_SOURCES ${CMAKE_SOURCE_DIR}/tests/qt-test/qt_test_main.cpp)
    set(main_lib Qt6::Widgets Qt6::Test)
    foreach(default IN ITEMS QT_QPA_PLATFORM=offscreen QT_FONT_DPI=96 QT_SCALE_FACTOR=1)
      string(REGEX REPLACE "=.*" "" variable "${default}")
      if(NOT ARG_ENV MATCHES "(^|;)${variable}=")
        list(APPEND ARG_ENV ${default})
      endif()
    endforeach()
  else()
    set(main_lib GTest::gtest_main)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${MV_WARNINGS})
  # The sanitizers are there for the libraries, which keep every check. A test
  # program's own sources keep AddressSanitizer but leave out
  # UndefinedBehaviorSanitizer, whose checks of gtest's expanded assertions
  # took a third of their compile time; under ThreadSanitizer they are built at
  # -O1, with every memory access still instrumented.
  if(MV_SANITIZE)
    target_compile_options(${name} PRIVATE -fno-sanitize=undefined)
  endif()
  if(MV_TSAN)
    target_compile_options(${name} PRIVATE -O1)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest ${main_lib} GTest::gmock)
  # MV_SOURCE_DIR and MV_FIXTURES_DIR, read at run time (see the header).
  target_compile_options(${name} PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/test-env/source_dir.h)
  target_link_libraries(${name} PRIVATE mv_test_paths)
  set(props LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  # Each test runs with a settings folder of its own (tests/test-env/own-config).
  set(emulator ${CMAKE_SOURCE_DIR}/tests/test-env/own-config)
  if(ARG_ENV)
    # The program runs (and lists its tests) under env(1) with the variables:
    # gtest_discover_tests spreads an ENVIRONMENT list over separate property
    # arguments and would keep only its first variable.
    list(APPEND emulator env ${ARG_ENV})
  endif()
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
  include(GoogleTest)
  # Listed when linked: the listings run side by side in the build rather than
  # one after another when ctest starts.
  set(filter)
  if(MV_TSAN AND ARG_TSAN_FILTER)
    set(filter TEST_FILTER "${ARG_TSAN_FILTER}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE POST_BUILD DISCOVERY_TIMEOUT 60 ${filter} PROPERTIES ${props})
  if(MV_TSAN)
    add_dependencies(tsan-tests ${name})
  endif()
endfunction()

# mv_test_path(<test> <MACRO> <path>): a path inside the build folder (it may
# be a generator expression such as $<TARGET_FILE:tool>) that the test reads as
# MACRO, a C string returned at run time by the function named like the macro
# in lower case (declare it extern "C" in the test). Like MV_SOURCE_DIR, it
# stays out of the compile definitions, so that a clone in another folder
# reuses what the compiler cache holds.
function(mv_test_path target macro path)
  if(NOT TARGET ${target})
    return()
  endif()
  string(TOLOWER "${macro}" function)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_${function}.c)
  file(GENERATE OUTPUT ${file} CONTENT "const char *${function}(void) { return \"${path}\"; }\n")
  target_sources(${target} PRIVATE ${file})
  target_compile_definitions(${target} PRIVATE "${macro}=(${function}())")
endfunction()

# mv_add_fuzzer(<name> SOURCES ... [LIBS ...] [RUNS n] [SHARDS n])
# A libFuzzer target, registered with ctest (label fuzz) to run a fixed number
# of inputs starting from its seed corpus in corpus/<name>/ beside the sources.
# SHARDS splits the runs of a slow target over that many tests (<name>/1 ...),
# each with its own random seed, so that ctest runs them side by side.
function(mv_add_fuzzer name)
  cmake_parse_arguments(ARG "" "RUNS;SHARDS" "SOURCES;LIBS" ${ARGN})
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
  if(NOT ARG_SHARDS OR ARG_SHARDS LESS 2)
    add_test(NAME ${name}
             COMMAND ${CMAKE_SOURCE_DIR}/scripts/run-fuzzer $<TARGET_FILE:${name}> ${ARG_RUNS} ${corpus})
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
    return()
  endif()
  math(EXPR runs "(${ARG_RUNS} + ${ARG_SHARDS} - 1) / ${ARG_SHARDS}")
  foreach(shard RANGE 1 ${ARG_SHARDS})
    add_test(NAME ${name}/${shard}
             COMMAND ${CMAKE_SOURCE_DIR}/scripts/run-fuzzer $<TARGET_FILE:${name}> ${runs} ${corpus} ${shard})
    set_tests_properties(${name}/${shard} PROPERTIES LABELS fuzz TIMEOUT 600)
  endforeach()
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
  target_compile_options(${name} PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/test-env/source_dir.h)
  target_link_libraries(${name} PRIVATE mv_test_paths)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  add_test(NAME ${name} COMMAND ${name} --benchmark_min_time=0.01 ${ARG_ARGS})
  set_tests_properties(${name} PROPERTIES LABELS bench ENVIRONMENT MV_BENCH_QUICK=1 TIMEOUT 900)
endfunction()
