// The card reader against pcscd, the vpcd virtual reader and our virtual
// boarding-pass card.
#include "plugins/nfcbp/nfcbp_reader.h"

#include <gtest/gtest.h>

#include <regex>
#include <sys/resource.h>

#include <ctime>
#include <mutex>

#include "nfcbp/pcsc_fixture.h"
#include "plugins/nfcbp/apdu.h"
#include "support/test_util.h"

namespace {

using testutil::PcscdFixture;
using testutil::TempRoot;
using testutil::wait_until;

// Two passes of 60 characters each that differ in every field a test might look at, so a result
// shows which card it came from. Neither holds a quote or backslash, because they go into the
// card's JSON unescaped.
const std::string kPass = "M1DOE/JOHN            EABC123 FRAMUCLH 0400 042Y001A0001 100";
const std::string kPass2 = "M1ROE/JANE            EXYZ789 MUCJFKLH 0410 007Y002B0002 100";

// Collects the reader's log lines and passes.
class Sink : public Nfc::INfcBpReaderCallback {
 public:
  // Stores the index with the data, so "0:" + kPass checks both at once. The lock is needed
  // because the reader's thread adds entries while the test polls.
  void OnBoardingPass(int index, const std::string& data) override {
    std::lock_guard<std::mutex> g(lock_);
    passes_.push_back(std::to_string(index) + ":" + data);
  }
  // The level becomes a prefix: level 1 with text "Smart Card removed from reader 0." is kept as
  // "1 Smart Card removed from reader 0.". An expected line therefore also pins the level it was
  // logged at.
  void Log(int level, const std::string& text) {
    std::lock_guard<std::mutex> g(lock_);
    lines_.push_back(std::to_string(level) + " " + text);
  }
  // Returns a copy, so a test can index it without the lock while more passes arrive.
  std::vector<std::string> passes() {
    std::lock_guard<std::mutex> g(lock_);
    return passes_;
  }
  // Compares whole lines, prefix included; for a part of a line, search all() instead.
  bool has(const std::string& line) {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& l : lines_)
      if (l == line) return true;
    return false;
  }
  // The line that starts with `start`, "" without one.
  std::string starting(const std::string& start) {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& l : lines_)
      if (l.rfind(start, 0) == 0) return l;
    return {};
  }
  int count(const std::string& line) {
    std::lock_guard<std::mutex> g(lock_);
    int n = 0;
    for (const auto& l : lines_) n += l == line;
    return n;
  }
  std::string all() {
    std::lock_guard<std::mutex> g(lock_);
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> passes_;
  std::vector<std::string> lines_;
};

// With filter "FRA042" the card gets {"delay_ms": 0, "answers": {"FRA042": {"pass": "..."}}}. The
// filter is airport and day joined, as the reader asks for it, so a reader set to other values
// finds no pass on this card.
std::string OnePass(const std::string& filter, const std::string& pass, int delay_ms = 0) {
  return "{\"delay_ms\": " + std::to_string(delay_ms) + ", \"answers\": {\"" + filter + "\": {\"pass\": \"" + pass +
         "\"}}}";
}

// User plus system time of this whole process, the reader's thread included. pcscd and the card
// are child processes and do not count. Only the difference between two calls is of use.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

class ReaderTest : public ::testing::Test {
 protected:
  ReaderTest() : pcscd(root.path()), reader([this](int l, const std::string& t) { sink.Log(l, t); }) {}
  // Ends the reader's thread before any member goes, since its callbacks write into sink.
  ~ReaderTest() override { reader.Stop(); }

  // The order matters: pcscd needs root's path when it is built, and reader logs into sink.
  // Destruction runs backwards, so the reader goes before its sink, and root outlives the daemon
  // that keeps its files below it.
  TempRoot root;
  PcscdFixture pcscd;
  Sink sink;
  Nfc::NfcBpReader reader;
};

