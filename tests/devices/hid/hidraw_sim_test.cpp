// The hidraw layer against the HID simulator, with real open, read, write,
// poll and ioctl calls: what a dispatcher sees of a plugged device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/hidraw.h"
#include "platform/paths.h"
#include "support/hidsim.h"
#include "support/test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the high half of each byte first, in lowercase and without separators, so 0x4B becomes
// "4b". The simulator's replies to "outputs" are compared with this text as whole strings, so case
// and spacing matter.
std::string hex(const Bytes& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Each test gets its own root directory and its own simulator process, so node numbers start from
// hidraw0 in each test and nothing plugged in one test shows up in another.
class HidrawSim : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the bodies can send commands
  // without checking ready() again.
  void SetUp() override { ASSERT_TRUE(sim_.ready()) << "hidsim did not start"; }

  // Gives the full path that HidrawFile::open takes. read_sysfs_identity is called both with such
  // a path and with the bare node name.
  std::string dev(const std::string& node) const { return root_ / ("dev/" + node); }

  // Opens `node` with its framing taken from its sysfs descriptor.
  platform::HidrawFile open_node(const std::string& node) {
    // EXPECT is used here because ASSERT needs a function returning void. The framing has to be
    // set before the first read or write, because it tells the file whether the device's reports
    // carry their own ID byte.
    platform::HidrawIdentity id;
    std::string what;
    EXPECT_EQ(platform::read_sysfs_identity(node, id, what), 0) << what;
    platform::HidrawFile f;
    EXPECT_EQ(f.open(dev(node)), 0);
    f.set_framing({platform::parse_report_descriptor(id.descriptor).numbered});
    return f;
  }

  // Waits until the simulator holds `n` blocked reads on `node`.
  bool wait_reads(const std::string& node, int n) {
    // The state reply is one line of key=value fields. The leading space in the pattern makes the
    // match start at a field, not inside a longer key.
    return testutil::wait_until([&] {
      return sim_.command("state " + node).find(" reads=" + std::to_string(n)) != std::string::npos;
    });
  }

  // root_ must stay declared before sim_: the simulator is built from its path, and members are
  // destroyed in reverse order, so the simulator is gone before the directory.
  testutil::TempRoot root_;
  testutil::HidSim sim_{root_.path()};
};

TEST_F(HidrawSim, PlugAndUnplugMakeAndRemoveTheLinkAndTheSysfsTree) {
  // inotify can only watch a directory that exists, and the watch has to be in place before the
  // plug, or the create event would be missed.
  ASSERT_TRUE(platform::make_dirs(root_ / "dev"));
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, (root_ / "dev").c_str(), IN_CREATE | IN_DELETE), 0);
  // Waits up to five seconds for the queue to become readable, then reports the first event in the
  // buffer. The descriptor is nonblocking, so the poll does the waiting and the read cannot hang.
  auto next_event = [&](uint32_t& mask, std::string& name) {
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    // The buffer is read through an inotify_event pointer, so it needs that type's alignment.
    alignas(inotify_event) char buf[4096];
    ssize_t n = ::read(in, buf, sizeof buf);
    // The cast keeps the comparison signed. Against the unsigned sizeof, a failed read's -1 would
    // turn into a huge number and pass as a full event.
    if (n < static_cast<ssize_t>(sizeof(inotify_event))) return false;
    auto* e = reinterpret_cast<inotify_event*>(buf);
    mask = e->mask;
    // len is 0 when an event carries no name, and then there are no name bytes to read.
    name = e->len ? e->name : "";
    return true;
  };

  ASSERT_EQ(sim_.plug("adapter"), "hidraw0");
  uint32_t mask = 0;
  std::string name;
  ASSERT_TRUE(next_event(mask, name));
  EXPECT_TRUE(mask & IN_CREATE);
  EXPECT_EQ(name, "hidraw0");
  // Identity is in place by the time the link appears.
  EXPECT_TRUE(std::filesystem::exists(root_ / "sys/class/hidraw/hidraw0/device/uevent"));
  std::vector<std::string> nodes;
  ASSERT_EQ(platform::list_hidraw_nodes(nodes), 0);
  EXPECT_EQ(nodes, std::vector<std::string>{dev("hidraw0")});

  EXPECT_EQ(sim_.command("unplug hidraw0"), "OK");
  ASSERT_TRUE(next_event(mask, name));
  EXPECT_TRUE(mask & IN_DELETE);
  EXPECT_EQ(name, "hidraw0");
  // exists() follows links and would also be false for a dangling one. is_symlink looks at the
  // entry itself, so a link left without its target is still caught.
  EXPECT_FALSE(std::filesystem::is_symlink(root_ / "sys/class/hidraw/hidraw0"));
  EXPECT_FALSE(std::filesystem::exists(sim_.mount_dir() + "/hidraw0"));
  ASSERT_EQ(platform::list_hidraw_nodes(nodes), 0);
  EXPECT_TRUE(nodes.empty());
  ::close(in);
}

