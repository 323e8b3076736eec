# Build identity of the log's first line, the translation stamp, --version
# and the update check, taken from git at every build (not only when CMake
# configures), so a new commit or an edit is seen by the next build.
#
# The revision is HEAD's short hash, with '+' when tracked or untracked
# sources differ from it: such a development build also carries the
# executable's time in its translation stamp, so every rebuild translates
# anew. The time is HEAD's commit time: the same sources give the same
# identity, and a build of a later commit is the later build. Without git the
# revision is "dev+" and the time 0.
#
# Included from the top CMakeLists.txt; runs itself in script mode
# (cmake -DSOURCE_DIR=... -DOUT=... -P build_id.cmake) to write the header.
if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND git rev-parse --short HEAD WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE head_rc)
  execute_process(COMMAND git log -1 --format=%ct HEAD WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND git status --porcelain WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status_rc)
  if(NOT head_rc EQUAL 0 OR NOT head)
    set(revision "dev+")
    set(time 0)
  elseif(NOT status_rc EQUAL 0 OR changes)
    set(revision "${head}+")
  else()
    set(revision "${head}")
  endif()
  if(NOT time MATCHES "^[0-9]+$")
    set(time 0)
  endif()
  set(text "#define KLB_REVISION \"${revision}\"\n#define KLB_REVISION_TIME ${time}LL\n")
  set(old "")
  if(EXISTS ${OUT})
    file(READ ${OUT} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${OUT} "${text}")
  endif()
  return()
endif()

set(KLB_BUILD_ID_HEADER ${CMAKE_BINARY_DIR}/build_id/build_id.h)
add_custom_target(build_id
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUT=${KLB_BUILD_ID_HEADER}
    -P ${CMAKE_SOURCE_DIR}/runtime/build_id.cmake
  BYPRODUCTS ${KLB_BUILD_ID_HEADER}
  COMMENT "build identity from git")
add_dependencies(klb build_id)
set_property(SOURCE ${CMAKE_SOURCE_DIR}/runtime/log.cpp APPEND PROPERTY INCLUDE_DIRECTORIES
  ${CMAKE_BINARY_DIR}/build_id)
