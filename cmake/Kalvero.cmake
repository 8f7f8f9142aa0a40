# Shared build settings: every target of ours gets the same warnings and,
# in the sanitizer tree, the same instrumentation.

if(KALVERO_SANITIZE)
  set(KALVERO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
  add_compile_options(${KALVERO_SANITIZER_FLAGS})
  # GCC 12's flow-based warnings misfire on instrumented coroutine frames
  # (Asio's frame allocator, moved result values); the release tree keeps them.
  add_compile_options(-Wno-maybe-uninitialized -Wno-mismatched-new-delete)
  add_link_options(${KALVERO_SANITIZER_FLAGS})
endif()

# The fuzz tree: every library gets the fuzzer's coverage instrumentation and
# both sanitizers; only the fuzz targets link libFuzzer itself (fuzz/).
if(KALVERO_FUZZ)
  if(KALVERO_SANITIZE)
    message(FATAL_ERROR "KALVERO_FUZZ brings its own sanitizers; leave KALVERO_SANITIZE off")
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KALVERO_FUZZ needs clang (scripts/fuzz configures clang++-16)")
  endif()
  set(KALVERO_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all)
  add_compile_options(-fsanitize=fuzzer-no-link ${KALVERO_FUZZ_SANITIZERS} -fno-omit-frame-pointer)
  add_link_options(${KALVERO_FUZZ_SANITIZERS})
endif()

if(KALVERO_TSAN)
  if(KALVERO_SANITIZE)
    message(FATAL_ERROR "ThreadSanitizer and AddressSanitizer cannot share a tree")
  endif()
  set(KALVERO_TSAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${KALVERO_TSAN_FLAGS})
  # GCC 12 warns that TSan does not instrument std::atomic_thread_fence; the
  # fences in base/lock.cpp pair with seq_cst atomics that TSan does see.
  add_compile_options(-Wno-maybe-uninitialized -Wno-mismatched-new-delete -Wno-tsan)
  add_link_options(${KALVERO_TSAN_FLAGS})
endif()

# Warnings for our own sources; generated code gets kalvero_generated_options().
function(kalvero_target_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(KALVERO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

include(GoogleTest)

# kalvero_add_gtest(NAME SOURCES files... LIBS libs...)
# One test binary; each TEST becomes a CTest test, discovered when CTest runs
# so that the build never executes instrumented binaries.
function(kalvero_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  kalvero_target_options(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    KALVERO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KALVERO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "KALVERO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# kalvero_add_script_test(NAME COMMAND args...)
# A test driven from outside by a script (shell or Python) against built programs.
function(kalvero_add_script_test name)
  cmake_parse_arguments(ARG "" "" "COMMAND;LABELS" ${ARGN})
  add_test(NAME ${name} COMMAND ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "KALVERO_SOURCE_DIR=${PROJECT_SOURCE_DIR};KALVERO_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