TEST_F(HidrawSim, NodesAreListedInNumberOrder) {
  // Plugged out of order on purpose. Sorting by text would put hidraw10 before hidraw2; the
  // expected order is 1, 2, 10.
  for (const char* n : {"node=10", "node=2", "node=1"}) ASSERT_FALSE(sim_.plug(std::string("keyboard ") + n).empty());
  std::vector<std::string> nodes;
  ASSERT_EQ(platform::list_hidraw_nodes(nodes), 0);
  EXPECT_EQ(nodes, (std::vector<std::string>{dev("hidraw1"), dev("hidraw2"), dev("hidraw10")}));
}

TEST_F(HidrawSim, MissingDevDirectoryIsAnEmptyList) {
  // The leftover entry shows that the list is cleared by the call and not appended to, even when
  // there is nothing to report.
  std::vector<std::string> nodes = {"stale"};
  EXPECT_EQ(platform::list_hidraw_nodes(nodes), 0);
  EXPECT_TRUE(nodes.empty());
}

// One row of the identity table: the text after "plug", and the values that must then come back
// from sysfs, from the ioctls and from the parsed descriptor.
struct IdentityCase {
  const char* plug;
  uint16_t vid, pid;
  const char* manufacturer;
  const char* product;
  const char* serial;
  // Lengths count the leading ID byte, also for devices without numbered reports: an adapter
  // report of 64 is one zero byte and 63 bytes from the device.
  size_t in, out;
  bool numbered;
};

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface and not through TestWithParam, which would bring a second Test base.
class HidrawIdentityTest : public HidrawSim, public ::testing::WithParamInterface<IdentityCase> {};

// Reads the identity twice, from the sysfs tree without opening the device and then through ioctls
// on an open handle, and holds both against the same row.
TEST_P(HidrawIdentityTest, SysfsAndIoctlsAgree) {
  const IdentityCase& c = GetParam();
  std::string node = sim_.plug(c.plug);
  ASSERT_FALSE(node.empty());

  platform::HidrawIdentity sys;
  std::string what;
  ASSERT_EQ(platform::read_sysfs_identity(dev(node), sys, what), 0) << what;
  EXPECT_EQ(sys.bus, 3);
  EXPECT_EQ(sys.vendor_id, c.vid);
  EXPECT_EQ(sys.product_id, c.pid);
  EXPECT_TRUE(sys.has_usb_parent);
  EXPECT_EQ(sys.manufacturer, c.manufacturer);
  EXPECT_EQ(sys.product, c.product);
  EXPECT_EQ(sys.serial, c.serial);
  // The single serial of the row is expected in both fields. The ioctl side below is compared
  // through uniq.
  EXPECT_EQ(sys.uniq, c.serial);
  ASSERT_TRUE(sys.has_descriptor);
  platform::HidDescriptorSummary s = platform::parse_report_descriptor(sys.descriptor);
  // The lengths mean something only if the descriptor was parsed, so this check ends the test with
  // the parser's own reason.
  ASSERT_TRUE(s.ok) << s.error;
  EXPECT_EQ(s.input_length, c.in);
  EXPECT_EQ(s.output_length, c.out);
  EXPECT_EQ(s.numbered, c.numbered);

  platform::HidrawFile f;
  ASSERT_EQ(f.open(dev(node)), 0);
  platform::HidrawIdentity io;
  ASSERT_EQ(f.ioctl_identity(io), 0);
  EXPECT_EQ(io.bus, 3);
  EXPECT_EQ(io.vendor_id, c.vid);
  EXPECT_EQ(io.product_id, c.pid);
  // The table has no column for the name, so the two sources are checked against each other here.
  // The descriptor bytes are compared in the same way below.
  EXPECT_EQ(io.name, sys.name);
  EXPECT_EQ(io.uniq, c.serial);
  std::vector<uint8_t> descriptor;
  ASSERT_EQ(f.ioctl_descriptor(descriptor), 0);
  EXPECT_EQ(descriptor, sys.descriptor);
}

