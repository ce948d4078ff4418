# Fails when a C++ source of the tree includes a file through "../": includes start at a layer
# folder, so the include roots alone decide what a layer sees.
file(GLOB_RECURSE sources
     ${SOURCE_DIR}/shared/*.h ${SOURCE_DIR}/shared/*.cpp ${SOURCE_DIR}/cli/*.h ${SOURCE_DIR}/cli/*.cpp
     ${SOURCE_DIR}/peer/*.h ${SOURCE_DIR}/peer/*.cpp ${SOURCE_DIR}/tests/*.h ${SOURCE_DIR}/tests/*.cpp
     ${SOURCE_DIR}/bench/*.h ${SOURCE_DIR}/bench/*.cpp)
set(found "")
foreach(source ${sources})
  file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]\\.\\./")
  if(lines)
    string(APPEND found "${source}: ${lines}\n")
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "includes that climb with \"../\":\n${found}")
endif()
