// The four data paths through TxQ and RxQ, pending reads and writes, the
// application's wait events, change signalling and the timeout tick.
#include <algorithm>
#include <cstring>

#include "driver/driver.h"
#include "driver/trace.h"

namespace tuvaro {

namespace {

// This combination of timeouts asks for whatever is queued now, even nothing. The timeouts live in
// the record and outlast a single request.
bool return_at_once(const PendingReadRecord& rec) {
  return rec.interval == MAXDWORD && rec.multiplier == 0 && rec.constant == 0;
}

// Timeout arithmetic is done in 32 bits and read as a signed countdown, so a
// product that wraps to a negative count never expires.
int32_t countdown(uint32_t multiplier, uint32_t count, uint32_t constant) {
  // For example, multiplier 2, count 100 and constant 50 give 250 ms. tick counts down only values
  // of zero or more, which is why a negative one stays put.
  return static_cast<int32_t>(multiplier * count + constant);
}

}  // namespace

// The caller must have checked that a request is pending. It is taken out of the record before
// completion, which leaves the slot free for the next wait.
void Driver::complete_wait(PendingWaitRecord& rec, uint32_t result) {
  RequestPtr r = std::move(rec.irp);
  std::memcpy(r->data(), &result, 4);
  complete(std::move(r), STATUS_SUCCESS, 4);
}

uint32_t Driver::change_interest(const Device& d) {
  return d.ChangeInterest | (d.RxRoomWanted ? VSP_EVENT_RX_EMPTY : 0u);
}

uint32_t Driver::take_changes(Device& d) {
  uint32_t mask = d.ChangeMask;
  d.ChangeMask = 0;
  if (mask & VSP_EVENT_RX_EMPTY) d.RxRoomWanted = false;
  return mask;
}

void Driver::ProcessWaitChanges(Device& d, uint32_t bits) {
  d.ChangeMask |= bits;
  if (!d.PendingWaitChanges.irp) return;
  if (!(d.ChangeMask & change_interest(d))) return;
  uint32_t mask = take_changes(d);
  VSP_TRACE("<ProcessWaitChanges Completed pIrp: %llx, with Change Mask %x Returned>",
            static_cast<unsigned long long>(d.PendingWaitChanges.irp->id), mask);
  complete_wait(d.PendingWaitChanges, mask);
}

// Completes the wait with just the events the application asked for; PendingEvents itself is not
// cleared here.
void Driver::HandlePendingEv(Device& d) {
  uint32_t e = d.PendingEvents & d.WaitMask;
  if (d.PendingEvent.irp && e != 0) complete_wait(d.PendingEvent, e);
}

// Completes the read only when it is full. A read of 10 bytes that has 4 and now gets 3 moves to
// position 7 with 3 remaining, and stays pending.
void Driver::HandlePendingReads(PendingReadRecord& rec, ComQue& q) {
  if (!rec.irp) return;
  uint32_t n = q.get(rec.irp->data() + rec.position, rec.remaining);
  rec.position += n;
  rec.remaining -= n;
  if (rec.remaining == 0) {
    VSP_TRACE("<IoC HandlePendingReads - %u Bytes>", rec.requested);
    complete(std::move(rec.irp), STATUS_SUCCESS, rec.requested);
  }
}

void Driver::setup_pending_read(PendingReadRecord& rec, RequestPtr& r, uint32_t copied, uint32_t requested,
                                bool back_door) {
  // The interval runs between bytes, so without a first byte it is not started yet. An interval of
  // MAXDWORD becomes -1, which tick does not count down.
  rec.interval_countdown = rec.interval == 0 ? NO_COUNTDOWN
                           : copied > 0      ? static_cast<int32_t>(rec.interval)
                                             : START_COUNTDOWN_AFTER_1ST_BYTE;
  // The back door is timed on the whole request, the application on the missing bytes only. With
  // multiplier 2, constant 100 and 20 of 50 bytes copied, that is 200 ms against 160 ms.
  rec.total_countdown = rec.multiplier == 0 && rec.constant == 0
                            ? NO_COUNTDOWN
                            : countdown(rec.multiplier, back_door ? requested : requested - copied, rec.constant);
  rec.requested = requested;
  rec.remaining = requested - copied;
  rec.position = copied;
  rec.irp = std::move(r);
}

// Ends a read on timeout: takes what the queue still has and reports success with the bytes so
// far, which may be none.
void Driver::finish_read(PendingReadRecord& rec, ComQue& q) {
  uint32_t n = q.get(rec.irp->data() + rec.position, rec.remaining);
  rec.position += n;
  rec.remaining -= n;
  complete(std::move(rec.irp), STATUS_SUCCESS, rec.position);
}

// VspRead / VspReadSyncRoutine: application read of RxQ.
NTSTATUS Driver::VspRead(Device& d, RequestPtr& r) {
  TraceRoutine tr("VspRead");
  if (d.bControlPort) return STATUS_INVALID_DEVICE_REQUEST;
  if (r->null_buffer || r->buffer.size() < r->output_length) return STATUS_INVALID_USER_BUFFER;
  const uint32_t length = r->output_length;
  // A port holds one pending application read; a new one ends the older with the bytes it already
  // has.
  if (d.PendingRead.irp) {
    uint32_t got = d.PendingRead.position;
    complete(std::move(d.PendingRead.irp), STATUS_SUCCESS, got);
  }
  uint32_t copied = d.RxQ.get(r->data(), length);
  if (copied > 0 && d.RxQ.empty()) ProcessWaitChanges(d, VSP_EVENT_RX_EMPTY);
  // Once setup_pending_read has taken the request, `r` must not be used again.
  if (copied < length && !return_at_once(d.PendingRead)) {
    setup_pending_read(d.PendingRead, r, copied, length, false);
    return STATUS_PENDING;
  }
  r->information = copied;
  // The read file timing delays the completion; the timeout tick hands the
  // request back once the delay has passed.
  int32_t delay = static_cast<int32_t>(d.ReadFileTiming.Constant + copied * d.ReadFileTiming.ByteToByte);
  if (delay > 0) {
    r->status = STATUS_SUCCESS;
    d.delayed.push_back(DelayedCompletion{std::move(r), delay});
  }
  return STATUS_SUCCESS;
}

// VspWrite: application write into TxQ. Every write pends; one that fitted
// completes at the next tick.
NTSTATUS Driver::VspWrite(Device& d, RequestPtr& r) {
  TraceRoutine tr("VspWrite");
  if (d.bControlPort) return STATUS_INVALID_DEVICE_REQUEST;
  const uint32_t length = r->input_length;
  if (length == 0) return STATUS_SUCCESS;
  if (r->null_buffer || r->buffer.size() < length) return STATUS_INVALID_USER_BUFFER;
  if (d.PendingWrite.irp) {
    VSP_TRACE("Warning: on pIrp %llx, a PendingWrite.pIrp (%llx) Already exists",
              static_cast<unsigned long long>(r->id), static_cast<unsigned long long>(d.PendingWrite.irp->id));
    uint32_t queued = d.PendingWrite.requested - d.PendingWrite.remaining;
    complete(std::move(d.PendingWrite.irp), STATUS_CANCELLED, queued);
  }
  const bool was_empty = d.TxQ.empty();
  uint32_t queued = d.TxQ.put(r->data(), length);
  if (queued > 0) d.PendingBackDoorRead.interval_countdown = static_cast<int32_t>(d.PendingBackDoorRead.interval);
  ProcessWaitChanges(d, VSP_EVENT_TX_DATA | (was_empty && !d.TxQ.empty() ? VSP_EVENT_TX_FIRST : 0));
  HandlePendingReads(d.PendingBackDoorRead, d.TxQ);

  if (queued == length && r->complete_when_queued) {
    r->information = length;
    return STATUS_SUCCESS;
  }
  PendingWriteRecord& w = d.PendingWrite;
  w.position = queued;
  w.requested = length;
  w.remaining = length - queued;
  w.countdown = w.remaining == 0                         ? COMPLETE_AT_NEXT_TICK
                : (w.multiplier == 0 && w.constant == 0) ? NO_COUNTDOWN
                                                         : countdown(w.multiplier, length, w.constant);
  w.irp = std::move(r);
  return STATUS_PENDING;
}

// VspTxIsr: back-door read of TxQ.
NTSTATUS Driver::VspTxIsr(Device& d, RequestPtr& r) {
  const uint32_t want = r->output_length;
  if (d.PendingBackDoorRead.irp) {
    uint32_t got = d.PendingBackDoorRead.position;
    complete(std::move(d.PendingBackDoorRead.irp), STATUS_SUCCESS, got);
  }
  // Room made in TxQ lets a waiting application write move on; this read
  // takes those bytes too, or a read that pends would sit beside them with
  // nothing left to wake it.
  PendingWriteRecord& w = d.PendingWrite;
  uint32_t copied = 0;
  bool moved_any = false;
  for (;;) {
    copied += d.TxQ.get(r->data() + copied, want - copied);
    if (!w.irp || w.remaining == 0) break;
    uint32_t moved = d.TxQ.put(w.irp->data() + w.position, w.remaining);
    w.position += moved;
    w.remaining -= moved;
    moved_any = moved_any || moved > 0;
    if (moved == 0 || copied == want) break;
  }
  VSP_TRACE("<VspTxIsr %u Bytes Removed to BackDoor Read>", copied);
  // Application bytes still in TxQ: the back door hears of them as of any
  // write, or the last part of a write that waited would stay unread.
  if (moved_any && !d.TxQ.empty()) ProcessWaitChanges(d, VSP_EVENT_TX_DATA);
  if (w.irp && w.remaining == 0) {
    uint32_t all = w.requested;
    complete(std::move(w.irp), STATUS_SUCCESS, all);
  }

  if (copied > 0 && d.TxQ.empty() && d.PendingEvent.irp && (d.WaitMask & SERIAL_EV_TXEMPTY)) {
    d.PendingEvents |= SERIAL_EV_TXEMPTY;
    HandlePendingEv(d);
  }
  if (copied < want && !return_at_once(d.PendingBackDoorRead)) {
    setup_pending_read(d.PendingBackDoorRead, r, copied, want, true);
    return STATUS_PENDING;
  }
  VSP_TRACE("<TX ISR - Read %u, Req %u>", copied, want);
  r->information = copied;
  return STATUS_SUCCESS;
}

// VspRxIsr: back-door write into RxQ. Bytes that do not fit are dropped when
// the request's countdown expires.
NTSTATUS Driver::VspRxIsr(Device& d, RequestPtr& r) {
  const uint32_t length = r->input_length;
  if (length == 0) return STATUS_SUCCESS;
  const uint32_t inserted = rx_insert(d, r->data(), length);
  if (inserted == length) {
    r->information = length;
    return STATUS_SUCCESS;
  }
  // The writer keeps the rest until the application makes room: an earlier
  // drain is old news, the next one is what it waits for.
  d.ChangeMask &= ~VSP_EVENT_RX_EMPTY;
  d.RxRoomWanted = true;
  PendingWriteRecord& w = d.PendingBackDoorWrite;
  if (w.irp) {
    uint32_t had = w.requested - w.remaining;
    complete(std::move(w.irp), STATUS_SUCCESS, had);
  }
  w.position = inserted;
  w.requested = length;
  w.remaining = length - inserted;
  w.countdown = countdown(w.multiplier, length, w.constant);
  VSP_TRACE("<Q Spec Wr pIrp = %llx, T/o = %d>", static_cast<unsigned long long>(r->id), w.countdown);
  w.irp = std::move(r);
  return STATUS_PENDING;
}

// What a back-door write does with the bytes that fit into RxQ.
uint32_t Driver::rx_insert(Device& d, const uint8_t* src, uint32_t length) {
  uint32_t inserted = d.RxQ.put(src, length);
  if (inserted > 0) {
    d.PendingEvents |= SERIAL_EV_RXCHAR;
    d.PendingRead.interval_countdown = static_cast<int32_t>(d.PendingRead.interval);
    const uint8_t evt = d.SpecialChars.EventChar;
    if (d.PendingEvent.irp && (d.WaitMask & SERIAL_EV_RXFLAG) && evt != 0 && std::memchr(src, evt, inserted)) {
      VSP_TRACE("<SERIAL_EV_RXFLAG on %X>", evt);
      d.PendingEvents |= SERIAL_EV_RXFLAG;
    }
  }
  HandlePendingReads(d.PendingRead, d.RxQ);
  if (d.RxQ.empty()) ProcessWaitChanges(d, VSP_EVENT_RX_EMPTY);
  if (uint64_t{d.RxQ.held()} * 100 / d.RxQ.size() >= 80) d.PendingEvents |= SERIAL_EV_RX80FULL;
  HandlePendingEv(d);
  return inserted;
}

// One tick of the timeout thread with `elapsed` milliseconds.
void Driver::tick(Device& d, int32_t elapsed) {
  for (PendingWriteRecord* w : {&d.PendingWrite, &d.PendingBackDoorWrite}) {
    if (!w->irp) continue;
    // Checked first because the marker is itself a large positive number that would otherwise be
    // counted down.
    if (w->countdown == COMPLETE_AT_NEXT_TICK) {
      uint32_t all = w->requested;
      complete(std::move(w->irp), STATUS_SUCCESS, all);
    } else if (w->countdown != NO_COUNTDOWN && w->countdown >= 0) {
      w->countdown -= elapsed;
      // Expiry needs a value below zero: 100 ms with ticks of 50 goes 50, 0, -50 and ends on the
      // third tick.
      if (w->countdown < 0) {
        uint32_t queued = w->requested - w->remaining;
        complete(std::move(w->irp), STATUS_SUCCESS, queued);
      }
    }
  }
  struct {
    PendingReadRecord* rec;
    ComQue* q;
  } reads[] = {{&d.PendingRead, &d.RxQ}, {&d.PendingBackDoorRead, &d.TxQ}};
  for (auto& [rec, q] : reads) {
    if (!rec->irp) continue;
    bool expired = false;
    if (rec->total_countdown != NO_COUNTDOWN && rec->total_countdown >= 0) {
      rec->total_countdown -= elapsed;
      expired = rec->total_countdown < 0;
    }
    // The markers are positive too and must be excluded by name. Once the total time has run out
    // the interval no longer matters.
    if (!expired && rec->interval_countdown != NO_COUNTDOWN &&
        rec->interval_countdown != START_COUNTDOWN_AFTER_1ST_BYTE && rec->interval_countdown >= 0) {
      rec->interval_countdown -= elapsed;
      expired = rec->interval_countdown < 0;
    }
    if (expired) finish_read(*rec, *q);
  }
  // Reads waiting out the read file timing.
  for (auto it = d.delayed.begin(); it != d.delayed.end();) {
    it->remaining_ms -= elapsed;
    // Unlike the countdowns above, a delay ends on reaching zero. VspRead has already filled in
    // status and byte count, so the request only moves to deferred_.
    if (it->remaining_ms <= 0) {
      deferred_.push_back(std::move(it->irp));
      it = d.delayed.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tuvaro