// The rows cover a kind with its defaults, one with sizes, IDs and serial overridden, two kinds
// with numbered reports, and one whose default lengths differ. The quoted product shows that an
// option value may contain a space, which otherwise separates options.
INSTANTIATE_TEST_SUITE_P(
    Kinds, HidrawIdentityTest,
    ::testing::Values(
        IdentityCase{"adapter", 0x2F4A, 0x0001, "Orvan", "RUD-UZI HID Serial", "RU0001", 64, 64, false},
        IdentityCase{"adapter in=32 out=16 vid=0x1234 pid=0xabcd serial=S-9", 0x1234, 0xABCD, "Orvan",
                     "RUD-UZI HID Serial", "S-9", 32, 16, false},
        IdentityCase{"newland", 0x1EAB, 0x1D06, "Newland Auto-ID", "NLS HID POS", "NL0001", 64, 64, true},
        IdentityCase{"xenon product=\"Xenon 1950g\"", 0x0C2E, 0x0B61, "Honeywell Imaging & Mobility",
                     "Xenon 1950g", "XE0001", 64, 64, true},
        IdentityCase{"keyboard serial=K1", 0x04D9, 0x1603, "Generic", "USB Keyboard", "K1", 9, 2, false}));

TEST_F(HidrawSim, MissingSysfsIsReportedByName) {
  // sysfs=0 plugs the node without its sysfs tree, so the node exists and only the identity lookup
  // can fail.
  std::string node = sim_.plug("adapter sysfs=0");
  ASSERT_FALSE(node.empty());
  platform::HidrawIdentity id;
  std::string what;
  EXPECT_EQ(platform::read_sysfs_identity(dev(node), id, what), ENOENT);
  // On this failure `what` holds the path that was not found, so a caller can name it in a
  // message.
  EXPECT_EQ(what, root_ / "sys/class/hidraw/hidraw0/device");
}

TEST_F(HidrawSim, UnnumberedReportsGetTheirIdByteAndNumberedOnesKeepIt) {
  std::string adapter = sim_.plug("adapter");
  std::string xenon = sim_.plug("xenon");
  // Both reports are queued before any handle is open, and the opens below must still find them.
  // The number after OK is how many reports the command produced.
  ASSERT_EQ(sim_.command("adapter-data " + adapter + " text:hi cts=1 dsr=1"), "OK 1");
  ASSERT_EQ(sim_.command("scan " + xenon + " text:1234"), "OK 1");

  platform::HidrawFile a = open_node(adapter);
  // The filler differs from every byte expected below, so a byte that read_report left untouched
  // would show up as ee.
  Bytes report(64, 0xEE);
  ASSERT_EQ(a.read_report(report.data(), report.size()), 64);
  // Byte by byte: 00 is the ID byte, 30 is CTS (10) plus DSR (20), 02 is the data length, 68 69 is
  // "hi", and the last 00 is padding after the data.
  EXPECT_EQ(hex(Bytes(report.begin(), report.begin() + 6)), "003002686900");

  platform::HidrawFile x = open_node(xenon);
  ASSERT_EQ(x.read_report(report.data(), report.size()), 64);
  // This device numbers its reports, so its own ID 2 stays in front and no zero byte is added. The
  // length follows in byte 1, the text starts at byte 5, and the last byte is the flag for more
  // reports, here 0.
  EXPECT_EQ(report[0], 0x02);
  EXPECT_EQ(report[1], 4);
  EXPECT_EQ(std::string(report.begin() + 5, report.begin() + 9), "1234");
  EXPECT_EQ(report[63], 0);
}

