/*
 * Checks how a device base class keeps its open state, address and four control lines, using a
 * fake device that writes each hook call to a journal. A line setter on an open device runs the
 * hook first and stores the value afterwards, so the hook still reads the old value through the
 * getter; on a closed device it does neither. The Device template adds an owner, which hears of
 * input line changes before the hook does. Most tests compare the journal with an expected list,
 * so they clear it after the setup calls.
 */
#include "dispatcher/devices/base_dev.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace {

using namespace devices;

// A device that records every hook call together with the value the
// matching getter showed at that moment.
class FakeDev : public BaseDev {
 public:
  using BaseDev::BaseDev;
  using BaseDev::OpenDevice;

  // Not owned: whoever sets it must keep the vector alive while the device is used. With it set,
  // owner and device entries land in one list, which makes their relative order visible.
  std::vector<std::string>* journal = nullptr;  // shared with an owner, when there is one
  std::vector<std::string> own;
  // Returned by the four line hooks only; opening and closing give the base class's result.
  DevResult hookResult = DEV_OK;

  void log(const std::string& entry) { (journal ? *journal : own).push_back(entry); }

  DevResult Read(void*, uint32_t& length, int) override {
    length = 0;
    return DEV_OK;
  }
  DevResult Write(const void*, uint32_t&, int) override { return DEV_OK; }
  DevResult Purge() override { return DEV_OK; }
  DevResult CancelRead() override { return DEV_OK; }
  DevResult CancelWrite() override { return DEV_OK; }

  // Logged before the base call, so the entry shows the address in force when the opening starts.
  // A new address must therefore be stored before this hook runs.
  DevResult OpenDevice() override {
    log("open " + GetAddress());
    return BaseDev::OpenDevice();
  }
  // Logs every call, whether or not the device was open.
  DevResult CloseDevice() override {
    log("close");
    return BaseDev::CloseDevice();
  }
  DevResult ApplyDTR(int v) override {
    log("ApplyDTR " + std::to_string(v) + " old " + std::to_string(GetDTR()));
    return hookResult;
  }
  DevResult ApplyRTS(int v) override {
    log("ApplyRTS " + std::to_string(v) + " old " + std::to_string(GetRTS()));
    return hookResult;
  }
  DevResult OnDSR(int v) override {
    log("OnDSR " + std::to_string(v) + " old " + std::to_string(GetDSR()));
    return hookResult;
  }
  DevResult OnCTS(int v) override {
    log("OnCTS " + std::to_string(v) + " old " + std::to_string(GetCTS()));
    return hookResult;
  }
};

// Stands in for the port worker.
struct Owner {
  std::vector<std::string> journal;
  void setDSR(int v) { journal.push_back("owner DSR " + std::to_string(v)); }
  void setCTS(int v) { journal.push_back("owner CTS " + std::to_string(v)); }
};

// The four line setters, for tables of cases.
struct Line {
  const char* name;
  // A pointer to a BaseDev member, called on a FakeDev: the setter is the base's, while the hook
  // it reaches is the fake's.
  DevResult (BaseDev::*set)(int);
  int (*get)(BaseDev&);
};
const Line kLines[] = {
    {"DTR", &BaseDev::SetDTR, [](BaseDev& d) { return d.GetDTR(); }},
    {"RTS", &BaseDev::SetRTS, [](BaseDev& d) { return d.GetRTS(); }},
    {"DSR", &BaseDev::SetDSR, [](BaseDev& d) { return d.GetDSR(); }},
    {"CTS", &BaseDev::SetCTS, [](BaseDev& d) { return d.GetCTS(); }},
};
// Output lines, which the dispatcher drives, have Apply hooks; input lines have On hooks.
std::string hook_of(const std::string& line) {
  return (line == "DTR" || line == "RTS") ? "Apply" + line : "On" + line;
}

