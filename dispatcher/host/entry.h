#pragma once
// The dispatcher's entry point: selects the action from the command line and
// returns the process exit code.
#include <cstdio>

int kolvane_main(int argc, const char* const* argv);

// The usage text and the notice shown before service dispatching.
void print_usage(FILE* out);
void print_dispatcher_notice(FILE* out);

// Reads the configuration (ProcessState::configPath) and sets up the log's
// filters, as the start of both modes does. What leaves a new user without
// any log (the file not found or unreadable, no logfile, a log that cannot
// be opened) is told once through host_notice; the run goes on as specified.
void read_configuration();
