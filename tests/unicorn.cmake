# The Unicorn differential test links the reference CPU when it is installed.
if(TARGET PkgConfig::UNICORN)
  target_link_libraries(test_unicorn_oracle PkgConfig::UNICORN)
  target_compile_definitions(test_unicorn_oracle PRIVATE KLB_HAVE_UNICORN=1)
endif()