TEST_F(ReaderTest, ReadsPassOnceUntilRemovedAndPresentedAgain) {
  ASSERT_TRUE(pcscd.start());
  reader.Start(&sink, "Virtual PCD 00 00", "FRA", "042");
  ASSERT_TRUE(wait_until([&] { return sink.has("0 Found 1 readers which matches the criteria:"); }));
  EXPECT_TRUE(sink.has("0   Reader 0: Virtual PCD 00 00"));
  ASSERT_TRUE(pcscd.present(OnePass("FRA042", kPass)));
  ASSERT_TRUE(wait_until([&] { return sink.passes().size() == 1; })) << sink.all() << pcscd.card_output();
  EXPECT_EQ(sink.passes()[0], "0:" + kPass);
  EXPECT_TRUE(sink.has("1 Smart Card detected on reader 0 [ATR=3B80800101]."));
  EXPECT_TRUE(sink.has("1 Smart Card UID = [04A1B2C3]"));
  EXPECT_TRUE(sink.has("2   Filter = FRA042"));
  EXPECT_TRUE(sink.has("0 Smart Card contains 1 boarding passes which matches the criteria."));
  // The passenger's data only at debug level.
  std::string short_line = sink.starting("1 Boarding Pass #0: ");
  // The whole line has to match, so for kPass it must be "60 bytes, hash " and eight hex digits
  // with nothing after them. If the line was never logged, starting() returns "" and the match
  // fails.
  EXPECT_TRUE(std::regex_match(short_line, std::regex("1 Boarding Pass #0: " + std::to_string(kPass.size()) +
                                                      " bytes, hash [0-9a-f]{8}")))
      << short_line;
  EXPECT_TRUE(sink.has("4 Boarding Pass #0: " + kPass));
  EXPECT_FALSE(sink.has("1 Boarding Pass #0: " + kPass));

  pcscd.remove();
  ASSERT_TRUE(wait_until([&] { return sink.has("1 Smart Card removed from reader 0."); })) << sink.all();
  // The first card lay on the reader until now, so a count still at 1 shows it was read once and
  // not over and over.
  EXPECT_EQ(sink.passes().size(), 1u);
  ASSERT_TRUE(pcscd.present(OnePass("FRA042", kPass2)));
  ASSERT_TRUE(wait_until([&] { return sink.passes().size() == 2; })) << sink.all();
  // The index starts again at 0 for the new card; it is not a running number over the reader's
  // life.
  EXPECT_EQ(sink.passes()[1], "0:" + kPass2);
}

TEST_F(ReaderTest, DirectoryIsFollowedAndOnlyCompleteEntriesRead) {
  ASSERT_TRUE(pcscd.start());
  // Count 5, three entries present; the directory also lists itself, which
  // is followed down to the depth limit: four levels of two passes.
  ASSERT_TRUE(pcscd.present(R"({"answers": {
      "ALL001": {"directory": ["FRA042", "MUC007", "ALL001"], "count": 5},
      "FRA042": {"pass": ")" + kPass + R"("},
      "MUC007": {"pass": ")" + kPass2 + R"("}}})"));
  // The card is already there when the reader starts, so it must be found without an arrival. The
  // empty pattern takes both vpcd readers, hence "Found 2 readers" below.
  reader.Start(&sink, "", "ALL", "001");
  ASSERT_TRUE(wait_until([&] { return sink.passes().size() == 8; })) << sink.all();
  EXPECT_TRUE(sink.has("0 Smart Card contains 8 boarding passes which matches the criteria."));
  // ALL001 gives two passes and itself. Levels one to four yield 2, 4, 6 and then 8 passes, and
  // the ALL001 entry met on the fourth level is skipped with this line.
  EXPECT_TRUE(sink.has("1 [ERROR] Boarding pass directory too deep or too large; entry ALL001 skipped"));
  auto passes = sink.passes();
  ASSERT_EQ(passes.size(), 8u);
  EXPECT_EQ(passes[0], "0:" + kPass);
  // Within one card the index runs on across directory entries, in the order the directory lists
  // them.
  EXPECT_EQ(passes[1], "1:" + kPass2);
  EXPECT_TRUE(sink.has("0 Found 2 readers which matches the criteria:"));
}

