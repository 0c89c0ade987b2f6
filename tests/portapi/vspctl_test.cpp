// vspctl, the administrator's tool, against a fake driver daemon.
#include "platform/registry.h"
#include "support/child_process.h"
#include "tests/portapi/api_fixture.h"

namespace {

using testutil::ApiTest;

class Vspctl : public ApiTest {
 protected:
  // Runs the real program as a child process and returns its exit code. The output is collected
  // after the child has ended, and a caller that does not need one of the streams leaves its
  // pointer null.
  int run(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
    args.insert(args.begin(), KOLVANE_BIN_DIR "/vspctl");
    testutil::ChildProcess child(args);
    int rc = child.wait();
    if (out) *out = child.out();
    if (err) *err = child.err();
    return rc;
  }
};

TEST_F(Vspctl, AddListStatusDelete) {
  std::string out, err;
  // The name is given in lower case and comes back in upper case, both in the output and in the
  // driver.
  ASSERT_EQ(run({"add", "com3", "COM4"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "added COM3\nadded COM4\n");
  EXPECT_TRUE(fake_->has_port("COM3"));

  ASSERT_EQ(run({"list"}, &out, &err), 0) << err;
  EXPECT_NE(out.find("COM3"), std::string::npos) << out;
  EXPECT_NE(out.find("COM4"), std::string::npos) << out;
  EXPECT_NE(out.find("present"), std::string::npos) << out;

  ASSERT_EQ(run({"status", "COM3"}, &out, &err), 0) << err;
  EXPECT_NE(out.find("library version 400"), std::string::npos) << out;
  EXPECT_NE(out.find("driver version  400"), std::string::npos) << out;

  // Adding an existing port fails with exit code 1, which the tool keeps apart from the 2 it uses
  // for a wrong command line.
  EXPECT_EQ(run({"add", "COM3"}, &out, &err), 1);
  EXPECT_NE(err.find("add COM3: error 1"), std::string::npos) << err;

  ASSERT_EQ(run({"delete", "com3"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "deleted COM3\n");
  EXPECT_FALSE(fake_->has_port("COM3"));
  ASSERT_EQ(run({"list"}, &out, &err), 0);
  EXPECT_EQ(out.find("COM3"), std::string::npos) << out;
}

// The driver and the registry store can disagree (a delete the driver refused
// because the port was open removes the store's entries all the same): status
// shows the ports of both and marks those only one of them has.
TEST_F(Vspctl, StatusShowsDriverAndStorePortsAndMarksMismatches) {
  std::string out, err;
  ASSERT_EQ(run({"add", "COM3"}, &out, &err), 0) << err;
  // Adding the port straight to the fake bypasses the tool, so the store gets no entry for it.
  fake_->add_port("COM6");  // the driver's only
  {
    // The inner block closes the store before the tool is started and reads it from another
    // process.
    auto store = platform::RegistryStore::open_default();
    ASSERT_TRUE(store);
    ASSERT_EQ(store->set_string("SOFTWARE\\Brevault\\Virtual Serial Port\\Enum", "Port7", "COM7"), 0u);
  }
  ASSERT_EQ(run({"status"}, &out, &err), 0) << err;
  // The line break before the name and the space after it make sure a whole name at the start of a
  // line is found, so COM3 does not match COM30. For "\nCOM7 x\n" it returns "COM7 x", and without
  // a match an empty string.
  auto line_of = [&](const std::string& port) {
    size_t at = out.find("\n" + port + " ");
    return at == std::string::npos ? std::string() : out.substr(at + 1, out.find('\n', at + 1) - at - 1);
  };
  // This check has to accompany the next one, because an empty line would contain no parenthesis
  // either.
  EXPECT_NE(line_of("COM3"), "") << out;
  EXPECT_EQ(line_of("COM3").find("("), std::string::npos) << out;
  EXPECT_NE(line_of("COM6").find("(in the driver, not in the registry store)"), std::string::npos) << out;
  EXPECT_NE(line_of("COM7").find("not present"), std::string::npos) << out;
  EXPECT_NE(line_of("COM7").find("(in the registry store, not in the driver)"), std::string::npos) << out;
}

TEST_F(Vspctl, Usage) {
  std::string out, err;
  EXPECT_EQ(run({}, &out, &err), 2);
  EXPECT_NE(err.find("usage: vspctl"), std::string::npos);
  EXPECT_EQ(run({"add"}, &out, &err), 2);
  EXPECT_EQ(run({"frobnicate"}, &out, &err), 2);
  // Help that was asked for is a success and goes to standard output, while the usage text after a
  // mistake goes to standard error.
  EXPECT_EQ(run({"--help"}, &out, &err), 0);
  EXPECT_NE(out.find("usage: vspctl"), std::string::npos);
}

}  // namespace