TEST_F(HidrawSim, ReadingAnEmptyNodeWithoutBlockingGivesEagain) {
  platform::HidrawFile f = open_node(sim_.plug("adapter"));
  Bytes report(64);
  // Files are opened nonblocking, so an empty queue answers at once. read_report and write_report
  // give errors as negative errno values, because a positive result is a byte count; open and the
  // ioctl calls return errno as a positive number.
  EXPECT_EQ(f.read_report(report.data(), report.size()), -EAGAIN);
}

TEST_F(HidrawSim, ShortReadBufferTruncatesTheReport) {
  std::string node = sim_.plug("newland");
  ASSERT_EQ(sim_.command("scan " + node + " text:ABCDEFGH"), "OK 1");
  platform::HidrawFile f = open_node(node);
  // Six bytes hold the ID, the length and four of the eight characters, hence "ABCD".
  Bytes report(6);
  ASSERT_EQ(f.read_report(report.data(), report.size()), 6);
  EXPECT_EQ(std::string(report.begin() + 2, report.end()), "ABCD");
  EXPECT_EQ(f.read_report(report.data(), report.size()), -EAGAIN);  // the rest is gone, as on hidraw
}

TEST_F(HidrawSim, OutputReportsComeBackThroughTheControlSocket) {
  std::string node = sim_.plug("adapter");
  platform::HidrawFile f = open_node(node);
  // An adapter output report has the ID in byte 0, the lines in byte 1 (0x20 for DTR, 0x10 for
  // RTS), the data length in byte 2 and the data from byte 3. The first report only sets both
  // lines; the second drops RTS and sends three bytes.
  Bytes first(64, 0), second(64, 0);
  first[1] = 0x30;
  second[1] = 0x20;
  second[2] = 3;
  second[3] = 'a';
  second[4] = 'b';
  second[5] = 'c';
  ASSERT_EQ(f.write_report(first.data(), first.size()), 64);
  ASSERT_EQ(f.write_report(second.data(), second.size()), 64);
  // Waits for both reports to reach the simulator before they are fetched. The arguments are the
  // count to wait for and the time limit.
  EXPECT_EQ(sim_.command("wait-outputs " + node + " 2 5000"), "OK 2");
  EXPECT_EQ(sim_.command("outputs " + node), "OK 2 " + hex(first) + " " + hex(second));
  // Fetching empties the list, so a second request finds nothing.
  EXPECT_EQ(sim_.command("outputs " + node), "OK 0");
  // The state follows the last report written: 0x20 leaves DTR on and turns off the RTS that the
  // first report had set.
  EXPECT_NE(sim_.command("state " + node).find(" dtr=1 rts=0 "), std::string::npos);
  EXPECT_EQ(f.write_report(first.data(), 0), -EINVAL);
}

TEST_F(HidrawSim, WaitForOutputsTimesOut) {
  std::string node = sim_.plug("adapter");
  // The reply names how many reports had come when the limit ran out, which tells a silent writer
  // from a slow one.
  EXPECT_EQ(sim_.command("wait-outputs " + node + " 1 50"), "ERR timeout: 0 output report(s) seen");
}

