# Fixtures of test_le: the same source packed with and without source lists.
set(le_mix_objects --object 0x2045@0x10000:.text --object 0x2045@0x18000:.text2
  --object 0x2043@0x20000:.data --object 0x2043@0x30000:.bss --stack 0x1000)
klb_le_fixture(le_mix SOURCES fixtures/le_mix.asm ARGS ${le_mix_objects})
klb_le_fixture(le_mix_lists SOURCES fixtures/le_mix.asm ARGS ${le_mix_objects} --source-lists)
# C code compiled by gcc, with an assembly entry; test_le links the same
# objects with ld at the final addresses as the reference.
# libgcc's unwind table gets an object of its own, which ld leaves out.
klb_le_fixture(le_gcc SOURCES fixtures/le_gcc_start.asm fixtures/le_gcc.c LIBGCC
  CFLAGS -O2 -fno-merge-constants -fno-tree-switch-conversion
  ARGS --object 0x2045@0x10000:.text* --object 0x2043@0x20000:.data*,.rodata*
       --object 0x2043@0x30000:.bss* --object 0x2043@0x40000:.eh_frame)
