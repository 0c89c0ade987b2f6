#include "dispatcher/host/test_hooks.h"

namespace {
// Constant-initialised, so the crash handler may read it at any time.
TestHooks g_hooks;
}  // namespace

TestHooks& test_hooks() { return g_hooks; }
