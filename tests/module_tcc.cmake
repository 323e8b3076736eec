# The shared object test_module_tcc builds with gcc binds the runtime's
# symbols from the test program, as it does from the executable.
target_link_options(test_module_tcc PRIVATE -Wl,--export-dynamic)
