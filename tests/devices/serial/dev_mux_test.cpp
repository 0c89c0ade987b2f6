// Fixture: three PTY pairs (pty_pair.h) as the members' ttys, with
// FakeSerialIo (fake_serial_io.h) at the modem-line seam; the group is
// wrapped in Device<> with a recording owner in place of the port worker.
#include "dispatcher/devices/dev_mux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "dispatcher/devices/ser_dev.h"
#include "fake_serial_io.h"
#include "pty_pair.h"
#include "support/log_capture.h"

namespace {

using namespace devices;
using namespace std::chrono_literals;
using platform::kModemCts;
using platform::kModemDsr;
using platform::kModemDtr;
using platform::kModemRts;
using testutil::FakeSerialIo;
using testutil::PtyPair;

// The values are atomic because the members' event threads set them while the test thread polls
// them. -1 means that the owner has not been told anything yet.
struct Recorder {
  std::atomic<int> dsr{-1}, cts{-1};
  void setDSR(int v) { dsr = v; }
  void setCTS(int v) { cts = v; }
};

using Group = Device<DevMux<SerDev>, Recorder>;

// The group is declared last and so destroyed first, while the ports, the fake modem lines and the
// owner it points to still exist.
class DevMuxTest : public ::testing::Test {
 protected:
  testutil::LogCapture log;
  testutil::TempRoot root;
  FakeSerialIo io;
  Recorder owner;
  PtyPair a{root, "COMA"}, b{root, "COMB"}, c{root, "COMC"};
  Group group{"composite", "composite", &owner};

  void SetUp() override { ASSERT_TRUE(a.ok() && b.ok() && c.ok()); }

  // Adds the three ports, raw, with `mark` as the marked write target (-1: none).
  void add_members(int mark) {
    PtyPair* ptys[] = {&a, &b, &c};
    for (int i = 0; i < 3; ++i) {
      SerDev port(ptys[i]->name(), ptys[i]->name());
      // The fake has to be set before the port is handed to the group, so that the member opens
      // with it in place.
      port.SetSerialIo(&io);
      group.AddChild(port, i == mark);
    }
  }

  // Each member's event thread waits for changes (a change made before that
  // is seen only with the next one, as with the kernel's wait).
  void members_waiting() {
    for (PtyPair* p : {&a, &b, &c})
      ASSERT_TRUE(testutil::wait_until([&] { return io.waits_started(p->slave()) > 0; })) << p->name();
  }

  // Collects what the group delivers until `count` bytes or 5 s.
  std::string read_group(size_t count) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      char buf[64];
      // Each Read gets a fresh size and only 200 ms, so the five-second deadline is checked often
      // enough to hold.
      uint32_t len = sizeof buf;
      DevResult r = group.Read(buf, len, 200);
      // Timeouts and errors do not end the loop, because a member that was unplugged may report an
      // error while others still deliver. Other results, such as a cancelled read, do end it.
      if (r != DEV_OK && r != DEV_TIMEOUT && r != DEV_ERROR) break;
      out.append(buf, len);
    }
    return out;
  }
};

TEST_F(DevMuxTest, WriteTargetChoice) {
  const struct {
    std::vector<bool> marks;
    int target;
  } cases[] = {
      {{true, false, false}, 0},
      {{false, false, false}, 0},
      {{false, true, true}, 2},  // the last marked member wins
      {{false, true, false}, 1},
  };
  // Each case builds a new group. Both indexes are -1 while it is empty; the first member sets the
  // read index to 0, and the marks affect only the write index.
  for (const auto& k : cases) {
    DevMux<SerDev> g;
    EXPECT_EQ(g.ReadIndex(), -1);
    EXPECT_EQ(g.WriteIndex(), -1);
    for (bool m : k.marks) g.AddChild(SerDev("COMX", "COMX"), m);
    EXPECT_EQ(g.WriteIndex(), k.target);
    EXPECT_EQ(g.ReadIndex(), 0);
  }
}

TEST_F(DevMuxTest, ClosedGroupAnswersError) {
  add_members(0);
  char buf[4];
  uint32_t len = 4;
  // The members are there but the group was not opened. It answers DEV_ERROR to these calls, while
  // closing it again counts as success.
  EXPECT_EQ(group.Read(buf, len, 0), DEV_ERROR);
  EXPECT_EQ(group.Write("x", len, 0), DEV_ERROR);
  EXPECT_EQ(group.Purge(), DEV_ERROR);
  EXPECT_EQ(group.CancelRead(), DEV_ERROR);
  EXPECT_EQ(group.CloseDevice(), DEV_OK);
  DevMux<SerDev> empty;
  // An opened group without members has no write target, so a write still fails.
  empty.OpenDevice();
  len = 1;
  EXPECT_EQ(empty.Write("x", len, 0), DEV_ERROR);
}

TEST_F(DevMuxTest, DataFromAnyMemberWritesToTheChosenLinesOnAll) {
  // Member 1, which is b, is the write target. Data is then read from c and a, to show that the
  // choice concerns writes only.
  add_members(1);
  ASSERT_EQ(group.OpenDevice(), DEV_OK);
  EXPECT_EQ(group.traceName(), "composite");

  ASSERT_TRUE(c.send("from-c"));
  EXPECT_EQ(read_group(6), "from-c");
  ASSERT_TRUE(a.send("from-a"));
  EXPECT_EQ(read_group(6), "from-a");

  uint32_t len = 5;
  EXPECT_EQ(group.Write("hello", len, 1000), DEV_OK);
  EXPECT_EQ(b.receive(5), "hello");
  EXPECT_EQ(a.receive(1, 100ms), "");
  EXPECT_EQ(c.receive(1, 100ms), "");

  EXPECT_EQ(group.SetDTR(1), DEV_OK);
  EXPECT_EQ(group.SetRTS(1), DEV_OK);
  // Unlike written data, DTR and RTS go to all members and not just to the write target.
  for (PtyPair* p : {&a, &b, &c}) EXPECT_EQ(io.outputs(p->slave()), kModemDtr | kModemRts) << p->name();
  EXPECT_EQ(group.SetDTR(0), DEV_OK);
  for (PtyPair* p : {&a, &b, &c}) EXPECT_EQ(io.outputs(p->slave()), kModemRts) << p->name();
}

