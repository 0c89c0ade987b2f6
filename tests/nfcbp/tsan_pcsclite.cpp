// libpcsclite (1.9.9) refreshes one process-wide reader-state buffer from
// every context without a lock of its own; our contexts are each used by one
// thread only, so the report is about the library. Read by ThreadSanitizer
// at start-up; nothing in other builds.
extern "C" const char* __tsan_default_suppressions() { return "race:libpcsclite.so.1\n"; }
