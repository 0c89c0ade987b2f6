// Start-up cost of loading the configuration from large files, which reach
// the dispatcher by mistake (a log passed as -conf) or from generators:
//   log8m:   8 MiB of log lines, every line starting with "[" (a section
//            header for the profile reader);
//   sect40k: 40,000 sections of one entry each.
// Anchor: reading the same file from the page cache and splitting it into
// lines, the least any loader has to do. Also printed: how much the peak
// resident size grew during the load.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "dispatcher/config/config.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

long peak_rss_kib() {
  struct rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void write_log_lines(const std::string& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  size_t written = 0;
  for (unsigned n = 0; written < bytes; ++n) {
    char line[160];
    int len = std::snprintf(line, sizeof line,
                            "[12/14/2026 16:%02u:%02u.%03u] NOTIFY:HidThread[%u]: read 64 bytes from the device\n",
                            (n / 60000) % 60, (n / 1000) % 60, n % 1000, n % 97);
    out.write(line, len);
    written += static_cast<size_t>(len);
  }
}

void write_sections(const std::string& path, int count) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (int i = 1; i <= count; ++i) out << '[' << i << "]\ncreate_always=on\n";
}

double anchor_seconds(const std::string& path) {
  auto t0 = Clock::now();
  std::ifstream in(path, std::ios::binary);
  std::string line;
  size_t lines = 0;
  while (std::getline(in, line)) ++lines;
  double s = seconds_since(t0);
  if (lines == 0) std::fprintf(stderr, "anchor read nothing\n");
  return s;
}

void run(const char* name, const std::string& path) {
  double anchor = anchor_seconds(path);
  long rss0 = peak_rss_kib();
  auto t0 = Clock::now();
  c_config cfg;
  cfg.read(path);
  double ours = seconds_since(t0);
  long rss1 = peak_rss_kib();
  std::printf("%-8s load %9.3f s   anchor (read+split) %7.3f s   ratio %8.1f   peak RSS +%ld KiB   sections listed %zu\n",
              name, ours, anchor, anchor > 0 ? ours / anchor : 0.0, rss1 - rss0, cfg.section_names().size());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp";
  std::string which = argc > 2 ? argv[2] : "all";
  std::string log = dir + "/config_load_bench_log8m.ini";
  std::string sect = dir + "/config_load_bench_sect40k.ini";
  if (which == "all" || which == "sect40k") {
    write_sections(sect, 40000);
    run("sect40k", sect);
    std::remove(sect.c_str());
  }
  if (which == "all" || which == "log8m") {
    write_log_lines(log, 8u << 20);
    run("log8m", log);
    std::remove(log.c_str());
  }
  return 0;
}
