# A gcc-compiled program doing floating-point work with the 387.
klb_le_fixture(fpu_gcc SOURCES fixtures/fpu_gcc.c
  CFLAGS -march=i486 -mfpmath=387 -O2
  ARGS --object 0x2045@0x10000:.text* --object 0x2043@0x20000:.data*,.rodata*,.bss* --stack 0x1000)
