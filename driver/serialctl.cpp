// VspComDispatch: the serial control requests and the back-door requests.
#include <cstring>

#include "driver/driver.h"
#include "driver/trace.h"

namespace tuvaro {

namespace {

// Copies the start of the request buffer into a T. memcpy is used because a byte buffer need not
// be aligned for T. The caller must already have checked that input_length is at least sizeof(T);
// nothing is checked here.
template <typename T>
T load(const Request& r) {
  T v;
  std::memcpy(&v, r.buffer.data(), sizeof v);
  return v;
}

// Writes the answer over the start of the buffer and sets information to its size. Input and
// output share that one buffer, so a case that needs its input must load it before storing. The
// caller must first have checked output_length against sizeof(T).
template <typename T>
void store(Request& r, const T& v) {
  std::memcpy(r.buffer.data(), &v, sizeof v);
  r.information = sizeof v;
}

// Indexed by bit number in a wait mask: entry 0 names bit 0, entry 3 names bit 3, so a mask of 0x9
// traces RXCHAR and CTS. The 13 entries match the loop bound in IOCTL_SERIAL_SET_WAIT_MASK, and
// the two must change together.
const char* const kEventNames[] = {"SERIAL_EV_RXCHAR", "SERIAL_EV_RXFLAG", "SERIAL_EV_TXEMPTY", "SERIAL_EV_CTS",
                                   "SERIAL_EV_DSR",    "SERIAL_EV_RLSD",   "SERIAL_EV_BREAK",   "SERIAL_EV_ERR",
                                   "SERIAL_EV_RING",   "SERIAL_EV_PERR",   "SERIAL_EV_RX80FULL", "SERIAL_EV_EVENT1",
                                   "SERIAL_EV_EVENT2"};

}  // namespace

// The lengths a request brings are checked against its own buffer too, so a
// transport that fills in lengths wrongly cannot make the driver read or write
// past it.
static bool lengths_consistent(const Request& r) {
  // This check and the per-case ones work as a pair: a case compares in or out with the size it
  // needs, and this ties in and out to the real buffer. A 4-byte buffer with output_length 8 fails
  // here, before a case could store 8 bytes.
  return r.input_length <= r.buffer.size() && r.output_length <= r.buffer.size();
}

// Tries the back-door switch first and the serial switch only when the first does not know the
// code. Returning STATUS_PENDING means the request has been kept for later; the wait cases do this
// by moving rp into the device, so the caller must not go on using it.
NTSTATUS Driver::VspComDispatch(Device& d, RequestPtr& rp) {
  TraceRoutine tr("VspComDispatch");
  Request& r = *rp;
  NTSTATUS st;
  if (!lengths_consistent(r)) {
    st = STATUS_INVALID_PARAMETER;
  } else {
    bool handled = false;
    st = BackDoorRequest(d, rp, &handled);
    if (!handled) st = SerialRequest(d, rp);
  }
  // The order of the tests matters: r is read only when the status is neither success nor pending.
  // After STATUS_PENDING the request may belong to the device, so r must not be touched here.
  if (st != STATUS_SUCCESS && st != STATUS_PENDING)
    VSP_TRACE("*** Status: %xh, Ioctl: %x ***", static_cast<unsigned>(st), r.control_code);
  return st;
}

// The back-door and control requests (the port-name ones are handled before
// the lock is taken).
NTSTATUS Driver::BackDoorRequest(Device& d, RequestPtr& rp, bool* handled) {
  Request& r = *rp;
  const uint32_t in = r.input_length, out = r.output_length;
  *handled = true;
  switch (r.control_code) {
    case IOCTL_CONTROL_GET_VERSION: {
      VSP_TRACE("<IOCTL_CONTROL_GET_VERSION>");
      if (in != 0) return STATUS_INVALID_PARAMETER;
      if (out < 8) return STATUS_BUFFER_TOO_SMALL;
      uint32_t v[2] = {dravik::kDriverVersion, 0};
      store(r, v);
      return STATUS_SUCCESS;
    }
    case IOCTL_BACK_DOOR_READ:
      VSP_TRACE("<IOCTL_BACK_DOOR_READ>");
      if (d.bControlPort) return STATUS_INVALID_DEVICE_REQUEST;
      if (out < 1) return STATUS_INVALID_PARAMETER;
      return VspTxIsr(d, rp);
    case IOCTL_BACK_DOOR_WRITE:
      VSP_TRACE("<IOCTL_BACK_DOOR_WRITE>");
      if (d.bControlPort) return STATUS_INVALID_DEVICE_REQUEST;
      return VspRxIsr(d, rp);
    case IOCTL_BACK_DOOR_SET_TIMEOUTS: {
      VSP_TRACE("<IOCTL_BACK_DOOR_SET_TIMEOUTS>");
      if (in < sizeof(VSP_TIMEOUTS)) return STATUS_BUFFER_TOO_SMALL;
      auto t = load<VSP_TIMEOUTS>(r);
      d.PendingBackDoorRead.interval = t.ReadIntervalTimeout;
      d.PendingBackDoorRead.multiplier = t.ReadTotalTimeoutMultiplier;
      d.PendingBackDoorRead.constant = t.ReadTotalTimeoutConstant;
      d.PendingBackDoorWrite.multiplier = t.WriteTotalTimeoutMultiplier;
      d.PendingBackDoorWrite.constant = t.WriteTotalTimeoutConstant;
      return STATUS_SUCCESS;
    }
    case IOCTL_BACK_SET_MODEM_STATUS: {
      VSP_TRACE("<IOCTL_BACK_SET_MODEM_STATUS>");
      if (in != 4 || out != 0) return STATUS_INVALID_PARAMETER;
      uint32_t lines = load<uint32_t>(r);
      auto bit = [&](uint32_t mask) -> uint8_t { return (lines & mask) ? 1 : 0; };
      uint8_t dcd = bit(MS_RLSD_ON), cts = bit(MS_CTS_ON), dsr = bit(MS_DSR_ON), ri = bit(MS_RING_ON),
              brk = bit(VSP_MSL_BREAK_RX);
      uint32_t ev = 0;
      if (cts != d.CTS && (d.WaitMask & SERIAL_EV_CTS)) ev |= SERIAL_EV_CTS;
      if (dsr != d.DSR && (d.WaitMask & SERIAL_EV_DSR)) ev |= SERIAL_EV_DSR;
      if (ri != d.RI && (d.WaitMask & SERIAL_EV_RING)) ev |= SERIAL_EV_RING;
      if (dcd != d.DCD && (d.WaitMask & SERIAL_EV_RLSD)) ev |= SERIAL_EV_RLSD;
      if (brk != d.BreakReceived && (d.WaitMask & SERIAL_EV_BREAK)) ev |= SERIAL_EV_BREAK;
      d.DCD = dcd;
      d.CTS = cts;
      d.DSR = dsr;
      d.RI = ri;
      d.BreakReceived = brk;
      if (d.PendingEvent.irp && ev != 0) complete_wait(d.PendingEvent, ev);
      return STATUS_SUCCESS;
    }
    case IOCTL_BACK_GET_MODEM_CONTROL: {
      VSP_TRACE("<IOCTL_BACK_GET_MODEM_CONTROL>");
      if (in != 0 || out != 4) return STATUS_INVALID_PARAMETER;
      uint32_t mcl = (d.DTR ? VSP_MCL_DTR : 0) | (d.RTS ? VSP_MCL_RTS : 0) | (d.BreakOn ? VSP_MCL_BREAK : 0);
      store(r, mcl);
      return STATUS_SUCCESS;
    }
    case IOCTL_BACK_DOOR_WAIT_CHANGES: {
      VSP_TRACE("<IOCTL_BACK_DOOR_WAIT_CHANGES>");
      if (d.bControlPort) return STATUS_INVALID_DEVICE_REQUEST;
      if (in != 4 || out != 4) return STATUS_INVALID_PARAMETER;
      uint32_t word = load<uint32_t>(r);
      bool was_pending = static_cast<bool>(d.PendingWaitChanges.irp);
      if (was_pending) complete_wait(d.PendingWaitChanges, VSP_EVENT_CANCEL);
      if (word & VSP_EVENT_CANCEL) {
        store(r, was_pending ? (word & ~VSP_EVENT_CANCEL) : word);
        return STATUS_SUCCESS;
      }
      // A word of change bits waits for those only (0: for any change).
      d.ChangeInterest = word != 0 ? word : ~0u;
      if (d.ChangeMask & change_interest(d)) {
        store(r, take_changes(d));
        return STATUS_SUCCESS;
      }
      d.PendingWaitChanges.irp = std::move(rp);
      return STATUS_PENDING;
    }
    case IOCTL_BACK_DOOR_GET_BUFFER_STATUS: {
      VSP_TRACE("<IOCTL_BACK_DOOR_GET_BUFFER_STATUS>");
      if (in != 0) return STATUS_INVALID_PARAMETER;
      if (out < sizeof(VSP_BUFFER_STATUS)) return STATUS_BUFFER_TOO_SMALL;
      VSP_BUFFER_STATUS bs{d.TxQ.size(), d.RxQ.size(), d.TxQ.held(), d.RxQ.held()};
      store(r, bs);
      return STATUS_SUCCESS;
    }
    case IOCTL_BACK_DOOR_GET_DCB: {
      VSP_TRACE("<IOCTL_BACK_DOOR_GET_DCB>");
      if (out < sizeof(DCB)) return STATUS_INVALID_PARAMETER;
      const uint32_t hs = d.HandFlow.ControlHandShake, fr = d.HandFlow.FlowReplace;
      DCB dcb{};
      dcb.DCBlength = sizeof(DCB);
      dcb.BaudRate = d.BaudRate;
      dcb.fBinary = 1;
      dcb.fParity = 0;
      dcb.fOutxCtsFlow = (hs & SERIAL_CTS_HANDSHAKE) ? 1 : 0;
      dcb.fOutxDsrFlow = (hs & SERIAL_DSR_HANDSHAKE) ? 1 : 0;
      dcb.fDtrControl = hs & SERIAL_DTR_MASK;
      dcb.fDsrSensitivity = (hs & SERIAL_DSR_SENSITIVITY) ? 1 : 0;
      dcb.fTXContinueOnXoff = (fr & SERIAL_XOFF_CONTINUE) ? 1 : 0;
      dcb.fOutX = (fr & SERIAL_AUTO_TRANSMIT) ? 1 : 0;
      dcb.fInX = (fr & SERIAL_AUTO_RECEIVE) ? 1 : 0;
      dcb.fErrorChar = 0;
      dcb.fNull = (fr & SERIAL_NULL_STRIPPING) ? 1 : 0;
      dcb.fRtsControl = (fr & SERIAL_RTS_MASK) >> 6;
      dcb.fAbortOnError = (hs & SERIAL_ERROR_ABORT) ? 1 : 0;
      dcb.XonLim = static_cast<uint16_t>(d.HandFlow.XonLimit);
      dcb.XoffLim = static_cast<uint16_t>(d.HandFlow.XoffLimit);
      dcb.ByteSize = d.LineControl.WordLength;
      dcb.Parity = d.LineControl.Parity;
      dcb.StopBits = d.LineControl.StopBits;
      dcb.XonChar = static_cast<char>(d.SpecialChars.XonChar);
      dcb.XoffChar = static_cast<char>(d.SpecialChars.XoffChar);
      dcb.ErrorChar = static_cast<char>(d.SpecialChars.ErrorChar);
      dcb.EofChar = static_cast<char>(d.SpecialChars.EofChar);
      dcb.EvtChar = static_cast<char>(d.SpecialChars.EventChar);
      store(r, dcb);
      return STATUS_SUCCESS;
    }
    case IOCTL_GET_READ_FILE_TIMING:
    case IOCTL_GET_WRITE_FILE_TIMING:
      VSP_TRACE(r.control_code == IOCTL_GET_READ_FILE_TIMING ? "<IOCTL_GET_READ_FILE_TIMING>"
                                                              : "<IOCTL_GET_WRITE_FILE_TIMING>");
      if (in != 0 || out != sizeof(VSP_RW_FILE_TIMING)) return STATUS_INVALID_PARAMETER;
      store(r, r.control_code == IOCTL_GET_READ_FILE_TIMING ? d.ReadFileTiming : d.WriteFileTiming);
      return STATUS_SUCCESS;
    case IOCTL_SET_READ_FILE_TIMING:
    case IOCTL_SET_WRITE_FILE_TIMING:
      VSP_TRACE(r.control_code == IOCTL_SET_READ_FILE_TIMING ? "<IOCTL_SET_READ_FILE_TIMING>"
                                                              : "<IOCTL_SET_WRITE_FILE_TIMING>");
      if (in != sizeof(VSP_RW_FILE_TIMING)) return STATUS_INVALID_PARAMETER;
      (r.control_code == IOCTL_SET_READ_FILE_TIMING ? d.ReadFileTiming : d.WriteFileTiming) =
          load<VSP_RW_FILE_TIMING>(r);
      return STATUS_SUCCESS;
    default:
      *handled = false;
      return STATUS_SUCCESS;
  }
}

// Handles the standard serial requests. The cases check lengths first and change the device only
// after their input has passed, so a rejected setting leaves the old one in force. Settings the
// other side may want to know of are then announced through ProcessWaitChanges.
// IOCTL_SERIAL_WAIT_ON_MASK is the one case here that can return STATUS_PENDING.
NTSTATUS Driver::SerialRequest(Device& d, RequestPtr& rp) {
  Request& r = *rp;
  const uint32_t in = r.input_length, out = r.output_length;
  switch (r.control_code) {
    case IOCTL_SERIAL_SET_BAUD_RATE:
      VSP_TRACE("<IOCTL_SERIAL_SET_BAUD_RATE>");
      if (in < 4) {
        VSP_TRACE("Error Baud Rate input buffer length");
        return STATUS_BUFFER_TOO_SMALL;
      }
      d.BaudRate = load<uint32_t>(r);
      VSP_TRACE("<New Baud Rate: %u>", d.BaudRate);
      // Announced after the new rate is stored, so that whoever is woken and asks for the DCB gets
      // the new value. The rate itself is not range-checked; any 32-bit value is kept.
      ProcessWaitChanges(d, VSP_EVENT_DCB_CHANGE);
      return STATUS_SUCCESS;

    case IOCTL_SERIAL_SET_QUEUE_SIZE:
      VSP_TRACE("<SET_QUE_SIZE>");
      if (in < sizeof(SERIAL_QUEUE_SIZE)) {
        VSP_TRACE("<ERROR: TOO SMALL>");
        return STATUS_SUCCESS;
      } else {
        auto qs = load<SERIAL_QUEUE_SIZE>(r);
        AllocateTxRxQues(d, qs.OutSize, qs.InSize);  // a failure is not reported
        return STATUS_SUCCESS;
      }

    case IOCTL_SERIAL_SET_LINE_CONTROL: {
      VSP_TRACE("<IOCTL_SERIAL_SET_LINE_CONTROL>");
      if (in < sizeof(SERIAL_LINE_CONTROL)) return STATUS_BUFFER_TOO_SMALL;
      auto lc = load<SERIAL_LINE_CONTROL>(r);
      // All three fields are tested before giving up, so the trace names each bad one. A word
      // length of 9 with parity 5 gives two trace lines and a single STATUS_INVALID_PARAMETER, and
      // LineControl keeps its earlier value.
      bool ok = true;
      if (lc.WordLength < 5 || lc.WordLength > 8) {
        VSP_TRACE("<ERROR: Invalid Parameter (WordLength: %d)>", lc.WordLength);
        ok = false;
      }
      if (lc.Parity > 4) {
        VSP_TRACE("<ERROR: Invalid Parameter (Parity: %d)>", lc.Parity);
        ok = false;
      }
      if (lc.StopBits > 2) {
        VSP_TRACE("<ERROR: Invalid Parameter (StopBits: %d)>", lc.StopBits);
        ok = false;
      }
      if (!ok) return STATUS_INVALID_PARAMETER;
      d.LineControl = lc;
      ProcessWaitChanges(d, VSP_EVENT_DCB_CHANGE);
      return STATUS_SUCCESS;
    }

    case IOCTL_SERIAL_SET_BREAK_ON:
    case IOCTL_SERIAL_SET_BREAK_OFF:
    case IOCTL_SERIAL_SET_DTR:
    case IOCTL_SERIAL_CLR_DTR:
    case IOCTL_SERIAL_SET_RTS:
    case IOCTL_SERIAL_CLR_RTS: {
      // One row per request: which device field it drives and the value it writes. The pointer to
      // member lets the loop below handle six requests with the same code. The codes are also
      // labels of one switch, so they differ and exactly one row can match.
      struct Line {
        uint32_t code;
        const char* name;
        uint8_t Device::*line;
        uint8_t value;
      };
      static const Line lines[] = {
          {IOCTL_SERIAL_SET_BREAK_ON, "<IOCTL_SERIAL_SET_BREAK_ON>", &Device::BreakOn, 1},
          {IOCTL_SERIAL_SET_BREAK_OFF, "<IOCTL_SERIAL_SET_BREAK_OFF>", &Device::BreakOn, 0},
          {IOCTL_SERIAL_SET_DTR, "<IOCTL_SERIAL_SET_DTR>", &Device::DTR, 1},
          {IOCTL_SERIAL_CLR_DTR, "<IOCTL_SERIAL_CLR_DTR>", &Device::DTR, 0},
          {IOCTL_SERIAL_SET_RTS, "<IOCTL_SERIAL_SET_RTS>", &Device::RTS, 1},
          {IOCTL_SERIAL_CLR_RTS, "<IOCTL_SERIAL_CLR_RTS>", &Device::RTS, 0},
      };
      for (const auto& l : lines) {
        if (l.code != r.control_code) continue;
        VSP_TRACE("%s", l.name);
        // Compared before the write, since afterwards the two would be equal. Only a real change
        // is announced: a second IOCTL_SERIAL_SET_DTR in a row succeeds without a VSP_EVENT_MCL.
        bool changed = d.*l.line != l.value;
        d.*l.line = l.value;
        if (changed) ProcessWaitChanges(d, VSP_EVENT_MCL);
      }
      return STATUS_SUCCESS;
    }

    case IOCTL_SERIAL_IMMEDIATE_CHAR: {
      VSP_TRACE("<IOCTL_SERIAL_IMMEDIATE_CHAR>");
      if (d.bControlPort) return STATUS_INVALID_DEVICE_REQUEST;
      if (in < 1) {
        VSP_TRACE("<ERROR: INVALID SIZE>");
        return STATUS_BUFFER_TOO_SMALL;
      }
      // Refuses a second immediate character while one is being placed. Both exits after the flag
      // is set clear it again, and a new return path has to do the same or later requests would
      // keep failing here.
      if (d.ImmediateCharPending) {
        VSP_TRACE("<ERROR: IMMEDIATE CHAR PENDING>");
        return STATUS_INVALID_PARAMETER;
      }
      d.ImmediateChar = r.buffer[0];
      d.ImmediateCharPending = true;
      VSP_TRACE("<Immediate Char: %x", d.ImmediateChar);
      // Sampled before the insert, so that VSP_EVENT_TX_FIRST is added only when this character
      // takes the queue from empty to non-empty. With three bytes already queued, only
      // VSP_EVENT_TX_DATA is announced.
      bool was_empty = d.TxQ.empty();
      if (d.TxQ.space() == 0) {
        d.ImmediateCharPending = false;
        return STATUS_INVALID_PARAMETER;
      }
      // The interval limit measures the gap between bytes, so a newly queued byte starts the
      // back-door read's countdown afresh. This is done before the change is announced.
      d.PendingBackDoorRead.interval_countdown = static_cast<int32_t>(d.PendingBackDoorRead.interval);
      if (!d.TxQ.insert(d.ImmediateChar)) VSP_TRACE("<Insert TxQ>");
      ProcessWaitChanges(d, VSP_EVENT_TX_DATA | (was_empty && !d.TxQ.empty() ? VSP_EVENT_TX_FIRST : 0));
      d.ImmediateCharPending = false;
      r.information = 1;
      return STATUS_SUCCESS;
    }

    case IOCTL_SERIAL_SET_TIMEOUTS: {
      VSP_TRACE("<IOCTL_SERIAL_SET_TIMEOUTS>");
      if (in < sizeof(SERIAL_TIMEOUTS)) return STATUS_BUFFER_TOO_SMALL;
      auto t = load<SERIAL_TIMEOUTS>(r);
      // Only the combination with all three read values at MAXDWORD is refused; MAXDWORD in one or
      // two of them is accepted. The check precedes the assignments, so a refused request leaves
      // the earlier limits in place.
      if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
          t.ReadTotalTimeoutConstant == MAXDWORD) {
        VSP_TRACE("<ERROR: Invalid Parameter>");
        return STATUS_INVALID_PARAMETER;
      }
      VSP_TRACE("<ReadIntervalTimeout %u>", t.ReadIntervalTimeout);
      VSP_TRACE("<ReadTotalTimeoutMultiplier %u>", t.ReadTotalTimeoutMultiplier);
      VSP_TRACE("<ReadTotalTimeoutConstant %u>", t.ReadTotalTimeoutConstant);
      VSP_TRACE("<WriteTotalTimeoutMultiplier %u>", t.WriteTotalTimeoutMultiplier);
      VSP_TRACE("<WriteTotalTimeoutConstant %u>", t.WriteTotalTimeoutConstant);
      d.PendingRead.interval = t.ReadIntervalTimeout;
      d.PendingRead.multiplier = t.ReadTotalTimeoutMultiplier;
      d.PendingRead.constant = t.ReadTotalTimeoutConstant;
      d.PendingWrite.multiplier = t.WriteTotalTimeoutMultiplier;
      d.PendingWrite.constant = t.WriteTotalTimeoutConstant;
      return STATUS_SUCCESS;
    }

    case IOCTL_SERIAL_GET_TIMEOUTS: {
      VSP_TRACE("<IOCTL_SERIAL_GET_TIMEOUTS>");
      if (out < sizeof(SERIAL_TIMEOUTS)) return STATUS_BUFFER_TOO_SMALL;
      // Filled by position, so the order must follow the fields of SERIAL_TIMEOUTS: read interval,
      // multiplier and constant, then write multiplier and constant. The values are those last set
      // for the application side, not the back-door ones.
      SERIAL_TIMEOUTS t{d.PendingRead.interval, d.PendingRead.multiplier, d.PendingRead.constant,
                        d.PendingWrite.multiplier, d.PendingWrite.constant};
      store(r, t);
      return STATUS_SUCCESS;
    }

    case IOCTL_SERIAL_RESET_DEVICE:
      VSP_TRACE("<IOCTL_SERIAL_RESET_DEVICE>");
      return STATUS_SUCCESS;
    case IOCTL_SERIAL_SET_XOFF:
      VSP_TRACE("<IOCTL_SERIAL_SET_XOFF>");
      return STATUS_SUCCESS;
    case IOCTL_SERIAL_SET_XON:
      VSP_TRACE("<IOCTL_SERIAL_SET_XON>");
      return STATUS_SUCCESS;

    case IOCTL_SERIAL_GET_WAIT_MASK:
      VSP_TRACE("<IOCTL_SERIAL_GET_WAIT_MASK>");
      if (out < 4) return STATUS_BUFFER_TOO_SMALL;
      store(r, d.WaitMask);
      return STATUS_SUCCESS;

    case IOCTL_SERIAL_SET_WAIT_MASK: {
      VSP_TRACE("<IOCTL_SERIAL_SET_WAIT_MASK>");
      if (in < 4) return STATUS_BUFFER_TOO_SMALL;
      uint32_t mask = load<uint32_t>(r);
      // Only bits 0 to 12 have names to trace. Higher bits are not rejected; they are stored in
      // WaitMask with the rest.
      for (unsigned b = 0; b < 13; ++b)
        if (mask & (1u << b)) VSP_TRACE("<%s>", kEventNames[b]);
      // Events gathered under the old mask are dropped, so they cannot be taken for events of the
      // new one.
      d.PendingEvents = 0;
      d.WaitMask = mask;
      // A zero mask asks for no events, so a parked wait could not be satisfied by one; it is
      // released with an event word of 0. With a non-zero mask the wait stays parked and is judged
      // by the new mask from then on.
      if (mask == 0 && d.PendingEvent.irp) {
        VSP_TRACE("<Cancelling OLD IRP: %llx, NewIRP %llx>",
                  static_cast<unsigned long long>(d.PendingEvent.irp->id), static_cast<unsigned long long>(r.id));
        complete_wait(d.PendingEvent, 0);
      }
      return STATUS_SUCCESS;
    }

    case IOCTL_SERIAL_WAIT_ON_MASK:
      VSP_TRACE("<IOCTL_SERIAL_WAIT_ON_MASK>");
      if (d.bControlPort) return STATUS_INVALID_DEVICE_REQUEST;
      if (out < 4) return STATUS_BUFFER_TOO_SMALL;
      // Received data that is already queued answers the wait at once. Parking the request instead
      // could leave the caller waiting for bytes that have already arrived.
      if (!d.RxQ.empty()) {
        store(r, SERIAL_EV_RXCHAR);
        return STATUS_SUCCESS;
      }
      // The device has room for one parked wait, so the newer request replaces the older. The
      // older one is finished with an event word of 0 first; overwriting the pointer without this
      // would leave its caller unanswered.
      if (d.PendingEvent.irp) {
        VSP_TRACE("<WAIT_ON_MASK - Cancelling OLD IRP: %llx, NewIRP %llx>",
                  static_cast<unsigned long long>(d.PendingEvent.irp->id), static_cast<unsigned long long>(r.id));
        complete_wait(d.PendingEvent, 0);
      }
      d.PendingEvent.irp = std::move(rp);
      return STATUS_PENDING;

    case IOCTL_SERIAL_PURGE: {
      VSP_TRACE("<IOCTL_SERIAL_PURGE>");
      if (in < 4) {
        VSP_TRACE("Error: , INVALID Parameter");
        VSP_TRACE("p: %llxh, OutLength: %u, InLength: %u", static_cast<unsigned long long>(r.id), out, in);
        return STATUS_INVALID_PARAMETER;
      }
      uint32_t mask = load<uint32_t>(r);
      // Four purge bits exist, so valid masks run from 1 to 15. Zero asks for nothing, and 16 or
      // more has a bit outside the set.
      if (mask == 0 || mask >= 16) {
        VSP_TRACE("Error: Purge Invalid");
        return STATUS_INVALID_PARAMETER;
      }
      // Collects the effect of all the requested bits so that the other side is told once. TXABORT
      // and TXCLEAR together set the same VSP_EVENT_PURGE_TX bit and give one announcement, not
      // two.
      uint32_t change = 0;
      if (mask & SERIAL_PURGE_TXCLEAR) {
        VSP_TRACE("<SP-TXCLEAR>");
        change |= VSP_EVENT_PURGE_TX;
      }
      if (mask & SERIAL_PURGE_TXABORT) {
        VSP_TRACE("<SP-TXABORT>");
        change |= VSP_EVENT_PURGE_TX;
      }
      if (mask & SERIAL_PURGE_RXCLEAR) {
        VSP_TRACE("<SP-RXCLEAR>");
        d.RxQ.flush();
        change |= VSP_EVENT_PURGE_RX;
      }
      if (mask & SERIAL_PURGE_RXABORT) {
        d.RxQ.flush();
        if (d.PendingRead.irp) {
          VSP_TRACE("<PURGE_RXABORT, pending read IRP %llx CANCELLED>",
                    static_cast<unsigned long long>(d.PendingRead.irp->id));
          // How far the read had got is copied out before the request is handed away, and goes
          // with the STATUS_CANCELLED answer. Without it the caller would not learn how many bytes
          // had arrived before the purge.
          uint32_t got = d.PendingRead.position;
          complete(std::move(d.PendingRead.irp), STATUS_CANCELLED, got);
        }
        change |= VSP_EVENT_PURGE_RX;
      }
      ProcessWaitChanges(d, change);
      return STATUS_SUCCESS;
    }

    case IOCTL_SERIAL_GET_BAUD_RATE:
      VSP_TRACE("<IOCTL_SERIAL_GET_BAUD_RATE>");
      if (out < 4) return STATUS_BUFFER_TOO_SMALL;
      store(r, d.BaudRate);
      return STATUS_SUCCESS;

    case IOCTL_SERIAL_GET_LINE_CONTROL:
      VSP_TRACE("<IOCTL_SERIAL_GET_LINE_CONTROL>");
      if (out < sizeof(SERIAL_LINE_CONTROL)) return STATUS_BUFFER_TOO_SMALL;
      store(r, d.LineControl);
      return STATUS_SUCCESS;

    case IOCTL_SERIAL_GET_CHARS:
      VSP_TRACE("<IOCTL_SERIAL_GET_CHARS>");
      if (out < sizeof(SERIAL_CHARS)) {
        VSP_TRACE("<ERROR: IOCTL_SERIAL_SET_CHARS>");
        return STATUS_BUFFER_TOO_SMALL;
      }
      store(r, d.SpecialChars);
      return STATUS_SUCCESS;

    case IOCTL_SERIAL_SET_CHARS: {
      VSP_TRACE("<IOCTL_SERIAL_SET_CHARS>");
      if (in < sizeof(SERIAL_CHARS)) return STATUS_BUFFER_TOO_SMALL;
      auto c = load<SERIAL_CHARS>(r);
      VSP_TRACE("<EventChar %02xh>", c.EventChar);
      VSP_TRACE("<EofChar   %02xh>", c.EofChar);
      VSP_TRACE("<ErrorChar %02xh>", c.ErrorChar);
      VSP_TRACE("<BreakChar %02xh>", c.BreakChar);
      VSP_TRACE("<XonChar   %02xh>", c.XonChar);
      VSP_TRACE("<XoffChar  %02xh>", c.XoffChar);
      d.SpecialChars = c;
      ProcessWaitChanges(d, VSP_EVENT_DCB_CHANGE);
      return STATUS_SUCCESS;
    }

    case IOCTL_SERIAL_GET_HANDFLOW:
      VSP_TRACE("<IOCTL_SERIAL_GET_HANDFLOW>");
      if (out < sizeof(SERIAL_HANDFLOW)) return STATUS_BUFFER_TOO_SMALL;
      store(r, d.HandFlow);
      return STATUS_SUCCESS;

    case IOCTL_SERIAL_SET_HANDFLOW: {
      VSP_TRACE("<IOCTL_SERIAL_SET_HANDFLOW>");
      if (in < sizeof(SERIAL_HANDFLOW)) return STATUS_BUFFER_TOO_SMALL;
      auto hf = load<SERIAL_HANDFLOW>(r);
      // Widened to a signed 64-bit value so that the signed limits are compared by value, with no
      // conversion to unsigned.
      const int64_t rx_size = d.RxQ.size();
      // Refuses reserved bits, a DTR field with all its mode bits set, and limits outside the
      // receive queue. With a queue of 4096 a limit of 4096 passes and 4097 fails. HandFlow is
      // replaced only as a whole, after all of this has passed.
      if ((hf.ControlHandShake & SERIAL_CONTROL_INVALID) || (hf.FlowReplace & SERIAL_FLOW_INVALID) ||
          (hf.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_MASK || hf.XonLimit < 0 || hf.XoffLimit < 0 ||
          hf.XonLimit > rx_size || hf.XoffLimit > rx_size)
        return STATUS_INVALID_PARAMETER;
      d.HandFlow = hf;
      ProcessWaitChanges(d, VSP_EVENT_DCB_CHANGE);
      return STATUS_SUCCESS;
    }

    case IOCTL_SERIAL_GET_MODEMSTATUS: {
      VSP_TRACE("<IOCTL_SERIAL_GET_MODEMSTATUS>");
      if (out < 4) return STATUS_BUFFER_TOO_SMALL;
      // Built from the lines that the back-door side last set with IOCTL_BACK_SET_MODEM_STATUS. A
      // received break is not part of this word.
      uint32_t ms = (d.CTS ? SERIAL_CTS_STATE : 0) | (d.DSR ? SERIAL_DSR_STATE : 0) | (d.RI ? SERIAL_RI_STATE : 0) |
                    (d.DCD ? SERIAL_DCD_STATE : 0);
      store(r, ms);
      return STATUS_SUCCESS;
    }

    case IOCTL_SERIAL_GET_COMMSTATUS: {
      VSP_TRACE("<IOCTL_SERIAL_GET_COMMSTATUS>");
      if (out < sizeof(SERIAL_STATUS)) {
        VSP_TRACE("p: %llxh, OutLength: %u, InLength: %u", static_cast<unsigned long long>(r.id), out, in);
        return STATUS_BUFFER_TOO_SMALL;
      }
      // Zeroed first, so the fields not set below are reported as 0. The DCD hold reason appears
      // only while a wait is parked and its mask includes RLSD.
      SERIAL_STATUS s{};
      if (d.PendingEvent.irp && (d.WaitMask & SERIAL_EV_RLSD)) {
        VSP_TRACE("<GET_COMMSTATUS - reporting hold for CD?");
        s.HoldReasons = SERIAL_TX_WAITING_FOR_DCD;
      }
      s.AmountInInQueue = d.RxQ.held();
      s.AmountInOutQueue = d.TxQ.held();
      store(r, s);
      return STATUS_SUCCESS;
    }

    case IOCTL_SERIAL_XOFF_COUNTER:
      VSP_TRACE("<IOCTL_SERIAL_XOFF_COUNTER>");
      if (in < sizeof(SERIAL_XOFF_COUNTER)) return STATUS_BUFFER_TOO_SMALL;
      if (load<SERIAL_XOFF_COUNTER>(r).Counter < 1) return STATUS_INVALID_PARAMETER;
      return STATUS_SUCCESS;

    case IOCTL_SERIAL_GET_PROPERTIES: {
      VSP_TRACE("<IOCTL_SERIAL_GET_PROPERTIES>");
      if (out < sizeof(SERIAL_COMMPROP)) return STATUS_BUFFER_TOO_SMALL;
      SERIAL_COMMPROP p{};
      p.PacketLength = sizeof(SERIAL_COMMPROP);
      p.PacketVersion = 2;
      p.ServiceMask = 1;
      p.MaxBaud = 0x10000000;
      p.ProvSubType = 1;
      p.ProvCapabilities = 0xFF;
      p.SettableParams = 0x7F;
      p.SettableBaud = 0x1006FFFF;
      p.SettableData = 0x000F;
      p.SettableStopParity = 0x1F07;
      // The queue's capacity, not the number of bytes waiting in it, which
      // IOCTL_SERIAL_GET_COMMSTATUS takes from held(). It is the one value in this answer that
      // depends on the device; the rest are constants or zero.
      p.CurrentRxQueue = d.RxQ.size();
      p.ProvSpec1 = 197657;
      store(r, p);
      return STATUS_SUCCESS;
    }

    case IOCTL_SERIAL_GET_DTRRTS: {
      VSP_TRACE("<IOCTL_SERIAL_GET_DTRRTS>");
      if (out < 4) return STATUS_BUFFER_TOO_SMALL;
      uint32_t v = (d.DTR ? SERIAL_DTR_STATE : 0) | (d.RTS ? SERIAL_RTS_STATE : 0);
      store(r, v);
      return STATUS_SUCCESS;
    }

    case IOCTL_SERIAL_LSRMST_INSERT:
      VSP_TRACE("<IOCTL_SERIAL_LSRMST_INSERT>");
      if (in < 1) return STATUS_BUFFER_TOO_SMALL;
      return STATUS_SUCCESS;

    case IOCTL_SERIAL_CONFIG_SIZE:
      VSP_TRACE("<IOCTL_SERIAL_CONFIG_SIZE>");
      if (out < 4) return STATUS_BUFFER_TOO_SMALL;
      store(r, uint32_t{0});
      return STATUS_SUCCESS;

    case IOCTL_SERIAL_GET_STATS:
      VSP_TRACE("<IOCTL_SERIAL_GET_STATS>");
      if (out < sizeof(SERIALPERF_STATS)) return STATUS_BUFFER_TOO_SMALL;
      store(r, d.PerfStats);
      return STATUS_SUCCESS;

    case IOCTL_SERIAL_CLEAR_STATS:
      VSP_TRACE("<IOCTL_SERIAL_CLEAR_STATS>");
      d.PerfStats = SERIALPERF_STATS{};
      return STATUS_SUCCESS;

    case IOCTL_SERIAL_GET_MODEM_CONTROL:
      VSP_TRACE("<GET_MODEM_CONTROL>");
      if (out < 4) return STATUS_BUFFER_TOO_SMALL;
      store(r, d.ModemControl);
      return STATUS_SUCCESS;

    case IOCTL_SERIAL_SET_MODEM_CONTROL:
      VSP_TRACE("<SET_MODEM_CONTROL>");
      if (in < 4) return STATUS_BUFFER_TOO_SMALL;
      // Kept as a plain word for IOCTL_SERIAL_GET_MODEM_CONTROL to return. The DTR and RTS fields
      // have their own requests and do not follow it.
      d.ModemControl = load<uint32_t>(r);
      return STATUS_SUCCESS;

    case IOCTL_SERIAL_SET_FIFO_CONTROL:
      VSP_TRACE("<IOCTL_SERIAL_SET_FIFO_CONTROL>");
      if (in < 4) return STATUS_BUFFER_TOO_SMALL;
      VSP_TRACE("<TBD: FIFO_CONTROL>");
      return STATUS_SUCCESS;

    default:
      // Reached only for codes that BackDoorRequest did not know either, since that switch runs
      // first.
      VSP_TRACE("<Error: Invalid ControlCode: %xh, Function %u>", r.control_code,
                dravik::ioctl_function(r.control_code));
      return STATUS_INVALID_PARAMETER;
  }
}

}  // namespace tuvaro
