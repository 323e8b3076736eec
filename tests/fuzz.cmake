# The libFuzzer harnesses (fuzz/) are a clang project of their own, built in
# out/fuzz from this build; each gets a short fixed run over its seeds as a
# test. tools/fuzz.sh runs them for longer. Without clang the tests skip.
find_program(KLB_CLANGXX clang++)
find_program(KLB_CLANG clang)
set(KLB_FUZZ_SEEDS ${CMAKE_BINARY_DIR}/fuzz-seeds)
add_custom_command(OUTPUT ${KLB_FUZZ_SEEDS}/le
  COMMAND fuzzseed ${KLB_FUZZ_SEEDS} ${KLB_FIXTURE_DIR}/le_mix.exe ${KLB_FIXTURE_DIR}/le_mix_lists.exe
    ${KLB_FIXTURE_DIR}/le_gcc.exe ${KLB_FIXTURE_DIR}/recomp_game.exe ${KLB_FIXTURE_DIR}/an_discover.exe
    ${KLB_FIXTURE_DIR}/an_gcc.exe ${KLB_FIXTURE_DIR}/TESTFM.MDI ${KLB_FIXTURE_DIR}/TESTDIG.DIG
  DEPENDS fuzzseed fixture_le_mix fixture_le_mix_lists fixture_le_gcc fixture_recomp_game
    fixture_an_discover fixture_an_gcc fixture_TESTFM_MDI fixture_TESTDIG_DIG
  COMMENT "fuzz seeds from the fixtures" VERBATIM)
add_custom_target(fuzz_seeds ALL DEPENDS ${KLB_FUZZ_SEEDS}/le)

file(GLOB KLB_FUZZ_HARNESSES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/fuzz_*.cpp)
# Runs per test: a few seconds each under the sanitizers.
set(KLB_FUZZ_RUNS_json 20000)
set(KLB_FUZZ_RUNS_le 20000)
set(KLB_FUZZ_RUNS_settings 4000)
set(KLB_FUZZ_RUNS_dospath 10000)
set(KLB_FUZZ_RUNS_translate 600)
set(KLB_FUZZ_RUNS_script 10000)
set(KLB_FUZZ_RUNS_gen 4000)
set(KLB_FUZZ_RUNS_game 3000)
set(KLB_FUZZ_RUNS_lbm 6000)
set(KLB_FUZZ_RUNS_midi 20000)
if(KLB_CLANGXX AND KLB_CLANG AND NOT KLB_SANITIZE)
  include(ExternalProject)
  ExternalProject_Add(klb_fuzz
    SOURCE_DIR ${CMAKE_SOURCE_DIR}/fuzz
    BINARY_DIR ${CMAKE_BINARY_DIR}/fuzz
    CMAKE_ARGS -DCMAKE_C_COMPILER=${KLB_CLANG} -DCMAKE_CXX_COMPILER=${KLB_CLANGXX}
      -DCMAKE_BUILD_TYPE=RelWithDebInfo
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON)
  foreach(src ${KLB_FUZZ_HARNESSES})
    get_filename_component(name ${src} NAME_WE)
    string(REGEX REPLACE "^fuzz_" "" short ${name})
    set(runs ${KLB_FUZZ_RUNS_${short}})
    if(NOT runs)
      set(runs 2000)
    endif()
    set(dirs)
    if(EXISTS ${CMAKE_SOURCE_DIR}/fuzz/seeds/${short})
      list(APPEND dirs ${CMAKE_SOURCE_DIR}/fuzz/seeds/${short})
    endif()
    if(short STREQUAL "le" OR short STREQUAL "game" OR short STREQUAL "translate")
      list(APPEND dirs ${KLB_FUZZ_SEEDS}/${short})
    endif()
    add_test(NAME fuzz.${short}
      COMMAND bash ${CMAKE_SOURCE_DIR}/fuzz/check.sh ${CMAKE_BINARY_DIR}/fuzz/${name}
        ${CMAKE_BINARY_DIR}/fuzz-check/${short} ${runs} ${dirs})
    set_tests_properties(fuzz.${short} PROPERTIES TIMEOUT 120)
  endforeach()
else()
  foreach(src ${KLB_FUZZ_HARNESSES})
    get_filename_component(name ${src} NAME_WE)
    string(REGEX REPLACE "^fuzz_" "" short ${name})
    add_test(NAME fuzz.${short} COMMAND ${CMAKE_COMMAND} -E echo "fuzz.${short} skipped: no clang, or a sanitizer build")
    set_tests_properties(fuzz.${short} PROPERTIES SKIP_REGULAR_EXPRESSION "skipped")
  endforeach()
endif()