TEST(BaseDev, StartsClosedWithLinesOff) {
  FakeDev d("/dev/hidraw0", "Dev");
  EXPECT_TRUE(d.IsClosed());
  EXPECT_FALSE(d.IsOpen());
  for (const Line& l : kLines) EXPECT_EQ(l.get(d), 0) << l.name;
  EXPECT_EQ(d.GetLastError(), 0u);
  EXPECT_EQ(d.GetAddress(), "/dev/hidraw0");
  EXPECT_EQ(d.GetReplyText(), "");
  EXPECT_EQ(d.traceName(), "Dev");
}

TEST(BaseDev, SettersOnAClosedDeviceChangeNothing) {
  for (const Line& l : kLines) {
    FakeDev d("a", "Dev");
    EXPECT_EQ((d.*l.set)(1), DEV_NOT_OPEN) << l.name;
    EXPECT_EQ(l.get(d), 0) << l.name;
    EXPECT_TRUE(d.own.empty()) << l.name;  // the hook was not called
  }
}

TEST(BaseDev, SettersCallTheHookFirstThenStoreTheValue) {
  for (const Line& l : kLines) {
    FakeDev d("a", "Dev");
    d.OpenDevice();
    d.own.clear();
    // 0x10 is logged in decimal, so the first entry reads "16 old 0". The second call sets 0 while
    // 16 is still stored and gives "0 old 16".
    EXPECT_EQ((d.*l.set)(0x10), DEV_OK) << l.name;
    EXPECT_EQ(l.get(d), 0x10) << l.name;
    // A failing hook does not undo the change: the caller sees the error, yet the getter already
    // shows the new value.
    d.hookResult = DEV_ERROR;
    EXPECT_EQ((d.*l.set)(0), DEV_ERROR) << l.name;  // the hook's result comes back
    EXPECT_EQ(l.get(d), 0) << l.name;               // and the value is stored all the same
    std::vector<std::string> expected = {hook_of(l.name) + " 16 old 0", hook_of(l.name) + " 0 old 16"};
    EXPECT_EQ(d.own, expected) << l.name;
  }
}

TEST(BaseDev, OpenTracesAndOpenWithAnAddressReopens) {
  testutil::LogCapture log;
  FakeDev d("COM3", "Dev[COM3]");
  EXPECT_EQ(d.OpenDevice(), DEV_OK);
  EXPECT_TRUE(d.IsOpen());
  EXPECT_TRUE(log.has_line("Dev[COM3]: ---------------------OpenDevice() OPENED")) << log.text();

  d.own.clear();
  EXPECT_EQ(d.OpenDevice(""), DEV_OK);  // empty: keep the address
  EXPECT_EQ(d.own, (std::vector<std::string>{"close", "open COM3"}));

  d.own.clear();
  EXPECT_EQ(d.OpenDevice("COM4"), DEV_OK);
  EXPECT_EQ(d.own, (std::vector<std::string>{"close", "open COM4"}));
  EXPECT_EQ(d.GetAddress(), "COM4");

  d.own.clear();
  d.CloseDevice();
  EXPECT_EQ(d.OpenDevice("COM5"), DEV_OK);  // closed: no close first
  // The one close comes from the direct CloseDevice call above. Had OpenDevice closed the device
  // as well, there would be two.
  EXPECT_EQ(d.own, (std::vector<std::string>{"close", "open COM5"}));

  d.own.clear();
  EXPECT_EQ(d.ReopenDevice(), DEV_OK);
  EXPECT_EQ(d.own, (std::vector<std::string>{"close", "open COM5"}));
  EXPECT_TRUE(d.IsOpen());
  EXPECT_EQ(d.CloseDevice(), DEV_OK);
  EXPECT_TRUE(d.IsClosed());
}

