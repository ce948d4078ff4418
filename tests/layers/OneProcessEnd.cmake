# Fails when a source of the program or the peer ends the process other than through endProcess
# (platform/process/ProcessEnd.cpp): an ending of its own skips the flush and the output check,
# and may run exit a second time.
file(GLOB_RECURSE sources
     ${SOURCE_DIR}/shared/*.h ${SOURCE_DIR}/shared/*.cpp ${SOURCE_DIR}/cli/*.h ${SOURCE_DIR}/cli/*.cpp
     ${SOURCE_DIR}/peer/*.h ${SOURCE_DIR}/peer/*.cpp)
list(FILTER sources EXCLUDE REGEX "/shared/suite/platform/process/ProcessEnd\\.cpp$")
set(found "")
foreach(source ${sources})
  file(STRINGS ${source} lines REGEX "(^|[^A-Za-z0-9_.>])(exit|_exit|_Exit|quick_exit)[ \t]*\\(")
  foreach(line ${lines})
    # Comments may speak of exit.
    if(NOT line MATCHES "^[ \t]*//")
      string(APPEND found "${source}: ${line}\n")
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "process endings outside endProcess:\n${found}")
endif()
