# Helpers that keep per-directory CMakeLists short.
include(GoogleTest)

# nv_library(NAME SOURCES ... [DEPS ...]): a static library whose headers are included by
# their path below Sources/, e.g. #include "Platform/Log/log.h".
function(nv_library NAME)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${NAME} STATIC ${A_SOURCES})
  target_include_directories(${NAME} PUBLIC ${PROJECT_SOURCE_DIR}/Sources ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${NAME} PUBLIC ${A_DEPS})
endfunction()

# nv_test(NAME SOURCES ... [DEPS ...] [LABELS unit|integration] [TIMEOUT s]): a GoogleTest binary,
# each case its own CTest test so ctest -j runs them in parallel.
function(nv_test NAME)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${NAME} ${A_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${A_DEPS} nv_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  set(_env "")
  if(NUVRO_SANITIZE STREQUAL "address-undefined")
    set(_env "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tools/sanitizers/lsan.supp")
  endif()
  gtest_discover_tests(${NAME} DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} ENVIRONMENT "${_env}")
endfunction()

# nv_bench(NAME SOURCES ... [DEPS ...]): a Google Benchmark binary, never run by ctest.
function(nv_bench NAME)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${NAME} ${A_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
