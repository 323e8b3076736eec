# The frame slot and the screen size are shared by two threads: their tests
# run once more with ThreadSanitizer on the video and slot code (the rest of
# the library is linked as it is; the video tests use a guest space of their
# own, not the one at GUEST_BASE). Sanitizer builds of the whole tree run them
# as plain tests anyway.
if(NOT KLB_SANITIZE)
  set(KLB_TSAN_SOURCES ${CMAKE_SOURCE_DIR}/devices/platform_sdl.cpp
    ${CMAKE_SOURCE_DIR}/devices/video.cpp ${CMAKE_SOURCE_DIR}/devices/framestats.cpp)
  foreach(name test_platform_sdl test_video)
    add_executable(${name}_tsan ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/testutil.cpp ${KLB_TSAN_SOURCES})
    target_compile_options(${name}_tsan PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${name}_tsan PRIVATE -fsanitize=thread)
    target_link_libraries(${name}_tsan klb GTest::gtest GTest::gtest_main)
    target_compile_definitions(${name}_tsan PRIVATE
      KLB_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KLB_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${name}_tsan DISCOVERY_MODE PRE_TEST TEST_PREFIX "tsan."
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR} PROPERTIES TIMEOUT 300
      ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1")
  endforeach()
  # The overlay's change word and panel tile between the guest thread and
  # the main thread.
  file(GLOB KLB_TSAN_OVERLAY ${CMAKE_SOURCE_DIR}/frontend/overlay*.cpp)
  add_executable(test_overlay_tsan ${CMAKE_CURRENT_SOURCE_DIR}/test_overlay.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/testutil.cpp ${KLB_TSAN_OVERLAY})
  target_compile_options(test_overlay_tsan PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(test_overlay_tsan PRIVATE -fsanitize=thread)
  target_link_libraries(test_overlay_tsan klb GTest::gtest GTest::gtest_main)
  target_compile_definitions(test_overlay_tsan PRIVATE
    KLB_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KLB_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(test_overlay_tsan DISCOVERY_MODE PRE_TEST TEST_PREFIX "tsan."
    TEST_FILTER "OverlayThreads.*" WORKING_DIRECTORY ${CMAKE_BINARY_DIR} PROPERTIES TIMEOUT 300
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1")
endif()

# The launcher's job record and dialog record are shared with their threads.
if(NOT KLB_SANITIZE)
  set(KLB_TSAN_LAUNCHER_SOURCES ${CMAKE_SOURCE_DIR}/frontend/launcher_job.cpp
    ${CMAKE_SOURCE_DIR}/frontend/launcher_dialog.cpp ${CMAKE_SOURCE_DIR}/frontend/launcher_script.cpp)
  foreach(name test_launcher_job test_launcher_dialog)
    add_executable(${name}_tsan ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/testutil.cpp ${KLB_TSAN_LAUNCHER_SOURCES})
    target_compile_options(${name}_tsan PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${name}_tsan PRIVATE -fsanitize=thread)
    target_link_libraries(${name}_tsan klb GTest::gtest GTest::gtest_main)
    target_compile_definitions(${name}_tsan PRIVATE
      KLB_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KLB_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${name}_tsan DISCOVERY_MODE PRE_TEST TEST_PREFIX "tsan."
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR} PROPERTIES TIMEOUT 300
      ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1")
  endforeach()
endif()
