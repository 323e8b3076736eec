# Build identity of the log's first line and the translation stamp. A
# revision with '+' marks a development build: its translation stamp also
# carries the executable's time, so every rebuild translates anew.
execute_process(COMMAND git rev-parse --short HEAD
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE KLB_GIT_HEAD
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT KLB_GIT_HEAD)
  set(KLB_GIT_HEAD dev)
endif()
set(KLB_REVISION "${KLB_GIT_HEAD}+" CACHE STRING "revision text of the build")
string(TIMESTAMP KLB_BUILD_TIME "%s" UTC)
set_property(SOURCE ${CMAKE_SOURCE_DIR}/runtime/log.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  KLB_REVISION="${KLB_REVISION}" KLB_REVISION_TIME=${KLB_BUILD_TIME}LL)
