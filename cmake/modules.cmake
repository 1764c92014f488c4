# Test code is compiled against one precompiled header (GoogleTest, GMock,
# the JSON library) built once and reused by every test target, and with
# line tables only (-g1): nobody steps through a test's locals, and full
# debug information made test sources a quarter slower to compile and their
# objects four times larger. The libraries and programs keep full -g, which
# profiling needs. Macros a target defines beyond these (source and build
# folders) do not appear in the header, so the one header fits all; -pthread
# is given to all, since most test targets get it from their libraries and a
# header precompiled without its _REENTRANT cannot serve them.
#
# ccache caches compiles that use a precompiled header only with this
# sloppiness; it is set for test code alone, since it is part of ccache's
# hash and would make every other object miss the cache once.
set(velmora_test_launcher "")
if(CCACHE_PROGRAM)
  set(velmora_test_launcher ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
                            ${CCACHE_PROGRAM})
endif()
add_library(velmora_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_pch.cc)
set_target_properties(velmora_test_pch PROPERTIES CXX_COMPILER_LAUNCHER "${velmora_test_launcher}")
target_link_libraries(velmora_test_pch PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
target_compile_options(velmora_test_pch PRIVATE -g1 -pthread)
target_precompile_headers(velmora_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>)

# velmora_test_target(target): compiles `target` as test code (see above).
function(velmora_test_target target)
  target_precompile_headers(${target} REUSE_FROM velmora_test_pch)
  target_compile_options(${target} PRIVATE -g1 -pthread)
  set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${velmora_test_launcher}")
endfunction()

# velmora_module(NAME target [DEPS libs...])
# Builds every *.cc of the calling folder (not its subfolders) except *_test.cc
# into a static library, and every *_test.cc into one GoogleTest binary that
# CTest runs as one test.
function(velmora_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_sources "")
  set(test_sources "")
  foreach(f IN LISTS all_sources)
    if(f MATCHES "_test\\.cc$")
      list(APPEND test_sources ${f})
    else()
      list(APPEND lib_sources ${f})
    endif()
  endforeach()
  add_library(${M_NAME} STATIC ${lib_sources})
  target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
  if(test_sources)
    add_executable(${M_NAME}_test ${test_sources})
    velmora_test_target(${M_NAME}_test)
    target_link_libraries(${M_NAME}_test PRIVATE ${M_NAME} ${M_TEST_DEPS} GTest::gtest_main GTest::gmock)
    target_compile_definitions(${M_NAME}_test PRIVATE
      VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VELMORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
    add_test(NAME ${M_NAME} COMMAND ${M_NAME}_test)
  endif()
endfunction()
