// Synchronous calls on the loop thread and the routing of completions to the
// connection or bridge that is waiting for them.
#include <algorithm>

#include "driver/daemon/server.h"
#include "portapi/transport/vsp_wire.h"

namespace tuvaro::daemon {

// Takes a completion on whichever thread finished it. The one call() is waiting for is handed over
// directly; others are queued for drain_completions(), and only a foreign thread has to wake the
// loop.
void Server::on_completion(RequestPtr r) {
  const bool on_loop = std::this_thread::get_id() == loop_thread_;
  if (on_loop && sync_id_ != 0 && r->id == sync_id_) {
    sync_result_ = std::move(r);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(completed_mu_);
    completed_.push_back(std::move(r));
  }
  if (!on_loop) loop_.wake();
}

// Returns null when the driver is gone or the request has not completed on this thread by the time
// dispatch returns. The outer call's id and result are saved and restored, so calls may nest.
RequestPtr Server::call(const DevicePtr& dev, RequestPtr r) {
  if (!driver_) return nullptr;
  uint64_t saved_id = sync_id_;
  RequestPtr saved = std::move(sync_result_);
  sync_id_ = r->id;
  driver_->dispatch(dev, std::move(r));
  RequestPtr done = std::move(sync_result_);
  sync_id_ = saved_id;
  sync_result_ = std::move(saved);
  return done;
}

void Server::submit(const DevicePtr& dev, RequestPtr r, PtyBridge* bridge) {
  if (!driver_) return;
  // Recorded before dispatch, which takes r over.
  pending_[r->id] = Pending{0, 0, bridge};
  driver_->dispatch(dev, std::move(r));
}

void Server::cancel_file(const DevicePtr& dev, uint64_t file) {
  if (driver_) driver_->cancel_file(dev, file);
}

uint32_t Server::take_rx(const DevicePtr& dev, uint8_t* dst, uint32_t max) {
  return driver_ ? driver_->front_door_read(dev, dst, max) : 0;
}

DevicePtr Server::device(const std::string& name) { return driver_ ? driver_->find_device(name) : nullptr; }

void Server::drain_completions() {
  for (;;) {
    std::vector<RequestPtr> batch;
    {
      // Handling runs without the lock, because it can cause new completions and on_completion()
      // takes the same mutex. The outer loop picks those up.
      std::lock_guard<std::mutex> lock(completed_mu_);
      batch.swap(completed_);
    }
    if (batch.empty()) return;
    for (auto& r : batch) {
      auto p = pending_.find(r->id);
      if (p == pending_.end()) continue;  // a discarded call, or its handle is gone
      Pending dest = p->second;
      pending_.erase(p);
      if (dest.bridge) {
        dest.bridge->on_complete(std::move(r));
        continue;
      }
      auto ci = connections_.find(dest.connection);
      if (ci == connections_.end()) continue;
      Connection& c = *ci->second;
      auto in = c.inflight.find(dest.client_id);
      // A client may have reused its id for a newer request; that entry must stay.
      if (in != c.inflight.end() && in->second == r->id) c.inflight.erase(in);
      size_t n = 0;
      // The smallest bound wins: information 10, buffer 64 and output_length 8 send 8 bytes, while
      // the reply still reports 10.
      if (r->major == MajorFunction::Read || r->major == MajorFunction::DeviceControl ||
          r->major == MajorFunction::QueryInformation)
        n = std::min<size_t>({r->information, r->buffer.size(), r->output_length});
      reply(c, dest.client_id, static_cast<uint32_t>(r->status), r->information,
            std::span<const uint8_t>(r->buffer.data(), n));
    }
  }
}

}  // namespace tuvaro::daemon
