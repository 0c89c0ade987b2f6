/*
 * Tracks whether one driver connection is up or lost, with a mutex guarding the whole state, and
 * words the log lines for both transitions. A caller takes generation() before a request and hands
 * it to lose() if that fails. While the link is lost, drop() sums undelivered bytes until
 * restore() returns the total and starts the next generation.
 */
#include "dispatcher/core/vsp_link.h"

#include <cinttypes>
#include <cstdio>

uint64_t vsp_link::generation() const {
  std::lock_guard<std::mutex> lock(mu_);
  return generation_;
}

bool vsp_link::lose(uint64_t generation, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  // After one restore() the current generation is 1, so a late failure still carrying 0 changes
  // nothing.
  if (lost_ || generation != generation_) return false;
  lost_ = true;
  bytes_ = 0;
  since_ = now;
  return true;
}

bool vsp_link::lost() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lost_;
}

bool vsp_link::drop(uint64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!lost_) return false;
  bytes_ += n;
  return true;
}

vsp_link::Outage vsp_link::restore(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  Outage o;
  if (!lost_) return o;
  o.bytes = bytes_;
  o.length = std::chrono::duration_cast<std::chrono::milliseconds>(now - since_);
  lost_ = false;
  bytes_ = 0;
  ++generation_;
  return o;
}

std::string vsp_link_lost_text(const std::string& port, uint32_t error) {
  char text[256];
  std::snprintf(text, sizeof text,
                "Lost the connection to the virtual port driver (error %u); %s is served again once the driver is "
                "back, device data for it is dropped and counted until then",
                error, port.c_str());
  return text;
}

std::string vsp_link_back_text(const std::string& port, const vsp_link::Outage& outage) {
  // Tenths are cut, not rounded: 2390 ms prints as 2.3 s.
  const long long ms = outage.length.count();
  char text[256];
  std::snprintf(text, sizeof text,
                "Virtual port driver back after %lld.%01lld s, %s served again; %" PRIu64
                " byte(s) of device data could not be delivered while it was away",
                ms / 1000, (ms % 1000) / 100, port.c_str(), outage.bytes);
  return text;
}
