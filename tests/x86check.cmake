# The conformance checker reads gzip files and finds the generated-code
# headers in the source tree; its test runs it over the recorded 286 results.
target_link_libraries(x86check z)
target_compile_definitions(x86check PRIVATE KLB_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
# Beside the repository; a worktree one level further down finds it too.
find_path(KLB_X86_VECTORS 00.jsonl.gz
  PATHS ${CMAKE_SOURCE_DIR}/../shared/x86-vectors/286 ${CMAKE_SOURCE_DIR}/../../shared/x86-vectors/286
  NO_DEFAULT_PATH)
if(KLB_X86_VECTORS)
  add_test(NAME x86check.Vectors286
    COMMAND ${CMAKE_BINARY_DIR}/tools/x86check --scope ${CMAKE_SOURCE_DIR}/tests/x86check-scope.txt ${KLB_X86_VECTORS})
  set_tests_properties(x86check.Vectors286 PROPERTIES TIMEOUT 120)
endif()
