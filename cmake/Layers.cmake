# linkgauge_layer(<target> ROOT <dir> FOLDERS <folder>... [EXCLUDE <regex>])
#
# Makes a static library of every .cpp below ROOT/<folder>. The target's include root is a folder
# of links in the build tree that holds only its own folders, so "platform/..." resolves inside the
# platform target but "engine/..." does not: a layer sees itself and what it links, nothing above.
function(linkgauge_layer target)
  cmake_parse_arguments(ARG "" "ROOT;EXCLUDE" "FOLDERS" ${ARGN})
  set(include_root ${CMAKE_BINARY_DIR}/layers/${target})
  file(MAKE_DIRECTORY ${include_root})
  set(sources)
  foreach(folder ${ARG_FOLDERS})
    set(source_dir ${CMAKE_SOURCE_DIR}/${ARG_ROOT}/${folder})
    file(MAKE_DIRECTORY ${source_dir})
    file(CREATE_LINK ${source_dir} ${include_root}/${folder} SYMBOLIC)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${source_dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  add_library(${target} STATIC ${sources} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(${target} PUBLIC ${include_root})
endfunction()
