#pragma once
// The dispatcher's entry point: selects the action from the command line and
// returns the process exit code.
#include <cstdio>

int kolvane_main(int argc, const char* const* argv);

// The usage text and the notice shown before service dispatching.
void print_usage(FILE* out);
void print_dispatcher_notice(FILE* out);