TEST_F(HidrawSim, AdapterEchoAndVersionRequest) {
  std::string node = sim_.plug("adapter echo=1");
  platform::HidrawFile f = open_node(node);
  Bytes out(64, 0);
  out[1] = 0x20;  // DTR only
  out[2] = 2;
  out[3] = 'O';
  out[4] = 'K';
  ASSERT_EQ(f.write_report(out.data(), out.size()), 64);
  Bytes in(64);
  // The handle does not block, so this passes only if the echo is already queued when write_report
  // returns.
  ASSERT_EQ(f.read_report(in.data(), in.size()), 64);
  EXPECT_EQ(hex(Bytes(in.begin(), in.begin() + 5)), "0020024f4b");  // DTR comes back as DSR

  ASSERT_EQ(sim_.command("adapter-version " + node), "OK 1");
  ASSERT_EQ(f.read_report(in.data(), in.size()), 64);
  // A version request has a data length of 0, so a reader that looks only at the length sees an
  // empty report. It is recognised by the bytes at 3 to 5 and at 31 and 32.
  EXPECT_EQ(in[2], 0);
  EXPECT_EQ(hex(Bytes(in.begin() + 3, in.begin() + 6)), "010723");
  EXPECT_EQ(hex(Bytes(in.begin() + 31, in.begin() + 33)), "0c1b");

  // The answer repeats the marker bytes of the request and adds the major and minor number at 7
  // and 8 and the full text from byte 9.
  Bytes version(64, 0);
  version[3] = 0x01;
  version[4] = 0x07;
  version[5] = 0x23;
  version[7] = 2;
  version[8] = 4;
  // Eight bytes are the seven characters and their terminating zero.
  std::memcpy(&version[9], "2.4.0.1", 8);
  version[31] = 0x0C;
  version[32] = 0x1B;
  ASSERT_EQ(f.write_report(version.data(), version.size()), 64);
  EXPECT_NE(sim_.command("state " + node).find(" version=2.4.0.1"), std::string::npos);
}

TEST_F(HidrawSim, ScansLongerThanOneReportAreSplitWithTheMoreFlag) {
  std::string newland = sim_.plug("newland");
  std::string xenon = sim_.plug("xenon");
  // Seventy characters are more than either device fits into one report and less than two reports
  // hold, so both need exactly two.
  const std::string scan(70, 'S');
  ASSERT_EQ(sim_.command("scan " + newland + " text:" + scan), "OK 2");
  ASSERT_EQ(sim_.command("scan " + xenon + " text:" + scan), "OK 2");
  struct Expect {
    std::string node;
    size_t first, second;
  };
  // The room for text is 64 less the header and the flag in the last byte: 64 - 2 - 1 = 61 leaves
  // 9 for the second report, and 64 - 5 - 1 = 58 leaves 12. The flag is 1 while more follows and 0
  // in the final report.
  for (const Expect& e : {Expect{newland, 61, 9}, Expect{xenon, 58, 12}}) {
    platform::HidrawFile f = open_node(e.node);
    Bytes r(64);
    ASSERT_EQ(f.read_report(r.data(), r.size()), 64);
    EXPECT_EQ(r[1], e.first);
    EXPECT_EQ(r[63], 1);
    ASSERT_EQ(f.read_report(r.data(), r.size()), 64);
    EXPECT_EQ(r[1], e.second);
    EXPECT_EQ(r[63], 0);
  }
}

