// Thread-sanitized test programs carry the sanitizer options the tsan preset gives ctest, so that
// a run without that environment (the test list read at build time, a test run by hand) judges
// as ctest does: Qt's own threads are suppressed, and the first report ends the program.
extern "C" const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:suppressions=" NUVRO_TSAN_SUPPRESSIONS;
}
