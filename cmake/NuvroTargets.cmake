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
  if(NOT NUVRO_SANITIZE STREQUAL "")
    # Lets a test that measures real-time output allow for the sanitizers' slowdown.
    target_compile_definitions(${NAME} PRIVATE NUVRO_SANITIZED=1)
  endif()
  # ONNX Runtime leaves a log file in /tmp per process that makes a runtime environment unless
  # told not to (programs say so in their main; a test's main is GoogleTest's).
  set(_env "ORT_DISABLE_TELEMETRY=1")
  if(NUVRO_SANITIZE STREQUAL "address-undefined")
    list(APPEND _env "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tools/sanitizers/lsan.supp")
  elseif(NUVRO_SANITIZE STREQUAL "thread")
    list(APPEND _env "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/tools/sanitizers/tsan.supp")
    # The same options built in, for the test list read at build time and runs by hand.
    target_sources(${NAME} PRIVATE ${PROJECT_SOURCE_DIR}/Tests/Support/tsan_default_options.cpp)
    set_source_files_properties(${PROJECT_SOURCE_DIR}/Tests/Support/tsan_default_options.cpp PROPERTIES
      COMPILE_DEFINITIONS "NUVRO_TSAN_SUPPRESSIONS=\"${PROJECT_SOURCE_DIR}/tools/sanitizers/tsan.supp\"")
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

# nv_sign(TARGET KIND IDENTIFIER [DESTINATION dir]): signs the target's file after every link with
# the development identity (tools/codesign/dev-identity.sh; KIND is developer, platform or
# installer) and, with DESTINATION, installs its signature <file>.sig there beside it.
function(nv_sign TARGET KIND IDENTIFIER)
  cmake_parse_arguments(A "" "DESTINATION" "" ${ARGN})
  add_dependencies(${TARGET} nuvro-codesign)
  add_custom_command(TARGET ${TARGET} POST_BUILD
    COMMAND ${PROJECT_SOURCE_DIR}/tools/codesign/dev-identity.sh $<TARGET_FILE:nuvro-codesign>
            sign ${KIND} ${IDENTIFIER} $<TARGET_FILE:${TARGET}>
    VERBATIM)
  if(A_DESTINATION)
    install(FILES $<TARGET_FILE:${TARGET}>.sig DESTINATION ${A_DESTINATION})
  endif()
endfunction()
