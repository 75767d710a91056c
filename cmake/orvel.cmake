# Helpers shared by every component's CMakeLists.txt.
#
#   orvel_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
#     A static library of one component. Include paths are rooted at the
#     repository, so headers are included as "base/error.h",
#     "orvel-drive/client/internal/logs/logs.h" and so on.
#
#   orvel_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
#     One GoogleTest binary per component. Tests are registered with CTest
#     one by one so that `ctest -j` spreads them over the cores. The label
#     "concurrency" marks tests that CI also runs under ThreadSanitizer:
#     a binary with that label is compiled a second time, with TSan, so a
#     component keeps the tests that run on several threads (its own
#     threads, the product's background tasks, a clock pumped from another
#     thread) in a binary of their own, <component>_concurrency_test, and
#     the rest without the label.
#
#   orvel_fuzz(<name> SOURCES ... [DEPS ...] CORPUS <dir>)
#     A fuzz target: SOURCES define LLVMFuzzerTestOneInput. In the fuzzing
#     build (clang, ORVEL_FUZZ=ON) it is a libFuzzer binary listed in
#     <build>/fuzz_targets.txt with its seed corpus (scripts/fuzz runs
#     them); in test builds a replay of the seed corpus, run by CTest.
#
#   orvel_fuzz_unsanitized(<target> [SOURCES ...])
#     In the fuzzing build only, compiles the given sources of the target
#     (all of it when none are named) without sanitizers or coverage:
#     clang 14 cannot assemble some asio and Beast code under them ("Cannot
#     represent a difference across sections"). For code no fuzz target
#     reaches.
#
#   orvel_failpoints(<target>)
#     Compiles the target's ORVEL_FAILPOINT call sites (base/failpoint.h)
#     in test builds; other builds leave them out.