TEST_F(HidrawSim, PollShowsQueuedInputAndWakesUpWhenItArrives) {
  std::string node = sim_.plug("adapter");
  platform::HidrawFile f = open_node(node);
  pollfd p{f.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 0), 0);

  // The waiter has its own pollfd because poll writes revents, and `p` is used again by the test
  // thread. The ten-second limit matters because the future's destructor waits for the thread.
  auto waiter = std::async(std::launch::async, [&] {
    pollfd q{f.fd(), POLLIN, 0};
    int n = ::poll(&q, 1, 10000);
    return n == 1 ? q.revents : -1;
  });
  // No step makes sure the waiter is already inside poll. Either order passes, since poll also
  // returns at once for input that is already queued.
  ASSERT_EQ(sim_.command("adapter-data " + node + " text:x"), "OK 1");
  EXPECT_TRUE(waiter.get() & POLLIN);
  // poll does not consume the report, so it is still there for this second look with a zero
  // timeout.
  p.revents = 0;
  ASSERT_EQ(::poll(&p, 1, 0), 1);
  EXPECT_TRUE(p.revents & POLLIN);
}

TEST_F(HidrawSim, BlockingReadReturnsWhenAReportArrives) {
  std::string node = sim_.plug("adapter");
  platform::HidrawFile f = open_node(node);
  // open leaves the handle nonblocking. The flag has to be cleared, or the read would return
  // -EAGAIN instead of sleeping.
  ASSERT_EQ(::fcntl(f.fd(), F_SETFL, ::fcntl(f.fd(), F_GETFL) & ~O_NONBLOCK), 0);
  auto reader = std::async(std::launch::async, [&] {
    Bytes r(64);
    ssize_t n = f.read_report(r.data(), r.size());
    return std::make_pair(n, r);
  });
  // The data may be sent only once the simulator holds the read. Sent earlier, it would be queued
  // first and the read would never block.
  ASSERT_TRUE(wait_reads(node, 1));
  ASSERT_EQ(sim_.command("adapter-data " + node + " text:late"), "OK 1");
  auto [n, r] = reader.get();
  ASSERT_EQ(n, 64);
  EXPECT_EQ(std::string(r.begin() + 3, r.begin() + 7), "late");
}

TEST_F(HidrawSim, UnplugDuringABlockingReadEndsItWithAnError) {
  std::string node = sim_.plug("adapter");
  platform::HidrawFile f = open_node(node);
  ASSERT_EQ(::fcntl(f.fd(), F_SETFL, ::fcntl(f.fd(), F_GETFL) & ~O_NONBLOCK), 0);
  auto reader = std::async(std::launch::async, [&] {
    Bytes r(64);
    return f.read_report(r.data(), r.size());
  });
  // As above, the unplug has to hit a read that is already waiting, since that is the case under
  // test.
  ASSERT_TRUE(wait_reads(node, 1));
  ASSERT_EQ(sim_.command("unplug " + node), "OK");
  EXPECT_EQ(reader.get(), -EIO);

  // Only POLLIN is requested, but poll reports POLLHUP and POLLERR without being asked. A
  // dispatcher therefore learns of the unplug whatever events it waits for.
  pollfd p{f.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1);
  EXPECT_TRUE(p.revents & POLLHUP);
  EXPECT_TRUE(p.revents & POLLERR);
  Bytes out(64, 0);
  // The handle stays open but each operation fails: a write with -ENODEV, an ioctl with ENODEV. A
  // new open gives ENOENT because the link is gone as well.
  EXPECT_EQ(f.write_report(out.data(), out.size()), -ENODEV);
  platform::HidrawIdentity id;
  EXPECT_EQ(f.ioctl_identity(id), ENODEV);
  platform::HidrawFile again;
  EXPECT_EQ(again.open(dev(node)), ENOENT);
}

TEST_F(HidrawSim, UnplugWakesAPollingWaiter) {
  std::string node = sim_.plug("xenon");
  platform::HidrawFile f = open_node(node);
  auto waiter = std::async(std::launch::async, [&] {
    pollfd q{f.fd(), POLLIN, 0};
    return ::poll(&q, 1, 10000) == 1 ? q.revents : -1;
  });
  // If the unplug comes before the waiter reaches poll, the result is the same, because a node
  // that is gone keeps reporting the hangup.
  ASSERT_EQ(sim_.command("unplug " + node), "OK");
  EXPECT_TRUE(waiter.get() & POLLHUP);
}

