# Precompiled headers: the headers nearly every file parses (the standard library, nlohmann/json,
# fmt, spdlog, GoogleTest) parsed once per build rather than once per file. A precompiled header
# is only valid for compiles with the same flags and the same meaning of every macro it uses, so
# there is one per kind of module, named by what the module links:
#   std   the standard library only (modules that link neither the text module nor the loggers)
#   text  + nlohmann/json and fmt (everything that links the text module but not the loggers)
#   logs  + spdlog (everything that links the loggers: SPDLOG_COMPILED_LIB and friends agree)
#   test  + GoogleTest and GoogleMock, for the test programs
# A module reuses the precompiled header of its kind; that header only adds what the module could
# already include, so a missing #include still shows in a build with AGENT_PCH=OFF (and the layer
# check reads the #include lines of the sources, never the precompiled header).
#
# ccache caches both the precompiled header and the compiles that use it when it is told that the
# header's macros and time macros may be ignored (its "sloppiness"), and, for GCC, when the
# compiles keep the header's name in their preprocessed output (-fpch-preprocess).
#
# Off by default. Measured per file on this project (CPU seconds, 2-core machine): GCC 12 spends a
# compile generating code (-fsyntax-only is half of an -Os -g compile and a third of an ASan one),
# and loading a 100-180 MB header ate the saving (five files: 42.5 s without, 44.6 s with), though
# ccache restored its headers and hit on every file using them. Clang 16 at -O0 saves 30%
# (collect.cpp 9.5 s -> 6.9 s), but a second build on a warm ccache missed on every file that used
# the header, which costs the warm run more than the cold run gains.
option(AGENT_PCH "Precompile the headers every file parses (standard library, JSON, fmt, spdlog, GoogleTest)" OFF)

set(AGENT_PCH_STD
  <algorithm> <array> <atomic> <cerrno> <charconv> <chrono> <condition_variable> <cstddef>
  <cstdint> <cstdio> <cstdlib> <cstring> <deque> <expected> <filesystem> <fstream> <functional>
  <iterator> <limits> <map> <memory> <mutex> <optional> <set> <sstream> <stop_token> <string>
  <string_view> <system_error> <thread> <unordered_map> <utility> <vector>)
set(AGENT_PCH_TEXT ${AGENT_PCH_STD} <nlohmann/json.hpp> <fmt/format.h>)
set(AGENT_PCH_LOGS ${AGENT_PCH_TEXT} <spdlog/logger.h>)
set(AGENT_PCH_TEST ${AGENT_PCH_LOGS} <gtest/gtest.h> <gmock/gmock.h>)

if(AGENT_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  # The launcher is a list: `env` sets ccache's settings for these compiles only.
  find_program(AGENT_ENV_PROGRAM env REQUIRED)
  if(NOT CMAKE_CXX_COMPILER_LAUNCHER MATCHES "CCACHE_SLOPPINESS")
    set(CMAKE_CXX_COMPILER_LAUNCHER ${AGENT_ENV_PROGRAM}
        CCACHE_SLOPPINESS=pch_defines,time_macros
        ${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-fpch-preprocess)
  endif()
endif()

# agent_pch_holder(kind links...): a target that owns the precompiled header of `kind`, compiled
# with the project's warnings and the usage requirements of `links`.
function(agent_pch_holder kind)
  if(NOT AGENT_PCH)
    return()
  endif()
  string(TOUPPER ${kind} upper)
  set(source ${CMAKE_BINARY_DIR}/pch/${kind}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Owner of the ${kind} precompiled header.\n")
  add_library(agent_pch_${kind} OBJECT ${source})
  target_compile_options(agent_pch_${kind} PRIVATE ${AGENT_WARNINGS})
  target_link_libraries(agent_pch_${kind} PRIVATE ${ARGN})
  target_precompile_headers(agent_pch_${kind} PRIVATE ${AGENT_PCH_${upper}})
endfunction()

# agent_use_pch(target kind): `target` compiles with the precompiled header of `kind`.
function(agent_use_pch target kind)
  if(AGENT_PCH)
    target_precompile_headers(${target} REUSE_FROM agent_pch_${kind})
  endif()
endfunction()