function(orvel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  # Deferred arguments are read when the call runs: pass the name as text.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL orvel_unity_batches [[${name}]])")
endfunction()

# Compiles the target's C++ files in batches of up to 16 (unity builds; see
# "Build speed" below). Each batch is a file in the build folder that
# includes its sources by paths relative to itself, so that it reads the
# same in every checkout and the compiler cache (ccache with a base dir)
# serves one checkout's objects to another; CMake's own unity batches name
# their sources by absolute paths. Runs at the end of the target's
# directory, after its source properties are set: files marked
# SKIP_UNITY_BUILD_INCLUSION and generated files are compiled alone.
function(orvel_unity_batches target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(batch_dir "${binary_dir}/orvel_unity/${target}")
  set(alone)
  set(batched)
  foreach(src IN LISTS sources)
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${source_dir}")
    get_source_file_property(skip "${abs}" TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(generated "${abs}" TARGET_DIRECTORY ${target} GENERATED)
    if(NOT abs MATCHES "\\.(cpp|cc|cxx)$" OR skip OR generated)
      list(APPEND alone "${src}")
    else()
      list(APPEND batched "${abs}")
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  set(batches)
  set(index 0)
  set(content "")
  set(in_batch 0)
  foreach(abs IN LISTS batched)
    file(RELATIVE_PATH rel "${batch_dir}" "${abs}")
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL 16)
      orvel_write_batch("${batch_dir}/batch_${index}.cxx" "${content}")
      list(APPEND batches "${batch_dir}/batch_${index}.cxx")
      math(EXPR index "${index} + 1")
      set(content "")
      set(in_batch 0)
    endif()
  endforeach()
  if(in_batch GREATER 0)
    orvel_write_batch("${batch_dir}/batch_${index}.cxx" "${content}")
    list(APPEND batches "${batch_dir}/batch_${index}.cxx")
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${alone} ${batches})
endfunction()

# Writes a batch file only when its text changed, so that a new configure
# rebuilds nothing.
function(orvel_write_batch path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()

function(orvel_fuzz_unsanitized target)
  if(NOT ORVEL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set_source_files_properties(${ARG_SOURCES} TARGET_DIRECTORY ${target}
      PROPERTIES COMPILE_OPTIONS "-fno-sanitize=all" SKIP_UNITY_BUILD_INCLUSION ON)
  else()
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
  endif()
endfunction()

function(orvel_failpoints target)
  if(ORVEL_BUILD_TESTS)
    target_compile_definitions(${target} PRIVATE ORVEL_FAILPOINTS)
  endif()
endfunction()

function(orvel_test name)
  if(NOT ORVEL_BUILD_TESTS)
    return()
  endif()
  # TIMEOUT: seconds each test of the program may take (300 unless given).
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  # Test files share most of their headers: compile them in batches.
  # Deferred arguments are read when the call runs: pass the name as text.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL orvel_unity_batches [[${name}]])")
  set(labels ${ARG_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  if("concurrency" IN_LIST labels)
    set_property(GLOBAL APPEND PROPERTY ORVEL_CONCURRENCY_TESTS ${name})
  endif()
  # Parameterized tests are named by their index or their name generator,
  # never by the printed value: a value printed as its bytes (addresses
  # included) would name the test differently in every build, and CTest's
  # record of test times, which orders the next run, would never match it.
  gtest_discover_tests(${name}
    NO_PRETTY_VALUES
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

function(orvel_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS})
  if(ORVEL_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY ORVEL_FUZZ_TARGETS "${name}")
    set_property(GLOBAL APPEND PROPERTY ORVEL_FUZZ_LINES "$<TARGET_FILE:${name}> ${corpus}")
  elseif(ORVEL_BUILD_TESTS)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE testing_fuzz_replay)
    add_test(NAME ${name}.seeds COMMAND ${name} ${corpus})
    set_tests_properties(${name}.seeds PROPERTIES LABELS unit TIMEOUT 300)
  else()
    return()
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
endfunction()

# The fuzzing build's list of targets and their seed corpora, one
# "<binary> <corpus>" line each, and the target that builds them all.
function(orvel_fuzz_manifest)
  if(NOT ORVEL_FUZZ)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY ORVEL_FUZZ_TARGETS)
  get_property(lines GLOBAL PROPERTY ORVEL_FUZZ_LINES)
  list(JOIN lines "\n" text)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz_targets.txt CONTENT "${text}\n")
  add_custom_target(fuzz_targets)
  if(targets)
    add_dependencies(fuzz_targets ${targets})
  endif()
endfunction()

function(orvel_bench name)
  if(NOT ORVEL_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# Test binaries labelled "concurrency" are collected here so the
# ThreadSanitizer build compiles only what it runs.
function(orvel_concurrency_target)
  get_property(targets GLOBAL PROPERTY ORVEL_CONCURRENCY_TESTS)
  add_custom_target(concurrency_tests)
  if(targets)
    add_dependencies(concurrency_tests ${targets})
  endif()
endfunction()

function(orvel_add_components)
  foreach(root ${ARGN})
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS
      RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${root}/CMakeLists.txt
      ${PROJECT_SOURCE_DIR}/${root}/**/CMakeLists.txt)
    list(REMOVE_DUPLICATES lists)
    list(SORT lists)
    foreach(l ${lists})
      get_filename_component(dir ${l} DIRECTORY)
      add_subdirectory(${dir})
    endforeach()
  endforeach()
endfunction()

# Build speed, measured on clean builds of the sanitizer presets (every
# object and link step, no cache):
#  - The sanitizer presets compile with clang 14 at -O0, which takes about
#    two thirds of GCC's CPU time for the same builds (GCC builds the
#    release preset).
#  - GCC collects its heap from 100 MiB on by default, which is a tenth of
#    the compile time of an instrumented test batch. From 1 GiB on it
#    collects almost never (a batch peaks near 1.3 GiB instead of 0.9).
#  - Linking with lld instead of GNU ld: the test programs of the
#    AddressSanitizer build are large, and there are over a hundred. Not in
#    a GCC ThreadSanitizer build: GCC's TSan programs linked by lld call a
#    null address at their first lock (clang's link fine with it).
#  - Unity batches of up to 16 files: all but the largest components
#    compile their library in one batch and their tests in another, so the
#    templates their files share (JSON, fmt, GoogleTest, Asio) are
#    generated once per batch. File-local names (anonymous namespaces, static functions
#    and constants) must therefore differ across a component's library
#    files, and across its test files: a clash fails to compile, and an
#    overload of a name another file defines would be picked without a
#    word, so such helpers are named for what they do, or shared through
#    the component's internal header.
#  - nlohmann-json's two document types are instantiated once, in base
#    (base/json_instances.cpp), not in every file that uses them.
#  - The fuzz targets' replay main of the test builds is compiled once.
# Shared precompiled headers were measured too and left out: they saved
# nothing (code generation, not parsing, is what an -O0 sanitizer build
# spends its time on).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(--param=ggc-min-expand=100 --param=ggc-min-heapsize=1048576)
endif()

# Programs of the AddressSanitizer test build link position-dependent
# (-no-pie): a position-independent one applies hundreds of thousands of
# relocations at every start (the sanitizers' data of each check holds
# pointers), about half of the CPU time of starting a test program, and
# CTest starts one process per test. The libraries stay position-independent
# (shared ones link them), and the fuzzing build is left as it is.
if(ORVEL_SANITIZE STREQUAL "address" AND NOT ORVEL_FUZZ)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

set(ORVEL_LINKER "auto" CACHE STRING
  "Linker: auto (lld where the compiler can use it, but GNU ld for GCC's ThreadSanitizer), lld, mold or default")
if(ORVEL_LINKER STREQUAL "auto" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND ORVEL_SANITIZE STREQUAL "thread")
  # The default linker.
elseif(ORVEL_LINKER STREQUAL "auto")
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld ORVEL_HAVE_LLD)
  if(ORVEL_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
elseif(ORVEL_LINKER STREQUAL "mold" OR ORVEL_LINKER STREQUAL "lld")
  add_link_options(-fuse-ld=${ORVEL_LINKER})
elseif(NOT ORVEL_LINKER STREQUAL "default")
  message(FATAL_ERROR "ORVEL_LINKER must be auto, mold, lld or default")
endif()
