/*
 * Tests the DMI framing in both directions. Received bytes go through Feed, which keeps unfinished
 * input between calls, joins the frames of a message and hands the decoded result to the listener;
 * the Build methods turn a name and parameters into ready frames. Receive buffer, partial message
 * and sequence counter live in the handler, so tests start with a fresh one.
 */
#include "plugins/nfcbp/dmi.h"

#include <gtest/gtest.h>

#include "plugins/nfcbp/base64.h"

namespace {

using namespace Sovlar::Engine;

// The defaulted comparison lets a whole list of messages be checked with one EXPECT_EQ, order
// included.
struct Received {
  std::string sender;
  int sequence;
  std::string name;
  DmiParameters parameters;
  bool operator==(const Received&) const = default;
};

class Recorder : public IDMIProtocolHandler {
 public:
  bool OnDmiMessage(const std::string& sender, int sequence, const std::string& name,
                    const DmiParameters& parameters) override {
    got.push_back({sender, sequence, name, parameters});
    return true;
  }
  std::vector<Received> got;
};

// Content starts with three two-character fields: version, number of frames, and this frame's
// position counted from 1. "010201" is thus the first of two frames.
std::string Frame(const std::string& content) { return std::string(1, kStx) + content + std::string(1, kEtx); }

const std::string kConfig = Frame("010101MSG_NFC_BP_CONFIG:X:1:AIRPORT=RlJB;JULIAN=MDQy");
const Received kConfigMsg{"X", 1, "MSG_NFC_BP_CONFIG", {{"AIRPORT", "FRA"}, {"JULIAN", "042"}}};

struct FeedCase {
  const char* what;
  std::string bytes;
  std::vector<Received> expected;
};

// Payloads are joined before the fields are split, so a cut may fall inside a field: "MSG:GW:00"
// and "7:K=dg" give sequence 007, read as 7. In the last case B has no '=' and is left out, and
// the later A replaces the earlier one.
std::vector<FeedCase> FeedCases() {
  return {
      {"one config frame", kConfig, {kConfigMsg}},
      {"two messages in one read", kConfig + Frame("010101EVT:GATE:17:"),
       {kConfigMsg, {"GATE", 17, "EVT", {}}}},
      {"noise before the frame is dropped", "xx\x03yy" + kConfig, {kConfigMsg}},
      {"unclosed STX does not swallow the next frame", std::string(1, kStx) + "0101" + kConfig, {kConfigMsg}},
      {"version other than 01 ignored but consumed", Frame("020101A:B:1:") + kConfig, {kConfigMsg}},
      {"frame shorter than six bytes ignored", Frame("0101") + kConfig, {kConfigMsg}},
      {"three fields ignored", Frame("010101A:B:1"), {}},
      {"five fields ignored", Frame("010101A:B:1:K=dg==:x"), {}},
      {"message in two frames", Frame("010201MSG:GW:00") + Frame("0102027:K=dg"), {{"GW", 7, "MSG", {{"K", "v"}}}}},
      {"partial message dropped when frame 1 comes again",
       Frame("010201OLD:GW:1:") + Frame("010201NEW:GW:2:") + Frame("010202K=dg"),
       {{"GW", 2, "NEW", {{"K", "v"}}}}},
      {"unreadable frame fields count as 0", Frame("01zzzzA:B:x9:"), {{"B", 0, "A", {}}}},
      {"completed message does not prefix the next", Frame("010000A:B:1:") + Frame("010000C:D:2:"),
       {{"B", 1, "A", {}}, {"D", 2, "C", {}}}},
      {"parameters split like plug-in arguments", Frame("010101N:S:3:A=Zm9v=;B;C=Zg;A=YmFy"),
       {{"S", 3, "N", {{"A", "bar"}, {"C", "f"}}}}},
  };
}

TEST(Dmi, FeedWholeAndSplitAtEveryPosition) {
  for (const auto& c : FeedCases()) {
    {
      Recorder r;
      DMIProtocolHandler dmi;
      dmi.set_listener(&r);
      dmi.Feed(c.bytes);
      EXPECT_EQ(r.got, c.expected) << c.what;
    }
    // Both parts are non-empty at each cut, and a new handler per cut keeps leftovers of one round
    // out of the next.
    for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
      Recorder r;
      DMIProtocolHandler dmi;
      dmi.set_listener(&r);
      dmi.Feed(std::string_view(c.bytes).substr(0, cut));
      dmi.Feed(std::string_view(c.bytes).substr(cut));
      EXPECT_EQ(r.got, c.expected) << c.what << " cut at " << cut;
    }
  }
}

