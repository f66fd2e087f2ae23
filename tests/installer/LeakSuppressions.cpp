// The test binary's own leak check skips the same library caches as tests/support/lsan.supp,
// which the installer processes started by the tests get through LSAN_OPTIONS.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libfltk_images.so\n";
}

extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}
