# The conformance checker reads gzip files and finds the generated-code
# headers in the source tree; its test runs it over the recorded 286 results.
target_link_libraries(x86check z)
target_compile_definitions(x86check PRIVATE KLB_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
# Beside the repository; a worktree one level further down finds it too.
# The test is always there: without the folder it reports itself skipped and
# says where it looked.
find_path(KLB_X86_VECTORS 00.jsonl.gz
  PATHS ${CMAKE_SOURCE_DIR}/../shared/x86-vectors/286 ${CMAKE_SOURCE_DIR}/../../shared/x86-vectors/286
  NO_DEFAULT_PATH)
set(vectors ${KLB_X86_VECTORS})
if(NOT vectors)
  set(vectors ${CMAKE_SOURCE_DIR}/../shared/x86-vectors/286)
endif()
add_test(NAME x86check.Vectors286
  COMMAND ${CMAKE_BINARY_DIR}/tools/x86check --scope ${CMAKE_SOURCE_DIR}/tests/x86check-scope.txt ${vectors})
set_tests_properties(x86check.Vectors286 PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
# What that looks like without the folder.
add_test(NAME x86check.AbsentResultsAreASkipWithItsReason
  COMMAND ${CMAKE_BINARY_DIR}/tools/x86check ${CMAKE_BINARY_DIR}/no-such-folder/286)
set_tests_properties(x86check.AbsentResultsAreASkipWithItsReason PROPERTIES
  PASS_REGULAR_EXPRESSION "^x86check: skipped: no recorded results at [^\n]*/no-such-folder/286\n$")