TEST_F(ReaderTest, ErrorAnswersGiveTheirLines) {
  ASSERT_TRUE(pcscd.start());
  // `what` only labels a failure; `card` is the JSON handed to present(); `line` is the complete
  // log line, level first.
  struct Case {
    const char* what;
    std::string card;
    std::string line;
  };
  const std::string oversized(600, 'A');
  // "raw" is the card's entire answer in hex, status word included. "059000" is a count byte and
  // status 9000 but no data, so it fails although the status says success. "90" is one byte, too
  // short for a status word, and is reported as 0x0000.
  const Case cases[] = {
      {"no application", R"({"select_sw": "6A82"})", "1 [ERROR] SelectApplication failed: SW=0x6A82"},
      {"query refused", R"({"answers": {"FRA042": {"sw": "6A88"}}})", "1 [ERROR] APDUQueryBPData failed: SW=0x6A88"},
      {"success without count byte", R"({"answers": {"FRA042": {"raw": "9000"}}})",
       "1 [ERROR] APDUQueryBPData failed: SW=0x9000"},
      {"count byte alone", R"({"answers": {"FRA042": {"raw": "059000"}}})",
       "1 [ERROR] APDUQueryBPData failed: SW=0x9000"},
      {"answer without status word", R"({"answers": {"FRA042": {"raw": "90"}}})",
       "1 [ERROR] APDUQueryBPData failed: SW=0x0000"},
      {"answer larger than the receive buffer",
       R"({"answers": {"FRA042": {"raw": ")" + Nfc::HexUpper(std::string(300, 'M')) + R"(9000"}}})",
       "0 [ERROR] WinSCardException Exception: SCardTransmit failed [80100008]"},
  };
  // The $ ties the pattern to the end of the name, so it picks "Virtual PCD 00 00", where
  // present() puts cards, and not "00 01". One Start serves all cases: the same reader must
  // survive every error.
  reader.Start(&sink, "00 00$", "FRA", "042");
  for (const auto& c : cases) {
    ASSERT_TRUE(pcscd.present(c.card)) << c.what << "\n" << pcscd.card_output() << sink.all() << pcscd.daemon_log();
    EXPECT_TRUE(wait_until([&] { return sink.has(c.line); }, std::chrono::seconds(15))) << c.what << "\n" << sink.all();
    // Returns once pcscd reports the reader empty or the wait runs out, so that the next card
    // counts as a new arrival.
    pcscd.remove();
  }
  EXPECT_TRUE(sink.passes().empty());
  // The reader still works after all of them.
  ASSERT_TRUE(pcscd.present(OnePass("FRA042", kPass)));
  EXPECT_TRUE(wait_until([&] { return sink.passes().size() == 1; })) << sink.all();
}

