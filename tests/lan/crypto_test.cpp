// SHA-1 and DES against published vectors and against OpenSSL's command line.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <random>
#include <string>

#include "dispatcher/lan/crypto_des.h"
#include "dispatcher/lan/sha1.h"
#include "support/test_util.h"

namespace {

// Checks the SHA-1 and DES code at three levels: fixed vectors, edge cases of padding and
// passphrases, and random data compared with the openssl command line. The helpers turn bytes into
// hex text and hex text into integers or keys, so expected values can be written as strings. The
// last test works through files in a temporary directory and a shell, and fails rather than skips
// when openssl cannot do DES.
std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}
template <class C>
std::string hex(const C& c) {
  return hex(c.data(), c.size());
}

uint64_t u64(const char* h) { return std::stoull(h, nullptr, 16); }

crypto::DesKey key_of(const char* h) {
  crypto::DesKey k;
  uint64_t v = u64(h);
  // Fills the key from its last byte backwards, so the hex text reads in key order:
  // "133457799bbcdff1" gives k[0] = 0x13 and k[7] = 0xf1.
  for (int i = 7; i >= 0; --i, v >>= 8) k[i] = uint8_t(v);
  return k;
}

TEST(Sha1, PublishedVectors) {
  EXPECT_EQ(hex(Quennet::SHA1::of("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(Quennet::SHA1::of("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // These 56 bytes leave no room in the first 64-byte block for the 0x80 marker and the 8-byte
  // length (56 + 1 + 8 = 65), so padding spills into a second block.
  EXPECT_EQ(hex(Quennet::SHA1::of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  Quennet::SHA1 h;
  const std::string thousand(1000, 'a');
  // A million bytes in pieces of 1000, which is 15 blocks plus 40 bytes, so most pieces begin and
  // end inside a block.
  for (int i = 0; i < 1000; ++i) h.add(thousand);
  EXPECT_EQ(hex(h.finish()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Sha1, PiecewiseEqualsWhole) {
  std::string text(200, 0);
  for (size_t i = 0; i < text.size(); ++i) text[i] = char(i * 7);
  // The cuts lie around the places where buffering changes: 55 and 56 for the padding limit, 63 to
  // 65 for the block edge, and 128 for two whole blocks.
  for (size_t cut : {1, 55, 56, 63, 64, 65, 128}) {
    Quennet::SHA1 h;
    h.add(text.substr(0, cut));
    h.add(text.substr(cut));
    EXPECT_EQ(h.finish(), Quennet::SHA1::of(text)) << cut;
  }
}

TEST(Des, KnownAnswers) {
  // FIPS 81 / SP 800-17 known-answer tests and the classic worked example.
  struct Case {
    // The lowest bit of each key byte is parity, which DES ignores, so 0101010101010101 acts as an
    // all-zero key. The last two rows each set a single effective key bit.
    const char *key, *plain, *cipher;
  } cases[] = {
      {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
      {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
      {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
      {"0101010101010101", "0000000000000001", "166b40b44aba4bd6"},
      {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
      {"0101010101010102", "0000000000000000", "869efd7f9f265a09"},
  };
  for (const auto& c : cases) {
    crypto::DesBlock des(key_of(c.key));
    EXPECT_EQ(des.encrypt(u64(c.plain)), u64(c.cipher)) << c.key << " " << c.plain;
    EXPECT_EQ(des.decrypt(u64(c.cipher)), u64(c.plain)) << c.key << " " << c.plain;
  }
}

TEST(CryptoDes, PaddingAndEdges) {
  crypto::CryptoDES des;
  const std::string pass = "ABCDEFGHI:JKLMNOP";
  const crypto::Bytes five = {1, 2, 3, 4, 5}, eight = {1, 2, 3, 4, 5, 6, 7, 8};
  // Padding adds 1 to 8 bytes, each holding the count. Five bytes grow by three to 8, while a full
  // block of eight gains a whole block more, so the last byte can always be read as a count.
  auto c5 = des.Encrypt(five, pass), c8 = des.Encrypt(eight, pass);
  EXPECT_EQ(c5.size(), 8u);
  EXPECT_EQ(c8.size(), 16u);
  EXPECT_EQ(des.Decrypt(c5, pass), five);
  EXPECT_EQ(des.Decrypt(c8, pass), eight);
  // Empty input is an exception to the padding rule: it gives no block at all, in both directions.
  EXPECT_TRUE(des.Encrypt({}, pass).empty());
  EXPECT_TRUE(des.Decrypt({}, pass).empty());

  crypto::DecryptStatus st;
  EXPECT_TRUE(des.Decrypt(crypto::Bytes(12, 0x55), pass, &st).empty());
  EXPECT_EQ(st, crypto::DecryptStatus::not_block_multiple);

  // ECB: equal blocks give equal cipher blocks.
  crypto::Bytes twice(16, 0x41);
  auto ct = des.Encrypt(twice, pass);
  EXPECT_TRUE(std::equal(ct.begin(), ct.begin() + 8, ct.begin() + 8));

  // A last byte beyond a block never removes more than it should.
  crypto::DesBlock block(crypto::DeriveKey(pass));
  // Valid counts are 1 to 8. The block is enciphered directly, without the padding step, so that
  // after decryption its last byte is exactly the bad count.
  for (uint8_t last : {uint8_t(0), uint8_t(9), uint8_t(0x20), uint8_t(0xFF)}) {
    uint64_t v = block.encrypt(0x4141414141414100ull | last);
    crypto::Bytes bad(8);
    for (int i = 7; i >= 0; --i, v >>= 8) bad[i] = uint8_t(v);
    EXPECT_TRUE(des.Decrypt(bad, pass, &st).empty()) << int(last);
    EXPECT_EQ(st, crypto::DecryptStatus::bad_padding);
  }
  // A wrong passphrase does not give the plaintext back.
  EXPECT_NE(des.Decrypt(c8, "ABCDEFGHI:JKLMNOQ"), eight);
}

TEST(CryptoDes, KeyIsTheDigestsFirstEightBytes) {
  auto d = Quennet::SHA1::of("0123456789:ABCDEF");
  auto k = crypto::DeriveKey("0123456789:ABCDEF");
  // The range compared is the key's 8 bytes; the remaining 12 bytes of the digest are not looked
  // at.
  EXPECT_TRUE(std::equal(k.begin(), k.end(), d.begin()));
}

TEST(CryptoDes, WholePathGivesAFixedVector) {
  // Made outside this code, with OpenSSL 3.0: the key is the first eight
  // bytes of `openssl dgst -sha1` of the passphrase (74cc28f49bcf6064), the
  // cipher text that of `openssl enc -des-ecb -K 74cc28f49bcf6064`.
  const std::string pass = "0123456789:ABCDEF";
  auto bytes = [](const std::string& s) { return crypto::Bytes(s.begin(), s.end()); };
  // The parity bits are left as the digest has them: 0x74 has four one bits, although DES parity
  // is odd.
  EXPECT_EQ(hex(crypto::DeriveKey(pass)), "74cc28f49bcf6064");
  EXPECT_EQ(hex(crypto::CryptoDES().Encrypt(bytes("Now is the time"), pass)), "156e0d37ce965a1929f3a8df392bbe35");
  EXPECT_EQ(hex(crypto::CryptoDES().Encrypt(bytes("12345678"), pass)), "ea52129f23bef68ed2f4906a364d692f");
  crypto::Bytes cipher = {0x15, 0x6e, 0x0d, 0x37, 0xce, 0x96, 0x5a, 0x19, 0x29, 0xf3, 0xa8, 0xdf, 0x39, 0x2b, 0xbe, 0x35};
  EXPECT_EQ(crypto::CryptoDES().Decrypt(cipher, pass), bytes("Now is the time"));
}

// Runs a shell command, returns its exit status and standard output.
int run(const std::string& cmd, std::string& out) {
  out.clear();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  // A child ended by a signal gives -1, the same as a failed popen, so neither can pass for exit
  // status 0.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(CryptoDes, AgreesWithOpenSsl) {
  testutil::TempRoot root;
  std::string out;
  // DES lives in the legacy provider of OpenSSL 3. Naming a provider stops the default one from
  // loading by itself, so both are named.
  const std::string legacy = "openssl enc -des-ecb -provider legacy -provider default";
  // The final echo makes the shell itself succeed, so the probe's result is the first character
  // printed, not the exit status; both are checked.
  if (run("openssl version >/dev/null 2>&1 && echo | " + legacy + " -K 0101010101010101 >/dev/null 2>&1; echo $?",
          out) != 0 ||
      out.rfind("0", 0) != 0)
    FAIL() << "openssl with the legacy provider (DES) is not available; scripts/bootstrap installs it";
  // The fixed seed repeats the same passphrases and payloads on each run, so a failure can be
  // reproduced.
  std::mt19937 rng(20261214);
  for (int round = 0; round < 12; ++round) {
    std::string pass(17, 'x');
    // Gives 0x21 to 0x7E, the printable characters without the space.
    for (auto& c : pass) c = char(0x21 + rng() % 94);
    pass[9] = ':';
    crypto::Bytes data(rng() % 300);
    for (auto& b : data) b = uint8_t(rng());
    const std::string file = root / "data.bin";
    testutil::write_file(file, std::string(data.begin(), data.end()));
    // No newline is added, because dgst hashes the whole file and the digest would then differ
    // from that of the passphrase.
    testutil::write_file(root / "pass.txt", pass);

    // With -r the digest comes first on the line, so its 40 hex digits can be cut from the front.
    ASSERT_EQ(run("openssl dgst -sha1 -r < " + root / "pass.txt", out), 0);
    EXPECT_EQ(out.substr(0, 40), hex(Quennet::SHA1::of(pass)));
    ASSERT_EQ(run("openssl dgst -sha1 -r < " + file, out), 0);
    EXPECT_EQ(out.substr(0, 40), hex(Quennet::SHA1::of(std::string(data.begin(), data.end()))));

    const std::string key = hex(crypto::DeriveKey(pass));
    ASSERT_EQ(run(legacy + " -K " + key + " -in " + file + " 2>/dev/null", out), 0);
    auto mine = crypto::CryptoDES().Encrypt(data, pass);
    // openssl would pad an empty file to one 8-byte block, so the two outputs cannot be compared
    // here.
    if (data.empty()) {
      EXPECT_TRUE(mine.empty());  // an empty payload stays empty on the wire
      continue;
    }
    EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(out.data()), out.size()), hex(mine)) << data.size();
    testutil::write_file(root / "cipher.bin", std::string(mine.begin(), mine.end()));
    // The other direction: openssl deciphers our output and strips the padding, and exits with an
    // error if that padding is malformed.
    ASSERT_EQ(run(legacy + " -d -K " + key + " -in " + root / "cipher.bin" + " 2>/dev/null", out), 0);
    EXPECT_EQ(out, std::string(data.begin(), data.end()));
  }
}

}  // namespace
