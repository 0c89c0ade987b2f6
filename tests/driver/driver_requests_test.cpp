// Start-up, port-name requests, the serial request table and bad input.
#include "driver_fixture.h"
#include "driver/trace.h"
#include "platform/winerror.h"

#include <sys/wait.h>
#include <cstdio>

namespace drvtest {
namespace {

// Port-name requests carry their terminating NUL as part of the input, so "COM5" becomes five
// bytes. Plain bytes() leaves it out, which the table of port-name cases uses as a bad input.
Bytes name(const std::string& n) { return bytes(n + '\0'); }

// The start-up scan reads the PortN values, so they are written after the first driver is gone and
// before start() builds the next. Of the six values only COM7 and COM10 have both a number from 0
// to 99 and the right tag; COM5 from the set-up must not return either.
TEST_F(DriverTest, DriverEntryRecreatesOnlyTaggedPortsZeroTo99) {
  drv_.reset();
  store_->set_string(kEnumKey, "Port0", "COM7");
  store_->set_string(kEnumKey, "Port2", "COM8");  // no ProvSpec
  store_->set_string(kEnumKey, "Port5", "COM9");  // foreign tag
  store_->set_string(kEnumKey, "Port99", "COM10");
  store_->set_string(kEnumKey, "Port100", "COM11");  // beyond the range
  store_->set_string(kEnumKey, "Port7", "");
  // COM11 gets the right tag too, so its number 100 is the only thing that can keep it out; COM8
  // stays untagged.
  for (const char* p : {"COM7", "COM10", "COM11"})
    store_->set_dword(std::string(kEnumKey) + "\\" + p, "ProvSpec", dravik::kProvSpecTag);
  store_->set_dword(std::string(kEnumKey) + "\\COM9", "ProvSpec", 1);
  start(false);
  auto names = drv_->port_names();
  // The order counts as well: COM7 from Port0 comes before COM10 from Port99, although COM10 would
  // sort first as a string.
  EXPECT_EQ(names, (std::vector<std::string>{"COM7", "COM10"}));
  // Without "Parameters" values: 80000-byte queues; added ports get 8000.
  port_ = drv_->find_device("COM7");
  VSP_BUFFER_STATUS s;
  std::memcpy(&s, done(now(IOCTL_BACK_DOOR_GET_BUFFER_STATUS, {}, 16))->buffer.data(), 16);
  EXPECT_EQ(s.TxQueueSize, 80000u);
  EXPECT_EQ(s.RxQueueSize, 80000u);
  EXPECT_EQ(status(ioctl(IOCTL_BACK_DOOR_ADD_PORT, name("COM12"), 0, ctl_)), STATUS_SUCCESS);
  // Requests without a device argument go to port_, so it has to point at the new port before the
  // next status query.
  port_ = drv_->find_device("COM12");
  std::memcpy(&s, done(now(IOCTL_BACK_DOOR_GET_BUFFER_STATUS, {}, 16))->buffer.data(), 16);
  EXPECT_EQ(s.TxQueueSize, 8000u);
  // Creation writes the device-map value and the tag.
  std::string v;
  EXPECT_EQ(store_->query_string(kSerialCommKey, "COM12", &v), 0u);
  EXPECT_EQ(v, "COM12");
  uint32_t tag = 0;
  EXPECT_EQ(store_->query_dword(std::string(kEnumKey) + "\\COM12", "ProvSpec", &tag), 0u);
  EXPECT_EQ(tag, dravik::kProvSpecTag);
}

// The sizes are read from the service key while the driver starts, so they are stored before
// start(). The two values differ, so a swap of transmit and receive would show.
TEST_F(DriverTest, DriverEntryTakesQueueSizesFromParameters) {
  drv_.reset();
  store_->set_dword(std::string(kServiceKey) + "\\Parameters", "InitialTxQueSize", 1000);
  store_->set_dword(std::string(kServiceKey) + "\\Parameters", "InitialRxQueSize", 2000);
  store_->set_string(kEnumKey, "Port3", "COM7");
  store_->set_dword(std::string(kEnumKey) + "\\COM7", "ProvSpec", dravik::kProvSpecTag);
  start(false);
  port_ = drv_->find_device("COM7");
  ASSERT_TRUE(port_);
  VSP_BUFFER_STATUS s;
  std::memcpy(&s, done(now(IOCTL_BACK_DOOR_GET_BUFFER_STATUS, {}, 16))->buffer.data(), 16);
  EXPECT_EQ(s.TxQueueSize, 1000u);
  EXPECT_EQ(s.RxQueueSize, 2000u);
}

// The rows run in order against one driver and build on each other: BACKDOOR.COM7 must exist for
// com7 to collide, and is then deleted under another spelling. The length limit is 50 bytes with
// the NUL, so 49 letters pass and 50 fail.
TEST_F(DriverTest, PortNameRequests) {
  struct Case {
    uint32_t code;
    Bytes in;
    uint32_t out;
    NTSTATUS status;
    uint32_t result;  // checked when the reply has 4 bytes
  } cases[] = {
      {IOCTL_CONTROL_IS_VIRTUAL_PORT, name("com5"), 4, STATUS_SUCCESS, 1},
      {IOCTL_CONTROL_IS_VIRTUAL_PORT, name("COM1"), 4, STATUS_SUCCESS, 0},
      {IOCTL_CONTROL_IS_VIRTUAL_PORT, name("KOLVANE-VSP-CONTROL"), 4, STATUS_SUCCESS, 0},
      {IOCTL_CONTROL_IS_VIRTUAL_PORT, name("COM5"), 8, STATUS_INVALID_PARAMETER, 0},
      {IOCTL_CONTROL_GET_OPEN_COUNT, name("COM1"), 4, STATUS_SUCCESS, 0},
      {IOCTL_CONTROL_GET_OPEN_COUNT, name("COM5"), 0, STATUS_INVALID_PARAMETER, 0},
      {IOCTL_CONTROL_GET_OPEN_COUNT, bytes("COM5"), 4, STATUS_INVALID_PARAMETER, 0},  // no NUL
      {IOCTL_CONTROL_GET_OPEN_COUNT, {}, 4, STATUS_INVALID_PARAMETER, 0},
      {IOCTL_CONTROL_GET_OPEN_COUNT, name(std::string(50, 'C')), 4, STATUS_INVALID_PARAMETER, 0},
      {IOCTL_CONTROL_GET_OPEN_COUNT, name(std::string(49, 'C')), 4, STATUS_SUCCESS, 0},
      {IOCTL_BACK_DOOR_ADD_PORT, name("Com5"), 0, STATUS_INVALID_DEVICE_REQUEST, 0},  // exists
      {IOCTL_BACK_DOOR_ADD_PORT, name("kolvane-vsp-control"), 0, STATUS_INVALID_DEVICE_REQUEST, 0},
      // A port's name and another port's back-door name must differ (without regard to case).
      {IOCTL_BACK_DOOR_ADD_PORT, name("BackDoor.COM5"), 0, STATUS_OBJECT_NAME_COLLISION, 0},
      {IOCTL_BACK_DOOR_ADD_PORT, name("backdoor.com5"), 0, STATUS_OBJECT_NAME_COLLISION, 0},
      {IOCTL_BACK_DOOR_ADD_PORT, name("BACKDOOR.COM7"), 0, STATUS_SUCCESS, 0},
      {IOCTL_BACK_DOOR_ADD_PORT, name("com7"), 0, STATUS_OBJECT_NAME_COLLISION, 0},
      {IOCTL_BACK_DOOR_DELETE_PORT, name("backdoor.com7"), 0, STATUS_SUCCESS, 0},
      {IOCTL_BACK_DOOR_ADD_PORT, name("../COM1"), 0, STATUS_OBJECT_NAME_INVALID, 0},
      {IOCTL_BACK_DOOR_ADD_PORT, name("A\\B"), 0, STATUS_OBJECT_NAME_INVALID, 0},
      {IOCTL_BACK_DOOR_ADD_PORT, name(""), 0, STATUS_OBJECT_NAME_INVALID, 0},
      {IOCTL_BACK_DOOR_ADD_PORT, name(std::string(50, 'C')), 0, STATUS_INVALID_PARAMETER, 0},
      {IOCTL_BACK_DOOR_ADD_PORT, name(std::string(49, 'C')), 0, STATUS_SUCCESS, 0},
      {IOCTL_BACK_DOOR_DELETE_PORT, name("COM1"), 0, STATUS_UNSUCCESSFUL, 0},
      {IOCTL_BACK_DOOR_DELETE_PORT, name("KOLVANE-VSP-CONTROL"), 0, STATUS_UNSUCCESSFUL, 0},
      {IOCTL_BACK_DOOR_DELETE_PORT, name(std::string(49, 'c')), 0, STATUS_SUCCESS, 0},
  };
  for (const auto& c : cases) {
    uint64_t id = ioctl(c.code, c.in, c.out, ctl_);
    EXPECT_EQ(status(id), c.status) << std::hex << c.code << " " << std::string(c.in.begin(), c.in.end());
    if (c.status == STATUS_SUCCESS && c.out == 4) {
      EXPECT_EQ(result32(id), c.result);
    }
  }
  // Both ports added by the table, BACKDOOR.COM7 and the one of 49 letters, were deleted again by
  // later rows, so just the set-up's port is left.
  EXPECT_EQ(drv_->port_names(), std::vector<std::string>{"COM5"});
  // A port that is open cannot be deleted.
  open();
  // An open port and an unknown one (COM1 above) give the same status, so a caller cannot tell the
  // two apart by it.
  EXPECT_EQ(status(ioctl(IOCTL_BACK_DOOR_DELETE_PORT, name("COM5"), 0, ctl_)), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(drv_->find_device("COM5"));
  EXPECT_EQ(platform::nt_status_to_win32(STATUS_UNSUCCESSFUL), ERROR_GEN_FAILURE);
}

TEST_F(DriverTest, VersionAndFileRequests) {
  uint64_t v = ioctl(IOCTL_CONTROL_GET_VERSION, {}, 8, ctl_);
  // The reply is 8 bytes long and result32 looks at the first four only. One byte less of output
  // space is refused rather than answered in part.
  EXPECT_EQ(result32(v), 400u);
  EXPECT_EQ(info(v), 8u);
  EXPECT_EQ(status(ioctl(IOCTL_CONTROL_GET_VERSION, {}, 7, ctl_)), STATUS_BUFFER_TOO_SMALL);

  auto q = make_request(MajorFunction::QueryInformation);
  q->info_class = FILE_STANDARD_INFORMATION_CLASS;
  q->output_length = 24;
  // Filled with 0xFF so that the zeros expected below can only have been written by the driver.
  q->buffer.assign(24, 0xFF);
  uint64_t id = send(port_, std::move(q));
  EXPECT_EQ(status(id), STATUS_SUCCESS);
  EXPECT_EQ(done(id)->buffer, Bytes(24, 0));
  q = make_request(MajorFunction::QueryInformation);
  q->info_class = 9;
  EXPECT_EQ(status(send(port_, std::move(q))), STATUS_INVALID_PARAMETER);
  auto s = make_request(MajorFunction::SetInformation);
  s->info_class = FILE_END_OF_FILE_INFORMATION_CLASS;
  EXPECT_EQ(status(send(port_, std::move(s))), STATUS_SUCCESS);
  s = make_request(MajorFunction::SetInformation);
  s->info_class = 4;
  EXPECT_EQ(status(send(port_, std::move(s))), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(status(send(port_, make_request(MajorFunction::FlushBuffers))), STATUS_SUCCESS);
  EXPECT_EQ(status(send(port_, make_request(MajorFunction::Cleanup))), STATUS_SUCCESS);
  // Data requests on the control device are refused.
  EXPECT_EQ(status(read(1, ctl_)), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(status(write(bytes("x"), ctl_)), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(status(ioctl(IOCTL_BACK_DOOR_READ, {}, 4, ctl_)), STATUS_INVALID_DEVICE_REQUEST);
  // A read without a buffer.
  auto nb = make_read(4);
  // The length still claims 4 bytes, so the refusal comes from the missing buffer and not from an
  // empty read.
  nb->null_buffer = true;
  EXPECT_EQ(status(send(port_, std::move(nb))), STATUS_INVALID_USER_BUFFER);
}

// A change bit is raised by a difference, not by a request: setting DTR a second time leaves the
// mask at 0. take_changes() empties the mask between steps, so each check sees only what came
// after the previous one.
TEST_F(DriverTest, LineStateChangesRaiseBitsOnlyOnRealChanges) {
  take_changes();
  now(IOCTL_SERIAL_SET_DTR);
  EXPECT_EQ(take_changes(), VSP_EVENT_MCL);
  now(IOCTL_SERIAL_SET_DTR);
  EXPECT_EQ(take_changes(), 0u);
  now(IOCTL_SERIAL_SET_RTS);
  now(IOCTL_SERIAL_SET_BREAK_ON);
  EXPECT_EQ(result32(now(IOCTL_BACK_GET_MODEM_CONTROL, {}, 4)), VSP_MCL_DTR | VSP_MCL_RTS | VSP_MCL_BREAK);
  EXPECT_EQ(result32(now(IOCTL_SERIAL_GET_DTRRTS, {}, 4)), SERIAL_DTR_STATE | SERIAL_RTS_STATE);
  take_changes();
  now(IOCTL_SERIAL_CLR_DTR);
  EXPECT_EQ(take_changes(), VSP_EVENT_MCL);

  now(IOCTL_SERIAL_SET_BAUD_RATE, u32(9600));
  EXPECT_EQ(take_changes(), VSP_EVENT_DCB_CHANGE);
  EXPECT_EQ(result32(now(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4)), 9600u);
  // The members are stop bits, parity and word length; parity 5 is out of range. A refused setting
  // must leave no change bit behind.
  now(IOCTL_SERIAL_SET_LINE_CONTROL, raw(SERIAL_LINE_CONTROL{0, 5, 8}), 0, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(take_changes(), 0u);
  now(IOCTL_SERIAL_SET_LINE_CONTROL, raw(SERIAL_LINE_CONTROL{2, 2, 7}));
  EXPECT_EQ(take_changes(), VSP_EVENT_DCB_CHANGE);

  // 0x80 sits in the two RTS control bits, 6 and 7, of the second member, giving 0x80 >> 6 = 2,
  // which the DCB reports as fRtsControl. The XOFF limit may equal the 80000-byte queue size.
  SERIAL_HANDFLOW hf{SERIAL_CTS_HANDSHAKE | SERIAL_DTR_CONTROL, SERIAL_AUTO_TRANSMIT | 0x80u, 100, 80000};
  now(IOCTL_SERIAL_SET_HANDFLOW, raw(hf));
  // One byte above the queue size is refused, and the DCB read below must still show the earlier
  // 80000.
  hf.XoffLimit = 80001;
  now(IOCTL_SERIAL_SET_HANDFLOW, raw(hf), 0, STATUS_INVALID_PARAMETER);
  SERIAL_CHARS ch{0x1A, 0x3F, 0, 0x0D, 0x11, 0x13};
  now(IOCTL_SERIAL_SET_CHARS, raw(ch));

  uint64_t id = now(IOCTL_BACK_DOOR_GET_DCB, {}, 28);
  EXPECT_EQ(info(id), 28u);
  DCB dcb;
  std::memcpy(&dcb, done(id)->buffer.data(), sizeof dcb);
  EXPECT_EQ(dcb.DCBlength, 28u);
  EXPECT_EQ(dcb.BaudRate, 9600u);
  EXPECT_EQ(dcb.fBinary, 1u);
  EXPECT_EQ(dcb.fOutxCtsFlow, 1u);
  EXPECT_EQ(dcb.fDtrControl, 1u);
  EXPECT_EQ(dcb.fOutX, 1u);
  EXPECT_EQ(dcb.fRtsControl, 2u);
  // The DCB field has 16 bits, so the limit is cut to 80000 - 65536 = 14464.
  EXPECT_EQ(dcb.XoffLim, static_cast<uint16_t>(80000));
  EXPECT_EQ(dcb.ByteSize, 7);
  EXPECT_EQ(dcb.Parity, 2);
  EXPECT_EQ(dcb.StopBits, 2);
  EXPECT_EQ(dcb.EvtChar, 0x0D);
  EXPECT_EQ(dcb.XonChar, 0x11);
  uint32_t flags;
  // The bit fields begin at offset 8, after the 4-byte length and baud rate. Reading them as one
  // word checks the layout independently of the struct: DTR control 1 at bit 4 gives 0x10, RTS
  // control 2 at bit 12 gives 0x2000, and the whole word is 0x2115.
  std::memcpy(&flags, done(id)->buffer.data() + 8, 4);
  EXPECT_EQ(flags, 0x1u | 0x4u | 0x10u | 0x100u | 0x2000u);  // fBinary, CTS, DTR ctl 1, fOutX, RTS ctl 2
}

TEST_F(DriverTest, PropertiesAndTimeoutsRoundTrip) {
  uint64_t id = now(IOCTL_SERIAL_GET_PROPERTIES, {}, 64);
  SERIAL_COMMPROP p;
  std::memcpy(&p, done(id)->buffer.data(), 64);
  EXPECT_EQ(p.PacketLength, 64);
  EXPECT_EQ(p.PacketVersion, 2);
  EXPECT_EQ(p.SettableBaud, 0x1006FFFFu);
  EXPECT_EQ(p.SettableStopParity, 0x1F07);
  EXPECT_EQ(p.CurrentRxQueue, 80000u);
  EXPECT_EQ(p.ProvSpec1, 197657u);

  id = now(IOCTL_SERIAL_GET_TIMEOUTS, {}, 20);
  SERIAL_TIMEOUTS t;
  std::memcpy(&t, done(id)->buffer.data(), 20);
  EXPECT_EQ(t.ReadIntervalTimeout, MAXDWORD);  // initial: return at once
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 0u);
  set_timeouts(MAXDWORD, MAXDWORD, 100);  // only all three MAXDWORD is refused
  now(IOCTL_SERIAL_SET_TIMEOUTS, raw(SERIAL_TIMEOUTS{MAXDWORD, MAXDWORD, MAXDWORD, 0, 0}), 0,
      STATUS_INVALID_PARAMETER);
  id = now(IOCTL_SERIAL_GET_TIMEOUTS, {}, 20);
  std::memcpy(&t, done(id)->buffer.data(), 20);
  // Still the 100 of the accepted call: the refused one must not have stored any of its values.
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 100u);
  now(IOCTL_SET_WRITE_FILE_TIMING, raw(VSP_RW_FILE_TIMING{3, 4}));
  id = now(IOCTL_GET_WRITE_FILE_TIMING, {}, 8);
  EXPECT_EQ(done(id)->buffer, raw(VSP_RW_FILE_TIMING{3, 4}));
  id = now(IOCTL_GET_READ_FILE_TIMING, {}, 8);
  // Only the write timing was set, so the read timing has to show its initial pair.
  EXPECT_EQ(done(id)->buffer, raw(VSP_RW_FILE_TIMING{0, 1}));
}

// Everything a request can change, to show that refused requests change nothing.
struct Snapshot {
  uint32_t baud, wait_mask, events, changes, mcl, modem_control, open_count;
  uint32_t tx_size, rx_size, tx_used, rx_used;
  Bytes lc, chars, handflow, timeouts, rw_timing, bd_timeouts;
  // Compares member by member, so a new field takes part at once. snap() has to fill it at the
  // same position, since the aggregate is initialized in declaration order; left out at the end,
  // it would be zero in both snapshots and hide a change.
  bool operator==(const Snapshot&) const = default;
};

// Reads the device's fields directly, so taking a snapshot sends no request that could alter the
// state being compared. The three output lines are packed into one word: DTR and break on give 1 |
// 4 = 5.
Snapshot snap(const Device& d) {
  return Snapshot{d.BaudRate,
                  d.WaitMask,
                  d.PendingEvents,
                  d.ChangeMask,
                  static_cast<uint32_t>(d.DTR | d.RTS << 1 | d.BreakOn << 2),
                  d.ModemControl,
                  d.OpenCount,
                  d.TxQ.size(),
                  d.RxQ.size(),
                  d.TxQ.held(),
                  d.RxQ.held(),
                  raw(d.LineControl),
                  raw(d.SpecialChars),
                  raw(d.HandFlow),
                  raw(SERIAL_TIMEOUTS{d.PendingRead.interval, d.PendingRead.multiplier, d.PendingRead.constant,
                                      d.PendingWrite.multiplier, d.PendingWrite.constant}),
                  raw(std::pair(d.ReadFileTiming, d.WriteFileTiming)),
                  raw(VSP_TIMEOUTS{d.PendingBackDoorRead.interval, d.PendingBackDoorRead.multiplier,
                                   d.PendingBackDoorRead.constant, d.PendingBackDoorWrite.multiplier,
                                   d.PendingBackDoorWrite.constant})};
}

TEST_F(DriverTest, BadRequestsFailWithTheirStatusAndChangeNothing) {
  // Puts data in from both doors before the snapshot, so a bad request that emptied a queue would
  // change the held counts.
  bd_write(bytes("data"));
  write(bytes("tx"));
  ticks(1);
  // Many rows miss the required length by one byte, such as 19 of 20 for the timeouts. The status
  // for a wrong length depends on the code: three bytes give STATUS_BUFFER_TOO_SMALL for the baud
  // rate but STATUS_INVALID_PARAMETER for a purge. Several back-door codes want an exact length,
  // so 5 bytes are refused where 4 are needed.
  struct Case {
    uint32_t code;
    Bytes in;
    uint32_t out;
    NTSTATUS status;
  } cases[] = {
      {IOCTL_SERIAL_SET_BAUD_RATE, Bytes(3), 0, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(2), 0, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_SERIAL_SET_LINE_CONTROL, raw(SERIAL_LINE_CONTROL{0, 0, 4}), 0, STATUS_INVALID_PARAMETER},
      {IOCTL_SERIAL_SET_LINE_CONTROL, raw(SERIAL_LINE_CONTROL{0, 0, 9}), 0, STATUS_INVALID_PARAMETER},
      {IOCTL_SERIAL_SET_LINE_CONTROL, raw(SERIAL_LINE_CONTROL{3, 0, 8}), 0, STATUS_INVALID_PARAMETER},
      {IOCTL_SERIAL_IMMEDIATE_CHAR, {}, 0, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_SERIAL_SET_TIMEOUTS, Bytes(19), 0, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_SERIAL_SET_TIMEOUTS, raw(SERIAL_TIMEOUTS{MAXDWORD, MAXDWORD, MAXDWORD, 1, 1}), 0,
       STATUS_INVALID_PARAMETER},
      {IOCTL_SERIAL_GET_TIMEOUTS, {}, 19, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_SERIAL_GET_WAIT_MASK, {}, 3, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_SERIAL_SET_WAIT_MASK, Bytes(3), 0, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_SERIAL_WAIT_ON_MASK, {}, 3, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_SERIAL_PURGE, Bytes(3), 0, STATUS_INVALID_PARAMETER},
      {IOCTL_SERIAL_PURGE, u32(0), 0, STATUS_INVALID_PARAMETER},
      {IOCTL_SERIAL_PURGE, u32(16), 0, STATUS_INVALID_PARAMETER},
      {IOCTL_SERIAL_GET_BAUD_RATE, {}, 3, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_SERIAL_GET_LINE_CONTROL, {}, 2, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_SERIAL_GET_CHARS, {}, 5, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_SERIAL_SET_CHARS, Bytes(5), 0, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_SERIAL_GET_HANDFLOW, {}, 15, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_SERIAL_SET_HANDFLOW, Bytes(15), 0, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_SERIAL_SET_HANDFLOW, raw(SERIAL_HANDFLOW{0x04, 0, 0, 0}), 0, STATUS_INVALID_PARAMETER},
      {IOCTL_SERIAL_SET_HANDFLOW, raw(SERIAL_HANDFLOW{0, 0x20, 0, 0}), 0, STATUS_INVALID_PARAMETER},
      {IOCTL_SERIAL_SET_HANDFLOW, raw(SERIAL_HANDFLOW{0x03, 0, 0, 0}), 0, STATUS_INVALID_PARAMETER},
      {IOCTL_SERIAL_SET_HANDFLOW, raw(SERIAL_HANDFLOW{0, 0, -1, 0}), 0, STATUS_INVALID_PARAMETER},
      {IOCTL_SERIAL_SET_HANDFLOW, raw(SERIAL_HANDFLOW{0, 0, 80001, 0}), 0, STATUS_INVALID_PARAMETER},
      {IOCTL_SERIAL_GET_MODEMSTATUS, {}, 3, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_SERIAL_GET_COMMSTATUS, {}, 19, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_SERIAL_XOFF_COUNTER, Bytes(11), 0, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_SERIAL_XOFF_COUNTER, raw(SERIAL_XOFF_COUNTER{10, 0, 0x13, {}}), 0, STATUS_INVALID_PARAMETER},
      {IOCTL_SERIAL_GET_PROPERTIES, {}, 63, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_SERIAL_GET_DTRRTS, {}, 3, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_SERIAL_LSRMST_INSERT, {}, 0, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_SERIAL_CONFIG_SIZE, {}, 3, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_SERIAL_GET_STATS, {}, 23, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_SERIAL_GET_MODEM_CONTROL, {}, 3, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_SERIAL_SET_MODEM_CONTROL, Bytes(3), 0, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_SERIAL_SET_FIFO_CONTROL, Bytes(3), 0, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_SERIAL_GET_COMMCONFIG, {}, 64, STATUS_INVALID_PARAMETER},
      {IOCTL_SERIAL_SET_COMMCONFIG, Bytes(64), 0, STATUS_INVALID_PARAMETER},
      {dravik::vsp_ioctl(0x805), Bytes(4), 4, STATUS_INVALID_PARAMETER},
      {dravik::vsp_ioctl(0x813), Bytes(4), 4, STATUS_INVALID_PARAMETER},
      {0xFFFFFFFFu, {}, 0, STATUS_INVALID_PARAMETER},
      {IOCTL_CONTROL_GET_VERSION, Bytes(1), 8, STATUS_INVALID_PARAMETER},
      {IOCTL_BACK_DOOR_READ, {}, 0, STATUS_INVALID_PARAMETER},
      {IOCTL_BACK_DOOR_SET_TIMEOUTS, Bytes(19), 0, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_BACK_SET_MODEM_STATUS, Bytes(3), 0, STATUS_INVALID_PARAMETER},
      {IOCTL_BACK_SET_MODEM_STATUS, Bytes(5), 0, STATUS_INVALID_PARAMETER},
      {IOCTL_BACK_SET_MODEM_STATUS, u32(MS_CTS_ON), 4, STATUS_INVALID_PARAMETER},
      {IOCTL_BACK_GET_MODEM_CONTROL, Bytes(1), 4, STATUS_INVALID_PARAMETER},
      {IOCTL_BACK_GET_MODEM_CONTROL, {}, 8, STATUS_INVALID_PARAMETER},
      {IOCTL_BACK_DOOR_WAIT_CHANGES, Bytes(3), 4, STATUS_INVALID_PARAMETER},
      {IOCTL_BACK_DOOR_WAIT_CHANGES, Bytes(4), 5, STATUS_INVALID_PARAMETER},
      {IOCTL_BACK_DOOR_GET_BUFFER_STATUS, Bytes(1), 16, STATUS_INVALID_PARAMETER},
      {IOCTL_BACK_DOOR_GET_BUFFER_STATUS, {}, 15, STATUS_BUFFER_TOO_SMALL},
      {IOCTL_BACK_DOOR_GET_DCB, {}, 27, STATUS_INVALID_PARAMETER},
      {IOCTL_GET_READ_FILE_TIMING, {}, 7, STATUS_INVALID_PARAMETER},
      {IOCTL_GET_READ_FILE_TIMING, Bytes(1), 8, STATUS_INVALID_PARAMETER},
      {IOCTL_SET_READ_FILE_TIMING, Bytes(7), 0, STATUS_INVALID_PARAMETER},
      {IOCTL_SET_READ_FILE_TIMING, Bytes(9), 0, STATUS_INVALID_PARAMETER},
      {IOCTL_GET_WRITE_FILE_TIMING, {}, 9, STATUS_INVALID_PARAMETER},
      {IOCTL_SET_WRITE_FILE_TIMING, Bytes(4), 0, STATUS_INVALID_PARAMETER},
  };
  // Taken once: since no row may change anything, each comparison in the loop uses the same state,
  // and the first row that breaks it is named in the message.
  const Snapshot before = snap(*port_);
  for (const auto& c : cases) {
    uint64_t id = ioctl(c.code, c.in, c.out);
    EXPECT_EQ(status(id), c.status) << std::hex << "code " << c.code << " in " << c.in.size() << " out " << c.out;
    EXPECT_EQ(snap(*port_), before) << std::hex << "code " << c.code;
  }
  // Lengths that claim more than the request's buffer holds.
  auto r = make_ioctl(IOCTL_SERIAL_SET_BAUD_RATE, nullptr, 0, 0);
  r->input_length = 4;
  EXPECT_EQ(status(send(port_, std::move(r))), STATUS_INVALID_PARAMETER);
  auto rd = make_read(4);
  rd->buffer.clear();
  EXPECT_EQ(status(send(port_, std::move(rd))), STATUS_INVALID_USER_BUFFER);
  EXPECT_EQ(snap(*port_), before);
  // A short SET_QUEUE_SIZE succeeds without effect; a real one enlarges and keeps the data.
  now(IOCTL_SERIAL_SET_QUEUE_SIZE, Bytes(7));
  EXPECT_EQ(snap(*port_), before);
  // The first member is the receive queue size and the second the transmit one, so RxQ grows from
  // 80000 to 100000 and TxQ to 90000.
  now(IOCTL_SERIAL_SET_QUEUE_SIZE, raw(SERIAL_QUEUE_SIZE{100000, 90000}));
  EXPECT_EQ(port_->RxQ.size(), 100000u);
  EXPECT_EQ(port_->TxQ.size(), 90000u);
  // With zero read timing the read finishes without a tick, and the initial timeouts let it return
  // the 4 bytes at hand instead of waiting for 10.
  now(IOCTL_SET_READ_FILE_TIMING, raw(VSP_RW_FILE_TIMING{0, 0}));
  EXPECT_EQ(text(read(10)), "data");
}

}  // namespace
}  // namespace drvtest

namespace drvtest {
namespace {

// Only what happens between the two set_trace_sink calls may be recorded: the second open and the
// failing ioctl, each framed by an entry and an exit line. The first open and the close leave
// nothing.
TEST_F(DriverTest, TraceIsOffByDefaultAndGoesToTheSinkWhenSwitchedOn) {
  std::vector<std::string> lines;
  std::mutex lm;
  open();  // nothing recorded: no sink
  set_trace_sink([&](std::string_view l) {
    std::lock_guard<std::mutex> g(lm);
    lines.emplace_back(l);
  });
  open();
  // The function number 63 in the expected trace comes from bits 2 to 13 of this code: 0xFC >> 2 =
  // 0x3F.
  now(0x001B00FCu, {}, 0, STATUS_INVALID_PARAMETER);
  // Must happen before the test returns, since the sink refers to the local lines and lm.
  set_trace_sink({});
  close();
  std::lock_guard<std::mutex> g(lm);
  std::vector<std::string> want = {"Vsp:>>>>>VspOpen()", "Vsp:<<<<<VspOpen()", "Vsp:>>>>>VspComDispatch()",
                                   "Vsp:<Error: Invalid ControlCode: 1b00fch, Function 63>",
                                   "Vsp:*** Status: c000000dh, Ioctl: 1b00fc ***", "Vsp:<<<<<VspComDispatch()"};
  EXPECT_EQ(lines, want);
}

TEST_F(DriverTest, CompletionCallbackMayDispatchAgain) {
  // A transport that answers a completion with the next request: the driver
  // lock is free while completions are delivered.
  drv_.reset();
  int chained = 0;
  Driver::Options o;
  o.manual_clock = true;
  // Declared before d, like chained and self, so it is destroyed after the driver and the callback
  // can still use it during shutdown.
  DevicePtr port;
  // The callback is built before d exists and can only reach it through this pointer, which is set
  // once construction is over.
  Driver* self = nullptr;
  Driver d(o, [&](RequestPtr r) {
    // Only request 1 starts another one. The follow-up carries number 2, the last argument below,
    // and falls through, so the chain ends after one link and chained stays 1.
    if (r->id == 1 && chained++ == 0) {
      auto again = make_ioctl(IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, 4, 2);
      self->dispatch(port, std::move(again));
    }
  });
  self = &d;
  d.DriverEntry();
  d.VspCreateDevice("COM1", 10, 10);
  port = d.find_device("COM1");
  auto first = make_ioctl(IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, 4, 1);
  EXPECT_EQ(d.dispatch(port, std::move(first)), STATUS_SUCCESS);
  EXPECT_EQ(chained, 1);
}

TEST(KolvaneReg, SetQueryListDelete) {
  testutil::TempRoot root;
  // Returns everything the tool prints, with error text merged in by 2>&1, and stores its exit
  // code if asked. The arguments pass through the shell, so keys with blanks and backslashes need
  // single quotes.
  auto run = [](const std::string& args, int* status = nullptr) {
    std::string cmd = std::string(KOLVANE_BIN_DIR) + "/kolvane-reg " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    int rc = p ? ::pclose(p) : -1;
    // Only a normal exit has a code; a child ended by a signal, like a failed popen, gives -1,
    // which matches none of the expected values.
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
  };
  const std::string key = "'SOFTWARE\\Brevault\\Virtual Serial Port\\Enum'";
  int st = -1;
  run("set " + key + " Port0 sz COM5", &st);
  EXPECT_EQ(st, 0);
  // Adjacent quoted pieces join in the shell, so the key and the quoted subkey reach the tool as
  // one path.
  run("set " + key + "'\\COM5' ProvSpec dword 0x4B4C5601", &st);
  EXPECT_EQ(st, 0);
  // Lookup ignores case. The path is printed as it was typed, while value and subkey names keep
  // their stored spelling.
  EXPECT_EQ(run("query 'software\\brevault\\virtual serial port\\enum'"),
            "HKEY_LOCAL_MACHINE\\software\\brevault\\virtual serial port\\enum\n"
            "    Port0    REG_SZ    COM5\n"
            "HKEY_LOCAL_MACHINE\\software\\brevault\\virtual serial port\\enum\\COM5\n");
  EXPECT_NE(run("query " + key + "'\\COM5' provspec").find("ProvSpec    REG_DWORD    0x4b4c5601"), std::string::npos);
  EXPECT_NE(run("list SOFTWARE").find("SOFTWARE\\Brevault\\Virtual Serial Port\\Enum\\COM5"), std::string::npos);
  EXPECT_NE(run("set " + key + " X dword 12abc", &st).find("\"12abc\" is not a DWORD"), std::string::npos);
  // Exit code 2 stands for bad arguments, such as a number with trailing letters or an unknown
  // command; 1 means the registry operation itself failed.
  EXPECT_EQ(st, 2);
  // Without -r a key that has subkeys is refused; with -r, further down, the whole tree goes and
  // the list comes back empty.
  EXPECT_NE(run("delete SOFTWARE", &st).find("cannot delete key [HKLM\\SOFTWARE]: the key has subkeys"),
            std::string::npos);
  EXPECT_EQ(st, 1);
  EXPECT_NE(run("query " + key + " Port9", &st).find("cannot read value \"Port9\""), std::string::npos);
  EXPECT_EQ(st, 1);
  run("delete -r SOFTWARE", &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(run("list"), "");
  run("frobnicate", &st);
  EXPECT_EQ(st, 2);
}

}  // namespace
}  // namespace drvtest
