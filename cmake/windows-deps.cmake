# The Windows build's libraries, as the same agent:: targets the Linux build defines.
#  - Header-only libraries come from the Linux system's -dev packages. Only their own folders are
#    shown to the mingw compiler (linked into one staging folder), never /usr/include as a whole,
#    whose glibc headers would shadow mingw's.
#  - libcurl, RE2, libdeflate and pugixml, and the sources of spdlog and fmt, come from
#    scripts/build-deps.sh windows (cmake/static-deps.cmake); its prefix goes on
#    CMAKE_FIND_ROOT_PATH.
#  - GoogleTest is built from its Debian sources in /usr/src/googletest.
set(AGENT_WIN_INCLUDE ${CMAKE_BINARY_DIR}/windows-include)
file(MAKE_DIRECTORY ${AGENT_WIN_INCLUDE})
foreach(dir nlohmann spdlog fmt date)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/install-deps.sh")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${AGENT_WIN_INCLUDE}/${dir} SYMBOLIC)
endforeach()

add_library(agent_dep_headers INTERFACE)
target_include_directories(agent_dep_headers SYSTEM INTERFACE ${AGENT_WIN_INCLUDE})
add_library(agent::json ALIAS agent_dep_headers)

agent_static_deps(windows)
list(APPEND CMAKE_FIND_ROOT_PATH ${AGENT_DEPS_PREFIX})

# spdlog compiled, not header-only: the header-only form would include <windows.h> in every file
# that logs, and the Win32 macros would rename functions of ours.
agent_spdlog_library(${AGENT_DEPS_PREFIX} agent_dep_headers)
# Wide file names: a log file under a folder with non-ASCII letters is opened by its UTF-16 name.
target_compile_definitions(agent_dep_spdlog PUBLIC SPDLOG_WCHAR_FILENAMES)

find_path(AGENT_CURL_INCLUDE curl/curl.h REQUIRED)
find_library(AGENT_CURL_LIB NAMES libcurl.a curl REQUIRED)
add_library(agent_dep_curl STATIC IMPORTED)
set_target_properties(agent_dep_curl PROPERTIES
  IMPORTED_LOCATION ${AGENT_CURL_LIB}
  INTERFACE_INCLUDE_DIRECTORIES ${AGENT_CURL_INCLUDE}
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;secur32;bcrypt;iphlpapi;advapi32")
add_library(agent::curl ALIAS agent_dep_curl)

find_package(re2 CONFIG REQUIRED)
add_library(agent::re2 ALIAS re2::re2)

find_package(pugixml CONFIG REQUIRED)
if(TARGET pugixml::static)
  add_library(agent::pugixml ALIAS pugixml::static)
else()
  add_library(agent::pugixml ALIAS pugixml::pugixml)
endif()

find_path(AGENT_DEFLATE_INCLUDE libdeflate.h REQUIRED)
find_library(AGENT_DEFLATE_LIB NAMES libdeflate.a deflate REQUIRED)
add_library(agent_dep_deflate STATIC IMPORTED)
set_target_properties(agent_dep_deflate PROPERTIES
  IMPORTED_LOCATION ${AGENT_DEFLATE_LIB}
  INTERFACE_INCLUDE_DIRECTORIES ${AGENT_DEFLATE_INCLUDE})
add_library(agent::deflate ALIAS agent_dep_deflate)

if(AGENT_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Its own CMake project defines the GTest::gtest, GTest::gmock and GTest::gtest_main names.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
