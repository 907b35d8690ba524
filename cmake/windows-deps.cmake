# The Windows build's libraries, as the same agent:: targets the Linux build defines.
#  - Header-only libraries come from the Linux system's -dev packages. Only their own folders are
#    shown to the mingw compiler (linked into one staging folder), never /usr/include as a whole,
#    whose glibc headers would shadow mingw's.
#  - libcurl, RE2, libdeflate and pugixml come from scripts/build-windows-deps.sh, whose prefix is
#    on CMAKE_FIND_ROOT_PATH (the AGENT_WINDEPS environment variable, see cmake/mingw-w64.cmake).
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

# The prefix of the libraries built from source: AGENT_WINDEPS when the caller ran the script,
# else the script runs now (a cached prefix is found in a second; the first build takes minutes).
if(DEFINED ENV{AGENT_WINDEPS})
  set(AGENT_WINDEPS $ENV{AGENT_WINDEPS})
else()
  message(STATUS "Building or finding the Windows libraries (scripts/build-windows-deps.sh)")
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/build-windows-deps.sh
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "scripts/build-windows-deps.sh failed (its message is above)")
  endif()
  string(STRIP "${out}" out)
  string(REGEX REPLACE ".*\n" "" AGENT_WINDEPS "${out}")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${AGENT_WINDEPS})
message(STATUS "Windows libraries: ${AGENT_WINDEPS}")

# spdlog compiled from its sources (kept by the script): its header-only form would include
# <windows.h> in every file that logs, and the Win32 macros would rename functions of ours
# (GetCurrentDirectory becomes GetCurrentDirectoryW in some files and not in others).
set(AGENT_SPDLOG_SOURCES)
foreach(unit spdlog stdout_sinks color_sinks file_sinks async cfg)
  list(APPEND AGENT_SPDLOG_SOURCES ${AGENT_WINDEPS}/src/spdlog/${unit}.cpp)
endforeach()
add_library(agent_dep_spdlog STATIC ${AGENT_SPDLOG_SOURCES})
target_link_libraries(agent_dep_spdlog PUBLIC agent_dep_headers Threads::Threads)
# Wide file names: a log file under a folder with non-ASCII letters is opened by its UTF-16 name.
target_compile_definitions(agent_dep_spdlog PUBLIC SPDLOG_COMPILED_LIB SPDLOG_FMT_EXTERNAL
                                                   FMT_HEADER_ONLY SPDLOG_WCHAR_FILENAMES)
add_library(agent::spdlog ALIAS agent_dep_spdlog)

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
