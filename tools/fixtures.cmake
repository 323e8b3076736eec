# Fixture builders as a library (for tests that build files in-process) and
# CMake functions that assemble fixture sources and pack them at build time.
file(GLOB KLB_FIXTURE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/fixture/*.cpp)
add_library(klb_fixture STATIC ${KLB_FIXTURE_SOURCES})
target_link_libraries(klb_fixture PUBLIC klb)
target_link_libraries(lewrite klb_fixture)
target_link_libraries(ail3write klb_fixture)

find_program(KLB_NASM nasm REQUIRED)
set(KLB_FIXTURE_DIR ${CMAKE_BINARY_DIR}/fixtures CACHE INTERNAL "")
set(KLB_FIXTURE_INC ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")

# Flags for freestanding 32-bit C fixtures: no PIC, no unwind tables, no
# stack protector, so the objects hold only code, data and plain relocations.
set(KLB_FIXTURE_CFLAGS -m32 -ffreestanding -fno-pic -fno-pie -fno-common
  -fno-asynchronous-unwind-tables -fno-stack-protector -fcf-protection=none -O1 CACHE INTERNAL "")

# klb_le_fixture(NAME SOURCES a.asm b.c ... [LIBGCC] [ARGS lewrite options...]
#                [NASM_FLAGS ...] [CFLAGS ...])
# Builds ${KLB_FIXTURE_DIR}/NAME.exe and NAME.map before the tests run.
# LIBGCC first combines the objects with ld -r and the 32-bit libgcc, for C
# code that needs its helpers (64-bit division and the like).
function(klb_le_fixture name)
  cmake_parse_arguments(F "LIBGCC" "" "SOURCES;ARGS;NASM_FLAGS;CFLAGS" ${ARGN})
  set(dir ${KLB_FIXTURE_DIR}/${name}.d)
  set(objs)
  foreach(src ${F_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(base ${src} NAME)
    get_filename_component(ext ${src} LAST_EXT)
    set(obj ${dir}/${base}.o)
    if(ext STREQUAL ".c")
      add_custom_command(OUTPUT ${obj}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND gcc ${KLB_FIXTURE_CFLAGS} ${F_CFLAGS} -c ${abs} -o ${obj}
        DEPENDS ${abs} COMMENT "fixture ${name}: ${base}" VERBATIM)
    else()
      add_custom_command(OUTPUT ${obj}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND ${KLB_NASM} -f elf32 -I${KLB_FIXTURE_INC}/ ${F_NASM_FLAGS} -o ${obj} ${abs}
        DEPENDS ${abs} ${KLB_FIXTURE_INC}/le.inc COMMENT "fixture ${name}: ${base}" VERBATIM)
    endif()
    list(APPEND objs ${obj})
  endforeach()
  if(F_LIBGCC)
    execute_process(COMMAND gcc -m32 -print-libgcc-file-name OUTPUT_VARIABLE libgcc
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(combined ${dir}/combined.o)
    add_custom_command(OUTPUT ${combined}
      COMMAND ld -m elf_i386 -r -o ${combined} ${objs} ${libgcc}
      DEPENDS ${objs} COMMENT "fixture ${name}: ld -r" VERBATIM)
    set(objs ${combined})
  endif()
  set(exe ${KLB_FIXTURE_DIR}/${name}.exe)
  add_custom_command(OUTPUT ${exe} ${KLB_FIXTURE_DIR}/${name}.map
    COMMAND lewrite ${F_ARGS} --map ${KLB_FIXTURE_DIR}/${name}.map -o ${exe} ${objs}
    DEPENDS lewrite ${objs} COMMENT "fixture ${name}.exe" VERBATIM)
  add_custom_target(fixture_${name} DEPENDS ${exe})
  add_dependencies(klb_tools fixture_${name})
endfunction()

# klb_ail3_fixture(FILE SOURCE [BODY] [ARGS ail3write options...]
#                  [NASM_FLAGS ...])
# Assembles SOURCE with nasm -f bin into ${KLB_FIXTURE_DIR}/FILE (e.g.
# TESTFM.MDI): a whole driver written with ail3.inc, or with BODY code at
# org 130h that ail3write puts behind a header made from ARGS.
function(klb_ail3_fixture file src)
  cmake_parse_arguments(F "BODY" "" "ARGS;NASM_FLAGS" ${ARGN})
  get_filename_component(abs ${src} ABSOLUTE)
  set(bin ${KLB_FIXTURE_DIR}/${file}.d/code.bin)
  set(out ${KLB_FIXTURE_DIR}/${file})
  set(mode)
  if(F_BODY)
    set(mode --body)
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KLB_FIXTURE_DIR}/${file}.d
    COMMAND ${KLB_NASM} -f bin -I${KLB_FIXTURE_INC}/ ${F_NASM_FLAGS} -o ${bin} ${abs}
    COMMAND ail3write ${mode} ${F_ARGS} -o ${out} ${bin}
    DEPENDS ail3write ${abs} ${KLB_FIXTURE_INC}/ail3.inc COMMENT "fixture ${file}" VERBATIM)
  string(MAKE_C_IDENTIFIER ${file} id)
  add_custom_target(fixture_${id} DEPENDS ${out})
  add_dependencies(klb_tools fixture_${id})
endfunction()
