// kolvane-unit: prints the systemd unit that "kolvane -install -automatic
// -conf <config>" writes, for the packaged program; the package ships it, so
// the shipped unit and an installed one come from the same text.
//   kolvane-unit <program> <config> <log folder>
#include <cstdio>

#include "dispatcher/host/service_control.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kolvane-unit PROGRAM CONFIG LOG-FOLDER\n");
    return 2;
  }
  UnitSettings s;
  s.exec_path = argv[1];
  s.config_path = argv[2];
  s.start_type = START_AUTOMATIC;
  s.log_dir = argv[3];
  std::fputs(unit_text(s).c_str(), stdout);
  return 0;
}