TEST_F(HidrawSim, ABusyDeviceCannotBeOpened) {
  std::string node = sim_.plug("adapter busy=1");
  platform::HidrawFile f;
  EXPECT_EQ(f.open(dev(node)), EBUSY);
}

TEST_F(HidrawSim, ReplugAfterUnplugIsANewDevice) {
  std::string node = sim_.plug("adapter");
  platform::HidrawFile old = open_node(node);
  ASSERT_EQ(sim_.command("unplug " + node), "OK");
  // The new device gets the same path as the old one, so a path alone does not say which device a
  // handle belongs to.
  ASSERT_EQ(sim_.plug("adapter serial=NEW"), node);  // the lowest free number again
  Bytes r(64);
  EXPECT_EQ(old.read_report(r.data(), r.size()), -EIO);  // the old handle stays dead
  platform::HidrawFile fresh = open_node(node);
  // An empty queue on the live device gives -EAGAIN, where the old handle gives -EIO. The two
  // errors tell "nothing yet" from "gone for good".
  EXPECT_EQ(fresh.read_report(r.data(), r.size()), -EAGAIN);
  platform::HidrawIdentity id;
  std::string what;
  ASSERT_EQ(platform::read_sysfs_identity(node, id, what), 0);
  EXPECT_EQ(id.serial, "NEW");
}

// A command line and the whole reply it must get. The comparison is exact, so changing the wording
// of an error means changing its row.
struct BadCommand {
  const char* line;
  const char* reply;
};

class HidsimCommands : public HidrawSim, public ::testing::WithParamInterface<BadCommand> {};

// Two devices are plugged so that the rows can name one with unnumbered reports, hidraw0, and one
// with numbered reports, hidraw1. hidraw7 is the node that does not exist.
TEST_P(HidsimCommands, BadInputGetsAClearError) {
  ASSERT_EQ(sim_.plug("adapter"), "hidraw0");
  ASSERT_EQ(sim_.plug("xenon"), "hidraw1");
  EXPECT_EQ(sim_.command(GetParam().line), GetParam().reply);
}

// The two report ID rows mirror each other: a first byte of 01 is refused where reports are
// unnumbered, and 00 where they are numbered.
INSTANTIATE_TEST_SUITE_P(
    Errors, HidsimCommands,
    ::testing::Values(
        BadCommand{"frobnicate", "ERR unknown command \"frobnicate\""},
        BadCommand{"plug toaster", "ERR unknown device kind \"toaster\" (adapter, newland, xenon, keyboard, custom)"},
        BadCommand{"plug adapter in=1", "ERR option in=\"1\": report size must be 2 to 4096"},
        BadCommand{"plug adapter colour=red", "ERR unknown option \"colour\""},
        BadCommand{"plug adapter node=0", "ERR hidraw0 is already plugged"},
        BadCommand{"plug custom", "ERR a custom device needs descriptor=<hex>"},
        BadCommand{"input hidraw7 00", "ERR no device hidraw7 is plugged"},
        BadCommand{"input hidraw0 0g", "ERR bad data \"0g\""},
        BadCommand{"input hidraw0 01", "ERR this device has unnumbered reports: the first byte must be 0"},
        BadCommand{"input hidraw1 00", "ERR this device has numbered reports: report ID 0 is not valid"},
        BadCommand{"adapter-data hidraw0 text:x rts=1", "ERR unknown option \"rts=1\""},
        BadCommand{"scan hidraw1 \"text:unterminated", "ERR unterminated quote"},
        BadCommand{"plug", "ERR usage: plug KIND [key=value ...]"}));

