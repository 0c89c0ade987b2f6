// With no daemon program anywhere, the first operation keeps trying for about
// 60 seconds and gives up with 1167; afterwards every operation answers 1167
// at once. Real timing: this test takes a minute.
#include <chrono>

#include "platform/winerror.h"
#include "tests/portapi/api_fixture.h"

namespace {

TEST(StartSlow, NoDaemonProgramGivesUpAfterAboutSixtySeconds) {
  testutil::TempRoot root;
  std::filesystem::create_directories(root / "nobin");
  ::setenv("PATH", (root / "nobin").c_str(), 1);
  dravik::internal::StartPolicy policy;  // the real attempts and period
  policy.program_dir = root / "nobin";
  dravik::internal::set_start_policy(policy);
  cVspApiSetOnMessageCallback(&testutil::Messages::capture);

  auto t0 = std::chrono::steady_clock::now();
  cVspApi api;  // the constructor opens the control device
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::seconds(58));
  EXPECT_LE(took, std::chrono::seconds(65));
  EXPECT_TRUE(testutil::Messages::has("VSP - ERROR : Halmend - No VSP control port"));

  uint32_t v = 0;
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(api.DriverVersion(&v), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(api.Open("COM1"), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(api.OpenControlPort(), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

}  // namespace
