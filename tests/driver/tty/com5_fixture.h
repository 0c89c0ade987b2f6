// A private tuvaro serving COM5, with this process holding its back door as
// the dispatcher would: the base of the tests that put an application on it.
#pragma once

#include <dravik/vspapi.h>
#include <gtest/gtest.h>

#include <memory>

#include "tuvaro_fixture.h"

namespace tuvarotest {

template <class Base = ::testing::Test>
class Com5Fixture : public Base {
 protected:
  void SetUp() override {
    cVspApiSetOnMessageCallback([](const char*) {});
    ASSERT_TRUE(daemon_.start()) << "tuvaro did not come up";
    control_ = connect(daemon_.control_path());
    ASSERT_TRUE(control_);
    ASSERT_EQ(port_request(*control_, IOCTL_BACK_DOOR_ADD_PORT, "COM5"), 0u);
    api_ = std::make_unique<cVspApi>();
    ASSERT_EQ(api_->Open("COM5"), 0u);
  }
  void TearDown() override {
    api_.reset();
    control_.reset();
    if (daemon_.running()) {
      EXPECT_EQ(daemon_.stop(), 0) << daemon_.stderr_text();
    }
  }

  testutil::TempRoot root_;
  Tuvaro daemon_{root_};
  std::unique_ptr<Client> control_;
  std::unique_ptr<cVspApi> api_;
};

}  // namespace tuvarotest