// The lifecycle tests start and end the simulator themselves, so they use plain TEST and not the
// HidrawSim fixture.
TEST(HidsimLifecycle, StopUnmountsAndRemovesEverything) {
  testutil::TempRoot root;
  std::string mount;
  {
    testutil::HidSim sim(root.path());
    ASSERT_TRUE(sim.ready());
    mount = sim.mount_dir();
    EXPECT_TRUE(testutil::HidSim::is_mounted(mount));
    ASSERT_EQ(sim.plug("adapter"), "hidraw0");
    platform::HidrawFile held;  // an open handle must not keep the mount
    ASSERT_EQ(held.open(root / "dev/hidraw0"), 0);
    EXPECT_EQ(sim.command("quit"), "OK");
    // The OK to "quit" may arrive before the unmount is done, so this waits. The checks after it
    // run once and rely on the link, the socket and the sysfs entry being gone by then.
    EXPECT_TRUE(testutil::wait_until([&] { return !testutil::HidSim::is_mounted(mount); }));
    EXPECT_FALSE(std::filesystem::exists(root / "dev/hidraw0"));
    EXPECT_FALSE(std::filesystem::exists(sim.control_path()));
    EXPECT_FALSE(std::filesystem::exists(root / "sys/class/hidraw/hidraw0"));
  }
  EXPECT_FALSE(testutil::HidSim::is_mounted(mount));
}

TEST(HidsimLifecycle, SigtermUnmounts) {
  testutil::TempRoot root;
  testutil::HidSim sim(root.path());
  ASSERT_TRUE(sim.ready());
  ASSERT_EQ(sim.plug("keyboard"), "hidraw0");
  ::kill(sim.pid(), SIGTERM);
  // A signal must lead to the same cleanup as "quit", with no command sent over the control
  // socket.
  EXPECT_TRUE(testutil::wait_until([&] { return !testutil::HidSim::is_mounted(sim.mount_dir()); }));
  EXPECT_FALSE(std::filesystem::exists(root / "dev/hidraw0"));
}

TEST(HidsimLifecycle, AKilledSimulatorIsCleanedUpByTheNextOneAndByTheFixture) {
  testutil::TempRoot root;
  std::string mount;
  {
    testutil::HidSim first(root.path());
    ASSERT_TRUE(first.ready());
    mount = first.mount_dir();
    ASSERT_EQ(first.plug("adapter"), "hidraw0");
    // A hard kill leaves the simulator no chance to clean up, so the mount and the link in dev
    // stay behind for the next one to find.
    first.kill_hard();
    EXPECT_TRUE(testutil::HidSim::is_mounted(mount));  // left behind

    testutil::HidSim second(root.path());
    ASSERT_TRUE(second.ready());
    EXPECT_FALSE(std::filesystem::exists(root / "dev/hidraw0"));  // stale link removed
    // The number is hidraw0 again, so the leftover of the first simulator does not count as a
    // plugged device.
    ASSERT_EQ(second.plug("adapter"), "hidraw0");
    second.kill_hard();
  }  // the fixtures' destructors remove the mount
  EXPECT_FALSE(testutil::HidSim::is_mounted(mount));
}

TEST(HidsimLifecycle, ASecondSimulatorOnTheSameRootRefusesToStart) {
  testutil::TempRoot root;
  testutil::HidSim first(root.path());
  ASSERT_TRUE(first.ready());
  pid_t pid = ::fork();
  // In the child, execl replaces the whole process. If it fails, _exit leaves without running
  // destructors, so the child's copies of `first` and `root` cannot tear down what the parent
  // still uses.
  if (pid == 0) {
    std::string program = std::string(KOLVANE_BIN_DIR) + "/hidsim";
    // The child's standard error goes to /dev/null, so the expected refusal does not clutter the
    // test output.
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A status of 1 is the simulator's own refusal. A program that could not be started would give
  // 127, and a crash would fail the WIFEXITED check, so neither passes for a refusal.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(first.command("ping"), "OK hidsim");  // the first one is untouched
  EXPECT_TRUE(testutil::HidSim::is_mounted(first.mount_dir()));
}

}  // namespace
