# Fixtures of the code discovery tests: the synthetic program, with its data
# far above the code so absolute addresses there need fixups, and a
# gcc-compiled program with switch statements and function-pointer tables.
klb_le_fixture(an_discover SOURCES fixtures/an_discover.asm
  ARGS --object 0x2045@0x10000:.text --object 0x2043@0x200000:.data,.bss)
klb_le_fixture(an_gcc SOURCES fixtures/an_gcc.c CFLAGS -O2)
