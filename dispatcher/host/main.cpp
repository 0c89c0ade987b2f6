/*
 * Hands the command line to kolvane_main and returns its exit code.
 */
#include "dispatcher/host/entry.h"

int main(int argc, char** argv) { return kolvane_main(argc, argv); }