TEST_F(ReaderTest, PendingValuesApplyAtNextCardAndEmptyDateIsToday) {
  ASSERT_TRUE(pcscd.start());
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  // tm counts years from 1900 and months from 0, so both are shifted: 11 February has tm_mon 1 and
  // is passed as 2, and is day 42 of its year.
  std::string today = Nfc::DayOfYear(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  reader.Start(&sink, "", "FRA", "");
  ASSERT_TRUE(pcscd.present(OnePass("FRA" + today, kPass)));
  ASSERT_TRUE(wait_until([&] { return sink.passes().size() == 1; })) << sink.all();
  pcscd.remove();
  // Both values are handed over while no card is present. Set after the next card, they could come
  // too late for it, and that card answers MUC007 only.
  reader.SetPendingAirport("MUC");
  reader.SetPendingDate("007");
  ASSERT_TRUE(pcscd.present(OnePass("MUC007", kPass2)));
  ASSERT_TRUE(wait_until([&] { return sink.passes().size() == 2; })) << sink.all();
  // An empty hand-over leaves the value in force.
  pcscd.remove();
  reader.SetPendingAirport("");
  // This card too answers only MUC007, so a third pass shows that the empty airport did not
  // replace MUC.
  ASSERT_TRUE(pcscd.present(OnePass("MUC007", kPass)));
  ASSERT_TRUE(wait_until([&] { return sink.passes().size() == 3; })) << sink.all();
}

TEST_F(ReaderTest, SlowCardAndCardPulledMidRead) {
  ASSERT_TRUE(pcscd.start());
  reader.Start(&sink, "", "FRA", "042");
  ASSERT_TRUE(pcscd.present(OnePass("FRA042", kPass, 400)));
  // This line shows that the exchange has begun; the 400 ms delay then leaves time to pull the
  // card before it is finished.
  ASSERT_TRUE(wait_until([&] { return sink.has("2 [APDU SELECT]"); })) << sink.all();
  pcscd.remove();  // while the card is still answering
  // Depending on the moment, the transmission fails or vpcd hands back an
  // empty answer (no status word): either way an error line, no pass.
  ASSERT_TRUE(wait_until([&] {
    // One snapshot for both searches, so they judge the same text.
    std::string all = sink.all();
    return all.find("[ERROR] WinSCardException Exception: SCardTransmit failed") != std::string::npos ||
           all.find("failed: SW=0x0000") != std::string::npos;
  }, std::chrono::seconds(20))) << sink.all();
  EXPECT_TRUE(sink.passes().empty());
  ASSERT_TRUE(pcscd.present(OnePass("FRA042", kPass, 400)));
  EXPECT_TRUE(wait_until([&] { return sink.passes().size() == 1; }, std::chrono::seconds(20))) << sink.all();
}

TEST_F(ReaderTest, WaitsIdleForPcscdAndRecoversWhenItComesAndGoes) {
  reader.Start(&sink, "Virtual", "FRA", "042");
  // Searches for part of the line because the error code follows it; the full line is counted
  // further down.
  ASSERT_TRUE(wait_until([&] { return sink.all().find("SCardEstablishContext failed") != std::string::npos; }));
  double cpu = CpuSeconds();
  auto wall = std::chrono::steady_clock::now();
  // Nothing to wait for here but time: the reader must stay idle meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  double used = CpuSeconds() - cpu;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  std::printf("CPU while pcscd is absent: %.1f ms in %.1f s\n", used * 1000, seconds);
  // At most 5 % of one core: about 150 ms of CPU time in the 3 s. A reader that retries in a tight
  // loop would go far beyond that.
  EXPECT_LT(used, 0.05 * seconds);
  // Exactly one such line after the whole wait: a lasting outage must not fill the log.
  EXPECT_EQ(sink.count("0 [ERROR] WinSCardException Exception: SCardEstablishContext failed [8010001D]"), 1)
      << sink.all();

  ASSERT_TRUE(pcscd.start());
  ASSERT_TRUE(pcscd.present(OnePass("FRA042", kPass)));
  ASSERT_TRUE(wait_until([&] { return sink.passes().size() == 1; }, std::chrono::seconds(15))) << sink.all();

  // The reader disappears with the service; the thread stays idle and picks
  // it up again when the service is back.
  pcscd.stop();
  cpu = CpuSeconds();
  wall = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  used = CpuSeconds() - cpu;
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  std::printf("CPU after pcscd went away: %.1f ms in %.1f s\n", used * 1000, seconds);
  EXPECT_LT(used, 0.05 * seconds);
  // The new pcscd listens on the same socket path as the first, which is why the running reader
  // can reach it without another Start.
  ASSERT_TRUE(pcscd.start());
  ASSERT_TRUE(pcscd.present(OnePass("FRA042", kPass2)));
  ASSERT_TRUE(wait_until([&] { return sink.passes().size() == 2; }, std::chrono::seconds(20))) << sink.all();
}

TEST_F(ReaderTest, StopEndsTheThreadWhileACardIsLeftOnTheReader) {
  ASSERT_TRUE(pcscd.start());
  reader.Start(&sink, "", "FRA", "042");
  ASSERT_TRUE(pcscd.present(OnePass("FRA042", kPass)));
  ASSERT_TRUE(wait_until([&] { return sink.passes().size() == 1; })) << sink.all();
  auto t0 = std::chrono::steady_clock::now();
  // The pass has been read, but the card still lies there, so Stop must end the thread without
  // waiting for a removal. The fixture's destructor calls Stop again, so a second call has to be
  // harmless.
  reader.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE(reader.running());
}

TEST_F(ReaderTest, PatternSelectsReadersByNameAndRestartReselects) {
  ASSERT_TRUE(pcscd.start());
  reader.Start(&sink, "No Such Reader|Other", "FRA", "042");
  ASSERT_TRUE(wait_until([&] { return sink.has("0 Found 0 readers which matches the criteria:"); }));
  // Start without a Stop before it must drop the old pattern and select anew. The name is written
  // in lower case, so it matches only if the reader honours the (?i) prefix.
  reader.Start(&sink, "(?i)virtual pcd 00 01", "FRA", "042");
  ASSERT_TRUE(wait_until([&] { return sink.has("0 Found 1 readers which matches the criteria:"); }));
  EXPECT_TRUE(sink.has("0   Reader 0: Virtual PCD 00 01"));
}

}  // namespace
