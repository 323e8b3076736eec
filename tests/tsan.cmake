# The frame slot is shared by two threads: its test runs once more with
# ThreadSanitizer on the slot's own code (the rest of the library is linked
# as it is). Sanitizer builds of the whole tree run it as a plain test anyway.
if(NOT KLB_SANITIZE)
  set(KLB_TSAN_SOURCES ${CMAKE_SOURCE_DIR}/runtime/platform_sdl.cpp
    ${CMAKE_SOURCE_DIR}/runtime/video.cpp ${CMAKE_SOURCE_DIR}/runtime/framestats.cpp)
  add_executable(test_platform_sdl_tsan ${CMAKE_CURRENT_SOURCE_DIR}/test_platform_sdl.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/testutil.cpp ${KLB_TSAN_SOURCES})
  target_compile_options(test_platform_sdl_tsan PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(test_platform_sdl_tsan PRIVATE -fsanitize=thread)
  target_link_libraries(test_platform_sdl_tsan klb GTest::gtest GTest::gtest_main)
  target_compile_definitions(test_platform_sdl_tsan PRIVATE
    KLB_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KLB_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(test_platform_sdl_tsan DISCOVERY_MODE PRE_TEST TEST_PREFIX "tsan."
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR} PROPERTIES TIMEOUT 300
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1")
endif()
