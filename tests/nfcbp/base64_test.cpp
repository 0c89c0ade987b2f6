/*
 * Checks Base64 in both directions against published vectors, then the decoder's tolerance: absent
 * padding, foreign characters and text after the first padding sign.
 */
#include "plugins/nfcbp/base64.h"

#include <gtest/gtest.h>

namespace {

using Sovlar::Engine::Base64Decode;
using Sovlar::Engine::Base64Encode;

struct Vector {
  const char* plain;
  const char* encoded;
};
// RFC 4648, section 10.
const Vector kRfc4648[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                           {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};

TEST(Base64, Rfc4648VectorsBothWays) {
  for (const auto& v : kRfc4648) {
    EXPECT_EQ(Base64Encode(v.plain), v.encoded) << v.plain;
    EXPECT_EQ(Base64Decode(v.encoded), v.plain) << v.encoded;
  }
}

TEST(Base64, PaddingCutByTheParameterSplitDecodesTheSame) {
  for (const auto& v : kRfc4648) {
    std::string cut = v.encoded;
    // For the empty vector find_last_not_of gives npos, and npos + 1 wraps to 0, so erase(0) is
    // still valid.
    cut.erase(cut.find_last_not_of('=') + 1);
    EXPECT_EQ(Base64Decode(cut), v.plain) << cut;
  }
}

TEST(Base64, SkipsForeignCharactersAndStopsAtFirstPadding) {
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy"), "foobar");
  EXPECT_EQ(Base64Decode("Zm 9v*"), "foo");
  EXPECT_EQ(Base64Decode("Zg==Zm9v"), "f");
  EXPECT_EQ(Base64Decode("Z"), "");  // six bits make no byte
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 37 leaves remainder 1 when divided by 3, so the lengths 0, 37, 74 and so on go through both
  // padded endings and the unpadded one.
  for (size_t len = 0; len <= all.size(); len += 37) {
    std::string part = all.substr(0, len);
    EXPECT_EQ(Base64Decode(Base64Encode(part)), part) << len;
  }
  EXPECT_EQ(Base64Encode("\xFF\xFE\xFD"), "//79");
}

}  // namespace
