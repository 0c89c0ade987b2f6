// Pure tests, no fixture: the settings-text builder, the split of a settings
// text, and the framing state machine.
#include "dispatcher/devices/ser_settings.h"

#include <gtest/gtest.h>

#include <termios.h>

#include <string>
#include <vector>

#include "dispatcher/devices/ser_dev.h"
#include "dispatcher/devices/ser_framing.h"

namespace {

using devices::BuildLineConfig;
using platform::SerialLineConfig;

// Builds the expected configuration of a row. Stop bits are in tenths, so 10, 15 and 20 mean 1,
// 1.5 and 2. An empty optional means the text did not name that field, which is a different result
// from naming a default value.
SerialLineConfig cfg(std::optional<uint32_t> baud, std::optional<char> parity, std::optional<int> data,
                     std::optional<int> stop) {
  SerialLineConfig c;
  c.baud = baud;
  c.parity = parity;
  c.dataBits = data;
  c.stopBits = stop;
  return c;
}

// What a settings text makes of a 7E1 line: the fields it leaves out keep
// the line's bits.
TEST(LineSettings, OmittedFieldsKeepTheLine) {
  const uint32_t line7e1 = CS7 | PARENB | B9600, iflag = INPCK;
  const struct {
    const char* text;
    uint32_t cflag_bits;  // CSIZE, PARENB, PARODD, CSTOPB after it
  } cases[] = {
      {"9600", CS7 | PARENB},
      {"19200,,,2", CS7 | PARENB | CSTOPB},
      {"9600,,8", CS8 | PARENB},
      {"9600,N", CS7},
      {"baud=4800 parity=o", CS7 | PARENB | PARODD},
      {"9600,N,8,1", CS8},
  };
  for (const auto& c : cases) {
    SerialLineConfig config;
    ASSERT_EQ(BuildLineConfig(c.text, config), "") << c.text;
    uint32_t cflag = line7e1, in = iflag;
    ASSERT_EQ(platform::line_flags_for(config, cflag, in), 0) << c.text;
    EXPECT_EQ(cflag & (CSIZE | PARENB | PARODD | CSTOPB), c.cflag_bits) << c.text;
    EXPECT_TRUE(cflag & CREAD) << c.text;
    EXPECT_EQ((in & INPCK) != 0, (c.cflag_bits & PARENB) != 0) << c.text;
  }
}

TEST(LineSettings, AcceptedTexts) {
  const struct {
    const char* text;
    SerialLineConfig want;
  } cases[] = {
      {"9600,N,8,1", cfg(9600, 'N', 8, 10)},
      {"19200,E,7,1", cfg(19200, 'E', 7, 10)},
      {"115200,o,8,2", cfg(115200, 'O', 8, 20)},
      {"110,S,5,1.5", cfg(110, 'S', 5, 15)},
      {" 4800 , m , 6 , 2 ", cfg(4800, 'M', 6, 20)},
      {"96,n,8,1", cfg(9600, 'N', 8, 10)},  // two-digit abbreviation
      {"19,E,7,1", cfg(19200, 'E', 7, 10)},
      {"250000,N,8,1", cfg(250000, 'N', 8, 10)},  // a rate without a B constant
      {"9600", cfg(9600, {}, {}, {})},            // the rest stays as the line has it
      {"9600,,7", cfg(9600, {}, 7, {})},
      {"110", cfg(110, {}, {}, 20)},            // 110 baud sends two stop bits unless told
      {"110,,,1", cfg(110, {}, {}, 10)},
      {"baud=11", cfg(110, {}, {}, 20)},
      {"9600,N,8,1,x", cfg(9600, 'N', 8, 10)},  // handshake: checked, not applied
      {"COM3: 9600,N,8,1", cfg(9600, 'N', 8, 10)},
      {"com12:38400,E,8,1", cfg(38400, 'E', 8, 10)},
      {"baud=9600 parity=N data=8 stop=1", cfg(9600, 'N', 8, 10)},
      {"stop=2  DATA=7\tParity=e baud=1200", cfg(1200, 'E', 7, 20)},
      {"COM1: baud=57600 parity=n data=8 stop=1 to=off xon=off odsr=off octs=off dtr=on rts=hs idsr=off",
       cfg(57600, 'N', 8, 10)},
      {"baud=19200", cfg(19200, {}, {}, {})},
      {"", cfg({}, {}, {}, {})},
  };
  for (const auto& c : cases) {
    SerialLineConfig got;
    EXPECT_EQ(BuildLineConfig(c.text, got), "") << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// The error holds the field's name, the refused value in quotes and then the whole text in quotes,
// so each row pins the exact wording.
TEST(LineSettings, RefusedTextsNameTheField) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"9600,Q,8,1", "parity \"Q\" in \"9600,Q,8,1\""},
      {"9600,N,9,1", "data bits \"9\" in \"9600,N,9,1\""},
      {"9600,N,4,1", "data bits \"4\" in \"9600,N,4,1\""},
      {"9600,N,8,3", "stop bits \"3\" in \"9600,N,8,3\""},
      {"fast,N,8,1", "baud rate \"fast\" in \"fast,N,8,1\""},
      {"0,N,8,1", "baud rate \"0\" in \"0,N,8,1\""},
      {"-9600,N,8,1", "baud rate \"-9600\" in \"-9600,N,8,1\""},
      {"99999999999,N,8,1", "baud rate \"99999999999\" in \"99999999999,N,8,1\""},
      {"9600,N,8,1,z", "handshake \"z\" in \"9600,N,8,1,z\""},
      {"9600,N,8,1,x,7", "field \"7\" in \"9600,N,8,1,x,7\""},
      {"baud=9600 speed=fast", "key \"speed\" in \"baud=9600 speed=fast\""},
      {"baud=9600 parity", "field \"parity\" in \"baud=9600 parity\""},
      {"baud=9600 =N", "field \"=N\" in \"baud=9600 =N\""},
      {"baud=9600 dtr=maybe", "dtr \"maybe\" in \"baud=9600 dtr=maybe\""},
      {"baud= parity=N", "baud rate \"\" in \"baud= parity=N\""},
  };
  for (const auto& c : cases) {
    // Filled beforehand with a baud rate of 1, which no row contains, so a partial write shows. In
    // "9600,N,8,3" only the fourth field is bad, yet the 9600 read before it must not reach the
    // output.
    SerialLineConfig got = cfg(1, 'N', 8, 10);
    EXPECT_EQ(BuildLineConfig(c.text, got), c.error) << c.text;
    EXPECT_EQ(got, cfg(1, 'N', 8, 10)) << "a refused text leaves the output alone: " << c.text;
  }
}

