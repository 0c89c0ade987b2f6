// Queues, timeouts, wait events and change signalling, on the manual clock.
#include "driver_fixture.h"
#include "platform/winerror.h"

namespace drvtest {
namespace {

TEST(ComQue, SizeSHoldsSMinusOneAndWraps) {
  ComQue q;
  ASSERT_TRUE(q.grow(80000));
  Bytes big(80000, 0x5A);
  EXPECT_EQ(q.put(big.data(), 80000), 79999u);
  EXPECT_EQ(q.space(), 0u);
  EXPECT_FALSE(q.insert(1));
  // Wrap-around keeps the order.
  Bytes out(79990);
  EXPECT_EQ(q.get(out.data(), 79990), 79990u);
  const std::string msg = "0123456789abcdef";
  EXPECT_EQ(q.put(reinterpret_cast<const uint8_t*>(msg.data()), 16), 16u);
  Bytes rest(25);
  EXPECT_EQ(q.get(rest.data(), 25), 25u);
  EXPECT_EQ(std::string(rest.begin() + 9, rest.end()), msg);
  EXPECT_TRUE(q.empty());
  // Growing keeps what is queued; a queue without memory takes nothing.
  q.put(reinterpret_cast<const uint8_t*>("xyz"), 3);
  ASSERT_TRUE(q.grow(100000));
  uint8_t b = 0;
  EXPECT_TRUE(q.remove(&b));
  EXPECT_EQ(b, 'x');
  ComQue none;
  EXPECT_EQ(none.space(), 0u);
  EXPECT_FALSE(none.insert(1));
}

TEST_F(DriverTest, BackDoorWriteLargerThanRxQCompletesNextTickWithWhatFitted) {
  uint64_t w = bd_write(Bytes(100000, 'a'));
  EXPECT_TRUE(pending(w));
  ticks(1);
  EXPECT_EQ(status(w), STATUS_SUCCESS);
  EXPECT_EQ(info(w), 79999u);
  uint64_t bs = now(IOCTL_BACK_DOOR_GET_BUFFER_STATUS, {}, 16);
  VSP_BUFFER_STATUS s;
  std::memcpy(&s, done(bs)->buffer.data(), 16);
  EXPECT_EQ(s.RxQueueSize, 80000u);
  EXPECT_EQ(s.RxQueueUsed, 79999u);
  EXPECT_EQ(s.TxQueueUsed, 0u);
}

TEST_F(DriverTest, ReadWithInitialTimeoutsReturnsWhatIsThereAfterOneMillisecond) {
  uint64_t r = read(10);
  EXPECT_TRUE(pending(r));  // the 1 ms of the read file timing
  ticks(1);
  EXPECT_EQ(status(r), STATUS_SUCCESS);
  EXPECT_EQ(info(r), 0u);

  bd_write(bytes("abc"));
  r = read(10);
  ticks(1);
  EXPECT_EQ(text(r), "abc");
  // Without a read file timing the read completes inside the dispatch.
  now(IOCTL_SET_READ_FILE_TIMING, raw(VSP_RW_FILE_TIMING{0, 0}));
  bd_write(bytes("de"));
  r = read(10);
  EXPECT_EQ(text(r), "de");
}

TEST_F(DriverTest, ZeroTimeoutsReadWaitsForFirstByteThenCompletesNextTick) {
  set_timeouts(0, 0, 0);
  uint64_t r = read(10);
  ticks(100);
  EXPECT_TRUE(pending(r));
  bd_write(bytes("xy"));
  EXPECT_TRUE(pending(r));
  ticks(1);
  EXPECT_EQ(text(r), "xy");
}

TEST_F(DriverTest, IntervalTimeoutCountsOnlyAfterFirstByte) {
  set_timeouts(50, 0, 0);
  uint64_t r = read(10);
  ticks(200);
  EXPECT_TRUE(pending(r));  // never expires before the first byte
  bd_write(bytes("1"));
  ticks(3);  // 45 ms without a byte
  EXPECT_TRUE(pending(r));
  bd_write(bytes("2"));  // restarts the interval
  ticks(3);
  EXPECT_TRUE(pending(r));
  ticks(1);  // 60 ms > 50 ms
  EXPECT_EQ(text(r), "12");
}

TEST_F(DriverTest, TotalTimeoutCompletesWithShortCount) {
  set_timeouts(0, 10, 100);
  bd_write(bytes("12345"));
  uint64_t r = read(25);  // 20 missing: 10 * 20 + 100 = 300 ms
  ticks(20);              // 300 ms: not yet below zero
  EXPECT_TRUE(pending(r));
  ticks(1);
  EXPECT_EQ(status(r), STATUS_SUCCESS);
  EXPECT_EQ(text(r), "12345");
}

TEST_F(DriverTest, WriteRaisesTxFirstAndDataAndCompletesOneTickLater) {
  take_changes();
  uint64_t wc = wait_changes();
  uint64_t w = write(Bytes(100, 'q'));
  EXPECT_EQ(result32(wc), VSP_EVENT_TX_FIRST | VSP_EVENT_TX_DATA);
  EXPECT_TRUE(pending(w));
  ticks(1);
  EXPECT_EQ(status(w), STATUS_SUCCESS);
  EXPECT_EQ(info(w), 100u);
  // A second write into a non-empty queue raises 0x40 only.
  wc = wait_changes();
  write(Bytes(5, 'r'));
  EXPECT_EQ(result32(wc), VSP_EVENT_TX_DATA);
  ticks(1);
}

TEST_F(DriverTest, WriteThatDoesNotFitWaitsForTheBackDoorReader) {
  Bytes data(90000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  uint64_t w = write(data);
  ticks(5);
  EXPECT_TRUE(pending(w));  // no write timeouts: waits without limit
  uint64_t r1 = bd_read(50000);
  EXPECT_EQ(info(r1), 50000u);
  EXPECT_EQ(status(w), STATUS_SUCCESS);  // the rest moved into TxQ
  EXPECT_EQ(info(w), 90000u);
  uint64_t r2 = bd_read(40000);
  EXPECT_EQ(info(r2), 40000u);
  Bytes got(done(r1)->buffer.begin(), done(r1)->buffer.begin() + 50000);
  got.insert(got.end(), done(r2)->buffer.begin(), done(r2)->buffer.begin() + 40000);
  EXPECT_EQ(got, data);
}

TEST_F(DriverTest, WriteTimeoutCompletesWithQueuedCount) {
  set_timeouts(MAXDWORD, 0, 0, 1, 30);  // 1 * 80005 + 30 ms
  uint64_t w = write(Bytes(80005, 'w'));
  drv_->advance_clock(80035);
  EXPECT_TRUE(pending(w));
  ticks(1);
  EXPECT_EQ(info(w), 79999u);
}

// With the initial back-door timeouts (all 0) a back-door read has no
// countdown until a byte arrives; every byte then sets its interval countdown
// to 0, so it completes at the next tick with what has arrived.
TEST_F(DriverTest, BackDoorReadWithZeroTimeoutsWaitsForFirstBytes) {
  uint64_t r = bd_read(6);
  ticks(50);
  EXPECT_TRUE(pending(r));
  write(bytes("abc"));
  EXPECT_TRUE(pending(r));
  write(bytes("def"));  // completes the read: all 6 bytes are there
  EXPECT_EQ(text(r), "abcdef");
  r = bd_read(6);
  write(bytes("gh"));
  ticks(1);
  EXPECT_EQ(text(r), "gh");
}

TEST_F(DriverTest, WaitOnMaskWithDataPresentReturnsRxCharAtOnce) {
  now(IOCTL_SERIAL_SET_WAIT_MASK, u32(SERIAL_EV_CTS));
  bd_write(bytes("z"));
  uint64_t w = ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
  EXPECT_EQ(status(w), STATUS_SUCCESS);
  EXPECT_EQ(result32(w), SERIAL_EV_RXCHAR);
}

TEST_F(DriverTest, PendingEventWordStaysUntilMaskIsSetAgain) {
  now(IOCTL_SET_READ_FILE_TIMING, raw(VSP_RW_FILE_TIMING{0, 0}));
  const uint32_t mask = SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY;
  now(IOCTL_SERIAL_SET_WAIT_MASK, u32(mask));
  uint64_t w1 = ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
  EXPECT_TRUE(pending(w1));
  bd_write(bytes("x"));
  EXPECT_EQ(result32(w1), SERIAL_EV_RXCHAR);
  EXPECT_EQ(text(read(1)), "x");

  write(bytes("y"));
  uint64_t w2 = ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
  EXPECT_TRUE(pending(w2));
  bd_read(1);  // drains TxQ
  EXPECT_EQ(result32(w2), SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY);  // RXCHAR is sticky

  now(IOCTL_SERIAL_SET_WAIT_MASK, u32(mask));  // clears the word
  write(bytes("z"));
  uint64_t w3 = ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
  bd_read(1);
  EXPECT_EQ(result32(w3), SERIAL_EV_TXEMPTY);
  ticks(1);
}

TEST_F(DriverTest, ModemStatusCompletesWaitWithExactlyTheChangedLine) {
  now(IOCTL_SERIAL_SET_WAIT_MASK, u32(SERIAL_EV_CTS | SERIAL_EV_DSR | SERIAL_EV_RXCHAR));
  uint64_t w = ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
  now(IOCTL_BACK_SET_MODEM_STATUS, u32(0));  // no change: stays pending
  EXPECT_TRUE(pending(w));
  now(IOCTL_BACK_SET_MODEM_STATUS, u32(MS_CTS_ON));
  EXPECT_EQ(result32(w), SERIAL_EV_CTS);
  uint64_t ms = now(IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4);
  EXPECT_EQ(result32(ms), SERIAL_CTS_STATE);
  // A line outside the mask changes silently.
  w = ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
  now(IOCTL_BACK_SET_MODEM_STATUS, u32(MS_CTS_ON | MS_RLSD_ON | MS_RING_ON));
  EXPECT_TRUE(pending(w));
  ms = now(IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4);
  EXPECT_EQ(result32(ms), SERIAL_CTS_STATE | SERIAL_DCD_STATE | SERIAL_RI_STATE);
  // Setting the mask to 0 completes the pending wait with 0.
  now(IOCTL_SERIAL_SET_WAIT_MASK, u32(0));
  EXPECT_EQ(result32(w), 0u);
}

TEST_F(DriverTest, EventCharacterRaisesRxFlag) {
  SERIAL_CHARS chars{};
  chars.EventChar = '\r';
  now(IOCTL_SERIAL_SET_CHARS, raw(chars));
  now(IOCTL_SERIAL_SET_WAIT_MASK, u32(SERIAL_EV_RXFLAG));
  uint64_t w = ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
  bd_write(bytes("ab\r"));
  EXPECT_EQ(result32(w), SERIAL_EV_RXFLAG);
}

TEST_F(DriverTest, ChangeWaitCancelProtocol) {
  take_changes();
  // Nobody waiting: the cancel word comes back unchanged and no change is lost.
  now(IOCTL_SERIAL_SET_DTR);
  uint64_t c = wait_changes(VSP_EVENT_CANCEL);
  EXPECT_EQ(result32(c), VSP_EVENT_CANCEL);
  uint64_t w = wait_changes();
  EXPECT_EQ(result32(w), VSP_EVENT_MCL);
  // Accumulated changes were taken: the next wait pends.
  w = wait_changes();
  EXPECT_TRUE(pending(w));
  // Cancelled by another thread's cancel word: the waiter sees VSP_EVENT_CANCEL,
  // the canceller 0.
  c = wait_changes(VSP_EVENT_CANCEL);
  EXPECT_EQ(result32(w), VSP_EVENT_CANCEL);
  EXPECT_EQ(result32(c), 0u);
  // A second plain wait replaces the first.
  uint64_t w1 = wait_changes();
  uint64_t w2 = wait_changes();
  EXPECT_EQ(result32(w1), VSP_EVENT_CANCEL);
  EXPECT_TRUE(pending(w2));
  // Changes accumulate into the pending wait's single completion.
  now(IOCTL_SERIAL_PURGE, u32(SERIAL_PURGE_TXCLEAR));
  EXPECT_EQ(result32(w2), VSP_EVENT_PURGE_TX);
}

TEST_F(DriverTest, ThirdOpenIsRefusedAndCloseMakesRoom) {
  take_changes();
  EXPECT_EQ(status(open()), STATUS_SUCCESS);
  EXPECT_EQ(take_changes(), VSP_EVENT_OPEN_CLOSE);
  EXPECT_EQ(status(open()), STATUS_SUCCESS);
  EXPECT_EQ(status(open()), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(result32(ioctl(IOCTL_CONTROL_GET_OPEN_COUNT, bytes(std::string("com5") + '\0'), 4, ctl_)), 2u);
  EXPECT_EQ(status(close()), STATUS_SUCCESS);
  EXPECT_EQ(status(open()), STATUS_SUCCESS);
  // Opens of the control device are not counted.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(status(open(ctl_)), STATUS_SUCCESS);
}

// A dispatcher killed after it was told of application data, but before it
// read it, leaves the data in TxQ. The next dispatcher's open must be told
// of it: otherwise the port stays silent until the application writes again,
// which a full TxQ never lets it do.
TEST_F(DriverTest, OpenWhileTxQHoldsDataRaisesTxData) {
  EXPECT_EQ(status(open()), STATUS_SUCCESS);  // the dispatcher that will be killed
  EXPECT_EQ(status(open()), STATUS_SUCCESS);  // the application
  take_changes();
  write(Bytes(100, 'q'));
  ticks(1);
  EXPECT_EQ(take_changes(), VSP_EVENT_TX_FIRST | VSP_EVENT_TX_DATA);  // told, then killed
  EXPECT_EQ(status(close()), STATUS_SUCCESS);
  EXPECT_EQ(take_changes(), VSP_EVENT_OPEN_CLOSE);
  EXPECT_EQ(status(open()), STATUS_SUCCESS);  // the next dispatcher
  EXPECT_EQ(take_changes(), VSP_EVENT_OPEN_CLOSE | VSP_EVENT_TX_DATA);
  // With TxQ empty an open is only an open.
  EXPECT_EQ(text(bd_read(100)), std::string(100, 'q'));
  take_changes();
  EXPECT_EQ(status(close()), STATUS_SUCCESS);
  EXPECT_EQ(status(open()), STATUS_SUCCESS);
  EXPECT_EQ(take_changes(), VSP_EVENT_OPEN_CLOSE);
}

TEST_F(DriverTest, DeletingAPortCancelsEveryPendingRequestOfBothDoors) {
  // Application side: RxQ empty, TxQ full.
  set_timeouts(0, 0, 0);
  std::vector<uint64_t> reqs = {read(10), write(Bytes(90000, 'x')), ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4)};
  take_changes();
  reqs.push_back(wait_changes());
  // Back-door side on a second port: RxQ full, TxQ empty.
  ASSERT_EQ(drv_->VspCreateDevice("COM6", 100, 100), STATUS_SUCCESS);
  DevicePtr com6 = drv_->find_device("com6");
  now(IOCTL_BACK_DOOR_SET_TIMEOUTS, raw(VSP_TIMEOUTS{0, 0, 0, 0, 1000}));
  std::swap(port_, com6);
  now(IOCTL_BACK_DOOR_SET_TIMEOUTS, raw(VSP_TIMEOUTS{0, 0, 0, 0, 1000}));
  reqs.push_back(bd_read(10));
  reqs.push_back(bd_write(Bytes(200, 'y')));
  std::swap(port_, com6);
  for (uint64_t id : reqs) ASSERT_TRUE(pending(id)) << id;

  ASSERT_EQ(drv_->VspDeleteDevice(port_), STATUS_SUCCESS);
  ASSERT_EQ(status(ioctl(IOCTL_BACK_DOOR_DELETE_PORT, bytes(std::string("COM6") + '\0'), 0, ctl_)), STATUS_SUCCESS);
  for (uint64_t id : reqs) {
    EXPECT_EQ(status(id), STATUS_CANCELLED) << id;
    EXPECT_EQ(info(id), 0u) << id;
  }
  // Requests to the deleted device are refused; the names are free again.
  EXPECT_EQ(status(read(1)), STATUS_NO_SUCH_DEVICE);
  EXPECT_FALSE(drv_->find_device("COM5"));
  std::string v;
  EXPECT_EQ(store_->query_string(kSerialCommKey, "COM5", &v), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(store_->query_string(kSerialCommKey, "COM6", &v), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(drv_->VspCreateDevice("COM5", 10, 10), STATUS_SUCCESS);
}

TEST_F(DriverTest, DeletionCancelsPendingBackDoorReadAndApplicationRead) {
  set_timeouts(0, 0, 0);
  uint64_t r = read(4);
  uint64_t br = bd_read(4);
  EXPECT_TRUE(pending(r));
  EXPECT_TRUE(pending(br));
  uint64_t del = ioctl(IOCTL_BACK_DOOR_DELETE_PORT, bytes(std::string("COM5") + '\0'), 0, ctl_);
  EXPECT_EQ(status(del), STATUS_SUCCESS);
  EXPECT_EQ(status(r), STATUS_CANCELLED);
  EXPECT_EQ(status(br), STATUS_CANCELLED);
  EXPECT_EQ(info(r), 0u);
}

TEST_F(DriverTest, CancelByIdAndByHandle) {
  set_timeouts(0, 0, 0);
  uint64_t r = read(4);
  EXPECT_TRUE(drv_->cancel(port_, r));
  EXPECT_EQ(status(r), STATUS_CANCELLED);
  EXPECT_FALSE(drv_->cancel(port_, r));

  auto wr = make_ioctl(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, 4, 0, /*file=*/7);
  uint64_t w = send(port_, std::move(wr));
  uint64_t wc = wait_changes();  // file 0
  drv_->cancel_file(port_, 7);
  EXPECT_EQ(status(w), STATUS_CANCELLED);
  EXPECT_TRUE(pending(wc));
}

TEST_F(DriverTest, PurgeEmptiesRxQCancelsReadAndRaisesBothBitsInOneChange) {
  set_timeouts(0, 0, 0);
  take_changes();
  bd_write(bytes("abc"));
  take_changes();
  // Fill a pending read partially: it has "abc"; wait for more.
  uint64_t r = read(10);
  EXPECT_TRUE(pending(r));
  bd_write(bytes("def"));
  take_changes();
  uint64_t wc = wait_changes();
  now(IOCTL_SERIAL_PURGE, u32(0x0F));
  EXPECT_EQ(status(r), STATUS_CANCELLED);
  EXPECT_EQ(result32(wc), VSP_EVENT_PURGE_RX | VSP_EVENT_PURGE_TX);
  uint64_t cs = now(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20);
  SERIAL_STATUS s;
  std::memcpy(&s, done(cs)->buffer.data(), sizeof s);
  EXPECT_EQ(s.AmountInInQueue, 0u);
}

TEST_F(DriverTest, ImmediateCharIntoFullTxQFailsThenSucceeds) {
  write(Bytes(79999, 'f'));
  ticks(1);
  now(IOCTL_SERIAL_IMMEDIATE_CHAR, bytes("!"), 0, STATUS_INVALID_PARAMETER);
  bd_read(1);
  take_changes();
  uint64_t ic = now(IOCTL_SERIAL_IMMEDIATE_CHAR, bytes("!"));
  EXPECT_EQ(info(ic), 1u);
  EXPECT_EQ(take_changes(), VSP_EVENT_TX_DATA);
}

TEST_F(DriverTest, RxEmptyAndRx80Full) {
  now(IOCTL_SET_READ_FILE_TIMING, raw(VSP_RW_FILE_TIMING{0, 0}));
  take_changes();
  now(IOCTL_SERIAL_SET_WAIT_MASK, u32(SERIAL_EV_RX80FULL));
  uint64_t w = ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
  bd_write(Bytes(63999, 'a'));  // 79.99 %
  EXPECT_TRUE(pending(w));
  bd_write(Bytes(1, 'a'));  // 80 %
  EXPECT_EQ(result32(w), SERIAL_EV_RX80FULL);
  read(64000);
  EXPECT_EQ(take_changes(), VSP_EVENT_RX_EMPTY);
}

// The back door's own writes drain RxQ block after block; a wait that leaves
// the drains out is not woken by them, but a writer that found RxQ full
// hears of the next drain all the same.
TEST_F(DriverTest, AChangeWaitForSomeBitsSkipsDrainsUnlessAWriteFoundRxQFull) {
  constexpr uint32_t kAllButDrains = ~(VSP_EVENT_RX_EMPTY | VSP_EVENT_CANCEL);
  now(IOCTL_SET_READ_FILE_TIMING, raw(VSP_RW_FILE_TIMING{0, 0}));
  take_changes();
  uint64_t wc = wait_changes(kAllButDrains);
  bd_write(bytes("scan"));
  EXPECT_EQ(text(read(4)), "scan");
  EXPECT_TRUE(pending(wc)) << "a drain ended a wait that left drains out";
  // A change it waits for ends it, with the drain seen meanwhile.
  now(IOCTL_SERIAL_SET_DTR);
  EXPECT_EQ(result32(wc), VSP_EVENT_MCL | VSP_EVENT_RX_EMPTY);

  wc = wait_changes(kAllButDrains);
  uint64_t w = bd_write(Bytes(80009, 'b'));
  ticks(1);
  EXPECT_EQ(info(w), 79999u);
  EXPECT_EQ(info(read(40000)), 40000u);
  EXPECT_TRUE(pending(wc)) << "RxQ is not drained yet";
  EXPECT_EQ(info(read(39999)), 39999u);
  EXPECT_EQ(result32(wc), VSP_EVENT_RX_EMPTY);

  // Told once; drains are skipped again until a write finds RxQ full.
  wc = wait_changes(kAllButDrains);
  bd_write(bytes("x"));
  EXPECT_EQ(text(read(1)), "x");
  EXPECT_TRUE(pending(wc));
  wait_changes(VSP_EVENT_CANCEL);
  EXPECT_EQ(result32(wc), VSP_EVENT_CANCEL);
  // A word of 0 waits for any change, drains included.
  EXPECT_EQ(take_changes(), VSP_EVENT_RX_EMPTY);
  wc = wait_changes(0);
  bd_write(bytes("y"));
  EXPECT_EQ(text(read(1)), "y");
  EXPECT_EQ(result32(wc), VSP_EVENT_RX_EMPTY);
}

}  // namespace
}  // namespace drvtest
