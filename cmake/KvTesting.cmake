# kv_add_gtest(<name> LABEL <unit|integration|e2e> SOURCES ... LIBS ...)
# One GoogleTest executable whose cases are registered with CTest under the given label.
#
# Every test executable reuses one precompiled header (GoogleTest, GoogleMock, nlohmann/json and
# the standard headers the tests use most), compiled once per build folder: those headers are
# most of what a test file costs to compile. The scripts set ccache's sloppiness so that the
# files using it are cached too (scripts/lib/ccache-env.sh).
function(kv_test_precompiled_header target)
  if(NOT TARGET kv_test_pch)
    add_library(kv_test_pch OBJECT ${PROJECT_SOURCE_DIR}/tests/support/precompiled.cpp)
    target_link_libraries(kv_test_pch PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
    target_precompile_headers(kv_test_pch PRIVATE
      <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
      <chrono> <filesystem> <fstream> <functional> <map> <memory> <optional> <string>
      <string_view> <thread> <vector>)
  endif()
  target_precompile_headers(${target} REUSE_FROM kv_test_pch)
endfunction()

function(kv_add_gtest name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    KV_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures"
    KV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  kv_test_precompiled_header(${name})
  gtest_discover_tests(${name} TEST_PREFIX "${name}." PROPERTIES LABELS ${T_LABEL} DISCOVERY_TIMEOUT 120)
endfunction()
