#pragma once
// Seams through which the test build of kolvane (tests/host/kolvane_testhooks_main.cpp, a
// separate program that is never installed) makes the dispatcher fail at
// chosen points. The program itself never sets them.
struct TestHooks {
  void (*after_start)() = nullptr;          // ServiceStart, once the dispatcher runs
  void (*during_crash_report)() = nullptr;  // the crash handler, before the report body
};

TestHooks& test_hooks();
