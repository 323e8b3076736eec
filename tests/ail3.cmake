# Fixtures of test_ail3: a driver with its header in the source, and code
# that ail3write puts behind a header.
klb_ail3_fixture(TESTFM.MDI fixtures/ail3_fm.asm)
klb_ail3_fixture(TESTDIG.DIG fixtures/ail3_body.asm BODY
  ARGS --dig --number 7 --name "Test DAC" --entry 0x130 --function 0x134)
