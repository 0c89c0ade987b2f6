#pragma once
// The connection of a virtual COM endpoint to the driver daemon, as seen by
// its threads: lost once (the first thread to see it says so), device data
// dropped and counted while it is away, back once. Each time the link comes
// back starts a new generation, so that a failure of a request sent on the
// old connection cannot declare the new one lost.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

class vsp_link {
 public:
  using Clock = std::chrono::steady_clock;

  struct Outage {
    uint64_t bytes = 0;                  // device bytes that could not be delivered
    std::chrono::milliseconds length{0};  // from the loss to the return
  };

  // Taken before a request; passed to lose() when the request failed.
  uint64_t generation() const;
  // The connection of `generation` is gone. True for the one caller that
  // turns the link from up to lost (it writes the line); false when it was
  // lost already or the failure belongs to an earlier connection.
  bool lose(uint64_t generation, Clock::time_point now);
  bool lost() const;
  // `n` device bytes could not reach the driver; counted when the link is lost.
  // False when it is up (the caller delivers them).
  bool drop(uint64_t n);
  // The link is up again; what the outage cost.
  Outage restore(Clock::time_point now);

 private:
  mutable std::mutex mu_;
  uint64_t generation_ = 0;
  bool lost_ = false;
  uint64_t bytes_ = 0;
  Clock::time_point since_{};
};

// The endpoint's two lines about an outage (without the "VSP[<port>]: " prefix).
std::string vsp_link_lost_text(const std::string& port, uint32_t error);
std::string vsp_link_back_text(const std::string& port, const vsp_link::Outage& outage);
