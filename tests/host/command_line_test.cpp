/*
 * Checks how arguments are grouped under options, how a long service name is cut and how console
 * requests set the stop flag. Each table row goes through parse(), which turns a whole command
 * line into a map, so a stray or missing option fails the row too. The console test changes the
 * shared process state and clears its flag before and after.
 */
#include "dispatcher/host/command_line.h"

#include <gtest/gtest.h>

#include <map>

#include "dispatcher/host/console.h"
#include "dispatcher/host/lifecycle.h"
#include "dispatcher/host/process_state.h"

namespace {

using Values = std::vector<std::string>;

// Parses `args` and returns every option with its values.
std::map<std::string, Values> parse(std::vector<const char*> args) {
  // A program name goes first, as in argv; the loop below skips it because it is no option.
  args.insert(args.begin(), "kolvane");
  CommandLine cmd(static_cast<int>(args.size()), args.data());
  std::map<std::string, Values> out;
  for (const char* a : args) {
    if (!CommandLine::is_option(a) || out.count(a)) continue;
    Values v;
    for (int i = 0; i < cmd.count(a); ++i) v.push_back(cmd.value(a, static_cast<size_t>(i)));
    out[a] = v;
  }
  return out;
}

// "-5" stays a value, while a lone "-", a leading stray word and an empty argument vanish; of two
// -conf only the first one's value counts.
TEST(CommandLine, Table) {
  struct Case {
    std::vector<const char*> args;
    std::map<std::string, Values> expected;
  } cases[] = {
      {{"-x", "-5"}, {{"-x", {"-5"}}}},
      {{"-remove", "-install"}, {{"-remove", {}}, {"-install", {}}}},
      {{"-delete-vcoms", "COM10,COM11", "COM12"}, {{"-delete-vcoms", {"COM10,COM11", "COM12"}}}},
      {{"stray", "-console"}, {{"-console", {}}}},
      {{"-conf", "a.ini", "-conf", "b.ini"}, {{"-conf", {"a.ini"}}}},
      {{"-conf", "", "x"}, {{"-conf", {"x"}}}},
      {{"-install", "MySvc", "-automatic", "-conf", "/cfg/a.ini"},
       {{"-install", {"MySvc"}}, {"-automatic", {}}, {"-conf", {"/cfg/a.ini"}}}},
      {{"-", "-console"}, {{"-console", {}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.args), c.expected) << c.args.size() << " " << c.args[0];

  // An option that was not given counts as -1, not 0.
  CommandLine empty;
  EXPECT_EQ(empty.count("-conf"), -1);
  EXPECT_FALSE(empty.has("-conf"));
}

TEST(ProcessStateTest, LongServiceNameIsCut) {
  ProcessState ps;
  ps.setServiceName(std::string(300, 's'));
  EXPECT_EQ(ps.serviceName.size(), 127u);
  EXPECT_STREQ(ps.modeName(), "service-mode");
  ps.consoleMode = true;
  EXPECT_STREQ(ps.modeName(), "console-mode");
}

TEST(ConsoleControl, SecondRequestOnlyLogs) {
  ProcessState& ps = process_state();
  ps.stopping = false;
  // A stop waits for the start-up: here none runs.
  lifecycle().set_running();
  // The return value is false even for the request that starts the stop, so only the flag shows
  // that it acted.
  EXPECT_FALSE(ConsoleControlHandler(CONSOLE_CTRL_C));
  EXPECT_TRUE(ps.stopping);
  EXPECT_FALSE(ConsoleControlHandler(CONSOLE_CLOSE));  // "Alreary trying to stop"
  EXPECT_FALSE(ConsoleControlHandler(1));              // not handled, no action
  ps.stopping = false;
}

}  // namespace