TEST(BaseDev, CopiesTakeEverythingButTheReplyText) {
  FakeDev d("addr", "Dev");
  d.OpenDevice();
  d.SetDTR(1);
  d.SetRTS(2);
  d.SetDSR(0x20);
  d.SetCTS(0x10);
  EXPECT_EQ(d.SetLastError(31), 31u);
  d.SetReplyText("reply");

  FakeDev copy(d);
  // Starts closed, with a different name and address, so the checks show that assignment replaces
  // them. Neither copy is ever opened itself; its open state comes from the source.
  FakeDev assigned("other", "Other");
  assigned = d;
  for (FakeDev* c : {&copy, &assigned}) {
    EXPECT_EQ(c->traceName(), "Dev");
    EXPECT_EQ(c->GetAddress(), "addr");
    EXPECT_TRUE(c->IsOpen());
    EXPECT_EQ(c->GetDTR(), 1);
    EXPECT_EQ(c->GetRTS(), 2);
    EXPECT_EQ(c->GetDSR(), 0x20);
    EXPECT_EQ(c->GetCTS(), 0x10);
    EXPECT_EQ(c->GetLastError(), 31u);
    EXPECT_EQ(c->GetReplyText(), "");
  }
}

TEST(DevResult, CombinesWithOr) {
  DevResult r = DEV_OK;
  r |= DEV_TIMEOUT;
  r |= DEV_NOT_OPEN;
  // 18 is 16 + 2 and 12 is 8 + 4, so the two pairs share no bit and a combined result keeps both
  // of its causes.
  EXPECT_EQ(r, 18u);
  EXPECT_EQ(DEV_CANCELLED | DEV_ABANDONED, 12u);
}

TEST(Device, TellsTheOwnerBeforeTheDeviceHook) {
  // Declared before the device, so it is destroyed after it; the device holds pointers to the
  // owner and its journal.
  Owner owner;
  Device<FakeDev, Owner> d("addr", "Dev", &owner);
  d.journal = &owner.journal;
  EXPECT_EQ(d.owner(), &owner);
  d.OpenDevice();
  owner.journal.clear();
  // A value other than DEV_OK shows that the hook's result reaches the caller although the owner
  // was told first.
  d.hookResult = DEV_TIMEOUT;
  EXPECT_EQ(d.SetDSR(0x20), DEV_TIMEOUT);
  EXPECT_EQ(d.SetCTS(0x10), DEV_TIMEOUT);
  EXPECT_EQ(d.SetDTR(1), DEV_TIMEOUT);  // output lines do not concern the owner
  EXPECT_EQ(owner.journal, (std::vector<std::string>{"owner DSR 32", "OnDSR 32 old 0", "owner CTS 16",
                                                     "OnCTS 16 old 0", "ApplyDTR 1 old 0"}));
}

TEST(Device, WorksWithoutAnOwnerAndIsDestroyedThroughTheBase) {
  // With a null owner, setting an input line must skip the owner and still run the hook and store
  // the value.
  std::unique_ptr<BaseDev> d = std::make_unique<Device<FakeDev, Owner>>("addr", "Dev", nullptr);
  d->OpenDevice();
  EXPECT_EQ(d->SetCTS(1), DEV_OK);
  EXPECT_EQ(d->GetCTS(), 1);
  // Deletes the derived object through a BaseDev pointer, which requires a virtual destructor in
  // the base.
  d.reset();
}

TEST(BaseDev, LinesAreReadWhileAnotherThreadSetsThem) {
  FakeDev d("addr", "Dev");
  d.OpenDevice();
  std::thread writer([&] {
    // The last round has i = 999, an odd number, so both lines end at 1, as the final checks
    // expect.
    for (int i = 0; i < 1000; ++i) {
      d.SetDSR(i & 1);
      d.SetCTS(i & 1);
    }
  });
  // Every read is a whole line state; the last write wins.
  int torn = 0;
  for (int i = 0; i < 1000; ++i) {
    // These are two separate reads, so DSR and CTS may come from different rounds. Each is checked
    // only by itself for being 0 or 1.
    const int dsr = d.GetDSR(), cts = d.GetCTS();
    torn += (dsr != 0 && dsr != 1) + (cts != 0 && cts != 1);
  }
  // The final values are certain only once the writer has ended.
  writer.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(d.GetDSR(), 1);
  EXPECT_EQ(d.GetCTS(), 1);
  EXPECT_TRUE(d.IsOpen());
}

}  // namespace