TEST_F(DevMuxTest, InputsAreTheOrOfTheMembers) {
  add_members(0);
  ASSERT_EQ(group.OpenDevice(), DEV_OK);
  // Without this wait, an input set too early would go unnoticed until a later change.
  members_waiting();
  io.set_inputs(a.slave(), kModemDsr);
  ASSERT_TRUE(testutil::wait_until([&] { return owner.dsr == 1; }));
  io.set_inputs(b.slave(), kModemDsr | kModemCts);
  ASSERT_TRUE(testutil::wait_until([&] { return owner.cts == 1; }));
  EXPECT_NE(group.GetDSR(), 0);

  io.set_inputs(a.slave(), 0);  // b still has DSR
  // Waits until the group's first member has taken in the drop. Checked any sooner, the group's
  // DSR could still be on because of a's old state and would prove nothing about b.
  ASSERT_TRUE(testutil::wait_until([&] { return group.Child(0).GetDSR() == 0; }));
  EXPECT_NE(group.GetDSR(), 0);
  io.set_inputs(b.slave(), 0);
  ASSERT_TRUE(testutil::wait_until([&] { return owner.dsr == 0 && owner.cts == 0; }));
  EXPECT_EQ(group.GetDSR(), 0);
  EXPECT_EQ(group.GetCTS(), 0);
}

TEST_F(DevMuxTest, SilentMembersTimeOutInSlices) {
  add_members(0);
  ASSERT_EQ(group.OpenDevice(), DEV_OK);
  char buf[8];
  uint32_t len = sizeof buf;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(group.Read(buf, len, 100), DEV_TIMEOUT);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(len, 0u);
  // The lower bound is a little under the 100 ms asked for, to allow for timer rounding. The upper
  // one shows that the limit holds for the whole group and does not start over for each member.
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 1s);

  // With no limit the read goes on until data comes or it is cancelled.
  std::atomic<int> result{-1};
  std::thread reader([&] {
    char b2[8];
    uint32_t l2 = sizeof b2;
    result = group.Read(b2, l2, -1);
  });
  std::this_thread::yield();
  // The cancel is repeated on each try, because one sent before the thread has entered Read may
  // have nothing to cancel.
  EXPECT_TRUE(testutil::wait_until([&] {
    group.CancelRead();
    return result != -1;
  }));
  reader.join();
  EXPECT_EQ(result, DEV_CANCELLED);
}

// The missing port sits between two working ones, so the handle check covers a member added before
// the failure and one added after it.
TEST_F(DevMuxTest, MemberThatCannotOpenClosesTheGroup) {
  PtyPair* ptys[] = {&a, &b};
  group.AddChild(SerDev(ptys[0]->name(), ptys[0]->name()), true);
  group.AddChild(SerDev("COMMISSING", "COMMISSING"), false);
  group.AddChild(SerDev(ptys[1]->name(), ptys[1]->name()), false);
  EXPECT_EQ(group.OpenDevice(), DEV_ERROR);
  EXPECT_TRUE(group.IsClosed());
  for (size_t i = 0; i < group.ChildCount(); ++i) EXPECT_FALSE(group.Child(i).HasHandle()) << i;
  EXPECT_TRUE(log.has_line("COMMISSING: Unable to open file. Error 2 [No such file or directory]"));
}

TEST_F(DevMuxTest, UnpluggedMemberLeavesTheOthersWorking) {
  add_members(0);
  ASSERT_EQ(group.OpenDevice(), DEV_OK);
  members_waiting();
  io.set_inputs(b.slave(), kModemCts);
  ASSERT_TRUE(testutil::wait_until([&] { return owner.cts == 1; }));

  // b goes: its tty hangs up and its modem lines fail.
  io.unplug(b.slave());
  b.unplug();
  ASSERT_TRUE(testutil::wait_until([&] { return owner.cts == 0; })) << "b's CTS no longer counts";

  ASSERT_TRUE(c.send("still-c"));
  EXPECT_EQ(read_group(7), "still-c");
  ASSERT_TRUE(a.send("still-a"));
  EXPECT_EQ(read_group(7), "still-a");
  uint32_t len = 2;
  EXPECT_EQ(group.Write("ok", len, 1000), DEV_OK);
  EXPECT_EQ(a.receive(2), "ok");
  EXPECT_EQ(group.SetDTR(1), DEV_OK) << "the lines of the members still there are driven";
  EXPECT_EQ(io.outputs(a.slave()), kModemDtr);
  EXPECT_EQ(io.outputs(c.slave()), kModemDtr);

  // b is plugged back under its name (moved into place): it serves the
  // group again, with the lines the group drove while it was away.
  PtyPair back(root, "COMB-new");
  ASSERT_TRUE(back.ok());
  io.plug(back.slave());
  std::filesystem::remove(b.link());
  std::filesystem::rename(back.link(), b.link());
  ASSERT_TRUE(back.send("back-b"));
  EXPECT_EQ(read_group(6), "back-b");
  EXPECT_EQ(io.outputs(back.slave()), kModemDtr);
  EXPECT_EQ(group.CloseDevice(), DEV_OK);
}

}  // namespace