TEST(LineSettings, SettingsTextFieldsAndMode) {
  const struct {
    const char* text;
    const char* settings;  // after SetSettings on a fresh port
    bool raw;
  } cases[] = {
      {"19200,E,7,1;none", "19200,E,7,1", true},
      {"9600,N,8,1;sita", "9600,N,8,1", false},
      {"9600,N,8,1", "9600,N,8,1", false},
      {";none", "9600,N,8,1", true},  // an empty definition keeps the settings
      {"4800,N,8,1;NONE", "4800,N,8,1", false},  // the mode word is exact
      {"4800,N,8,1;none;more", "4800,N,8,1", true},
      {"", "9600,N,8,1", false},
  };
  for (const auto& c : cases) {
    // Raw mode sticks to a port once set, so a shared port would carry it from the first row into
    // the "sita" row and fail there.
    devices::SerDev port("COM1", "COM1");
    port.SetSettings(c.text);
    EXPECT_EQ(port.GetLineSettings(), c.settings) << c.text;
    EXPECT_EQ(port.IsRawMode(), c.raw) << c.text;
  }
  // Raw delivery, once chosen, is never switched off by a later text.
  devices::SerDev port("COM1", "COM1");
  port.SetSettings("9600,N,8,1;none");
  // Only the mode half is without effect here; the line settings of the second text still replace
  // the first ones.
  port.SetSettings("1200,N,8,1;sita");
  EXPECT_TRUE(port.IsRawMode());
  EXPECT_EQ(port.GetLineSettings(), "1200,N,8,1");
}

// ---- framing ----

