# The game of test_recomp: one code object, one data object and a stack.
klb_le_fixture(recomp_game SOURCES fixtures/recomp_game.asm
  ARGS --object 0x2045@0x110000:.text --object 0x2043@0x120000:.data --stack 0x1000)