TEST(Dmi, ReceiveBufferIsBounded) {
  Recorder r;
  DMIProtocolHandler dmi;
  dmi.set_listener(&r);
  dmi.Feed(std::string(1, kStx) + "010101");
  for (int i = 0; i < 100; ++i) dmi.Feed(std::string(100, 'A'));
  // 520 is the largest whole frame: STX, 6 header characters, 512 of payload and ETX. The 10000
  // bytes fed above never close their frame, so without a limit they would pile up.
  EXPECT_LE(dmi.buffered(), 520u);
  dmi.Feed(std::string(5000, 'n'));  // no STX at all
  EXPECT_EQ(dmi.buffered(), 0u);
  dmi.Feed(kConfig);
  EXPECT_EQ(r.got, std::vector<Received>{kConfigMsg});
  dmi.Feed(Frame("010101" + std::string(600, 'A')));  // payload over 512 bytes
  EXPECT_EQ(r.got.size(), 1u);
}

TEST(Dmi, BuildsFramesWithRisingSequence) {
  DMIProtocolHandler dmi;
  dmi.set_sender("PLR");
  auto req = dmi.BuildConfigRequest();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0], Frame("010101REQ_NFC_BP_CONFIG:PLR:1:"));
  auto ev = dmi.BuildBoardingPassEvent("M1DOE");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], Frame("010101EVT_NFC_BP:PLR:2:DATA=" + Base64Encode("M1DOE")));
  // B is passed first but A comes out first: parameters are written in key order, which makes the
  // frame text predictable.
  auto multi = dmi.BuildMessage("N", {{"B", "2"}, {"A", "1"}});
  EXPECT_EQ(multi[0], Frame("010101N:PLR:3:A=MQ==;B=Mg=="));
  dmi.Reset();
  // Reset sets the sequence back to 1 but keeps the sender.
  EXPECT_EQ(dmi.BuildConfigRequest()[0], Frame("010101REQ_NFC_BP_CONFIG:PLR:1:"));
}

TEST(Dmi, LongPassGoesInTwoFramesAndReassembles) {
  std::string pass = "M1" + std::string(598, 'P');
  DMIProtocolHandler out;
  out.set_sender("PLR");
  auto frames = out.BuildBoardingPassEvent(pass);
  // 600 bytes become 800 Base64 characters; with the 22 characters of "EVT_NFC_BP:PLR:1:DATA="
  // that is 822, so 512 go in the first frame and 310 in the second.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].substr(0, 7), std::string(1, kStx) + "010201");
  EXPECT_EQ(frames[1].substr(0, 7), std::string(1, kStx) + "010202");
  EXPECT_EQ(frames[0].size(), 1 + 6 + 512 + 1u);
  Recorder r;
  DMIProtocolHandler in;
  in.set_listener(&r);
  in.Feed(frames[0] + frames[1]);
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_EQ(r.got[0].parameters.at("DATA"), pass);
}

TEST(Dmi, MessageBeyond255FramesIsNotBuilt) {
  DMIProtocolHandler dmi;
  // This size encodes to exactly 255 * 512 characters, so the text before the data pushes it into
  // a 256th frame and the result is empty. The next line fills 250 frames with data, and the same
  // leading text makes it 251.
  EXPECT_TRUE(dmi.BuildBoardingPassEvent(std::string(255 * 512 / 4 * 3, 'x')).empty());
  EXPECT_EQ(dmi.BuildBoardingPassEvent(std::string(250 * 512 / 4 * 3, 'x')).size(), 251u);
}

}  // namespace
