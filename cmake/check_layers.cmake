# Fails when a file of a module includes a header of a module it does not link.
# Run by the build (cmake -P) with SETTINGS naming a file that sets MODULE, ALLOWED (the folders
# under src/ the module may include from) and FILES (its sources and headers), and STAMP, the
# file touched on success.
cmake_minimum_required(VERSION 3.25)
include(${SETTINGS})
set(violations "")
foreach(file IN LISTS FILES)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" header "${line}")
    # Only the project's own headers are layered; anything else is a library or a neighbour.
    if(NOT header MATCHES "^(core|platform|main)/")
      continue()
    endif()
    get_filename_component(folder ${header} DIRECTORY)
    if(NOT folder IN_LIST ALLOWED)
      file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
      string(APPEND violations "\n  ${shown} includes \"${header}\"")
    endif()
  endforeach()
endforeach()
if(violations)
  message(FATAL_ERROR "Module ${MODULE} reaches a module it does not link:${violations}\n"
                      "Link the module in CMakeLists.txt if the layering allows it, or move the "
                      "code to where it belongs.")
endif()
file(TOUCH ${STAMP})