// One step of a framing script: bytes arriving, or the pause running out.
struct Step {
  std::string in;  // bytes received ("" with pause = the pause ran out)
  bool pause;
  std::string out;  // what leaves after this step
};

// Plays a script on one framer, with a flag in place of the real timer. On a wrong output it names
// the step in *failure and returns what actually left. Unconsumed input also sets *failure but the
// script goes on and may return an empty string, so callers must judge by *failure.
std::string run_steps(const std::vector<Step>& steps, std::string* failure) {
  devices::Framer f;
  std::string raw;
  bool armed = false;
  for (size_t i = 0; i < steps.size(); ++i) {
    std::string out;
    // The pause runs out before this step's bytes are added, and it reaches the framer only if a
    // timer was armed.
    if (steps[i].pause) {
      if (armed) f.Expire();
      armed = false;
    }
    raw += steps[i].in;
    // Called even when no bytes came: Expire() hands out nothing itself, and the held ETX leaves
    // through this call.
    auto action = f.Frame(raw, out);
    // Any other action leaves the timer as it was.
    if (action == devices::Framer::TimerAction::Arm) armed = true;
    if (action == devices::Framer::TimerAction::Cancel) armed = false;
    if (out != steps[i].out) {
      *failure = "step " + std::to_string(i);
      return out;
    }
    // A held ETX must be kept inside the framer, not left in the input, so the input is empty
    // after every step.
    if (!raw.empty()) *failure = "raw input left at step " + std::to_string(i);
  }
  return {};
}

// Take STX A ETX B ETX in one read. The first ETX has data behind it, so it leaves as DLE ETX; the
// last could end the frame, so it is held until the pause has passed.
TEST(Framing, Scripts) {
  const std::string STX = "\x02", ETX = "\x03", DLE = "\x10";
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a frame ends with its ETX after the pause",
       {{STX + "AB" + ETX, false, STX + "AB"}, {"", true, ETX}}},
      {"an ETX followed by more data in the same read is escaped",
       {{STX + "A" + ETX + "B" + ETX, false, STX + "A" + DLE + ETX + "B"}, {"", true, ETX}}},
      {"an ETX followed by data in the next read is escaped, nothing lost",
       {{STX + "A" + ETX, false, STX + "A"}, {"B" + ETX, false, DLE + ETX + "B"}, {"", true, ETX}}},
      {"inner STX, ESC and DLE are escaped; high bytes pass",
       {{STX + "A" + STX + "\x1b" + DLE + "\x80\xff", false,
         STX + "A" + DLE + STX + DLE + "\x1b" + DLE + DLE + "\x80\xff"}}},
      {"after a frame has ended, the next STX opens a new one",
       {{STX + "A" + ETX, false, STX + "A"}, {"", true, ETX}, {STX + "B", false, STX + "B"}}},
      {"no pause yet: nothing leaves",
       {{STX + "A" + ETX, false, STX + "A"}, {"", false, ""}, {"", true, ETX}}},
      {"control bytes outside a frame are escaped too",
       {{"\x0d\x0a", false, DLE + "\x0d" + DLE + "\x0a"}}},
      {"an ETX alone is held, then ends the frame",
       {{ETX, false, ""}, {"", true, ETX}}},
  };
  for (const auto& c : cases) {
    std::string failure;
    std::string got = run_steps(c.steps, &failure);
    EXPECT_EQ(failure, "") << c.name << " (got " << testing::PrintToString(got) << ")";
  }
}

TEST(Framing, PauseThatFiresAsDataArrivesIsIgnored) {
  // The data settled the held ETX first; a late pause must not add another.
  devices::Framer f;
  // The literal is split because a hex escape takes every hex digit that follows: "\x02A" would be
  // the single byte 0x2A.
  std::string raw = "\x02" "A\x03", out;
  f.Frame(raw, out);
  raw = "B";
  f.Frame(raw, out);
  f.Expire();
  f.Frame(raw, out);
  // Frame() appends, so this is the sum of three calls: STX A, then DLE ETX B, then nothing for
  // the late pause.
  EXPECT_EQ(out, "\x02" "A\x10\x03" "B");
}

}  // namespace
