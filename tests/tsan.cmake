# Code shared by two threads runs its tests once more with ThreadSanitizer on
# that code (the rest of the library is linked as it is). Sanitizer builds of
# the whole tree run them as plain tests anyway.
#   klb_tsan_test(TEST SOURCES... [FILTER PATTERN])
function(klb_tsan_test name)
  cmake_parse_arguments(T "" "FILTER" "SOURCES" ${ARGN})
  add_executable(${name}_tsan ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/testutil.cpp ${T_SOURCES})
  target_compile_options(${name}_tsan PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(${name}_tsan PRIVATE -fsanitize=thread)
  target_link_libraries(${name}_tsan klb GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name}_tsan PRIVATE
    KLB_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KLB_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(filter)
  if(T_FILTER)
    set(filter TEST_FILTER "${T_FILTER}")
  endif()
  gtest_discover_tests(${name}_tsan DISCOVERY_MODE PRE_TEST TEST_PREFIX "tsan." ${filter}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR} PROPERTIES TIMEOUT 300
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1")
endfunction()

if(NOT KLB_SANITIZE)
  # The frame slot and the screen size (the video tests use a guest space of
  # their own, not the one at GUEST_BASE).
  set(video ${CMAKE_SOURCE_DIR}/devices/platform_sdl.cpp ${CMAKE_SOURCE_DIR}/devices/video.cpp
    ${CMAKE_SOURCE_DIR}/devices/framestats.cpp)
  klb_tsan_test(test_platform_sdl SOURCES ${video})
  klb_tsan_test(test_video SOURCES ${video})
  # The overlay's change word and panel tile between the guest thread and
  # the main thread.
  file(GLOB overlay ${CMAKE_SOURCE_DIR}/frontend/overlay*.cpp)
  klb_tsan_test(test_overlay SOURCES ${overlay} FILTER "OverlayThreads.*")
  # The launcher's job record and dialog record are shared with their threads.
  set(launcher ${CMAKE_SOURCE_DIR}/frontend/launcher_job.cpp
    ${CMAKE_SOURCE_DIR}/frontend/launcher_dialog.cpp ${CMAKE_SOURCE_DIR}/frontend/launcher_script.cpp)
  klb_tsan_test(test_launcher_job SOURCES ${launcher})
  klb_tsan_test(test_launcher_dialog SOURCES ${launcher})
endif()
