# Libraries built from Debian's source packages by scripts/build-deps.sh, linked statically so the
# agent maps only what it uses. The script caches its prefix: the first run takes minutes, later
# ones a second.

# Runs the script for `target` (linux or windows) and sets AGENT_DEPS_PREFIX to its prefix.
function(agent_static_deps target)
  message(STATUS "Building or finding the ${target} libraries (scripts/build-deps.sh ${target})")
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/build-deps.sh ${target}
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "scripts/build-deps.sh ${target} failed (its message is above)")
  endif()
  string(STRIP "${out}" out)
  string(REGEX REPLACE ".*\n" "" prefix "${out}")
  message(STATUS "${target} libraries: ${prefix}")
  set(AGENT_DEPS_PREFIX ${prefix} PARENT_SCOPE)
endfunction()

# agent::spdlog and agent::fmt: spdlog and fmt compiled from the sources the script keeps, against the headers
# `headers` (an interface target) brings. Compiled once here, rather than header-only in every
# file that logs, their code is in the agent once.
function(agent_spdlog_library prefix headers)
  add_library(agent_dep_fmt STATIC ${prefix}/src/fmt/format.cc)
  target_link_libraries(agent_dep_fmt PUBLIC ${headers})
  add_library(agent::fmt ALIAS agent_dep_fmt)
  set(units "")
  foreach(unit spdlog stdout_sinks color_sinks file_sinks async cfg)
    list(APPEND units ${prefix}/src/spdlog/${unit}.cpp)
  endforeach()
  add_library(agent_dep_spdlog STATIC ${units})
  target_link_libraries(agent_dep_spdlog PUBLIC agent_dep_fmt ${headers} Threads::Threads)
  target_compile_definitions(agent_dep_spdlog PUBLIC SPDLOG_COMPILED_LIB SPDLOG_FMT_EXTERNAL)
  add_library(agent::spdlog ALIAS agent_dep_spdlog)
endfunction()
