// Linked into the extension only in ThreadSanitizer builds. The black-box tests start the program
// with an environment of their own, so these defaults send its race reports to files in the
// build's report folder, which the test run checks, and not to the stderr that the tests compare.
extern "C" const char* __tsan_default_options() {
  return "halt_on_error=0 second_deadlock_stack=1 log_path=" EXT_TSAN_REPORTS "/extension";
}
