# The game of test_irq_game: code, data and a stack.
klb_le_fixture(irq_game SOURCES fixtures/irq_game.asm
  ARGS --object 0x2045@0x110000:.text --object 0x2043@0x120000:.data --stack 0x1000)
