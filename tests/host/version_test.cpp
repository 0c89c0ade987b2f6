// The version notes: the reader on files and on the running program, and the
// "--version" answer of every program.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "kolvane_version.h"
#include "platform/version_info.h"
#include "support/child_process.h"
#include "support/test_util.h"

namespace {

using platform::VersionReader;
using platform::VersionStatus;

// Checks the version data that the programs carry as an ELF note, from the parser up to the
// command line. Hand-built note segments go to find_version_note, which must tell a missing note
// from one of the wrong size. VersionReader is then tried on the built binaries, on unsuitable
// files and on the running test itself, and at the end the answer to "--version" is compared with
// the same version text.
const std::string kBin = KOLVANE_BIN_DIR;

// One note entry: header, name padded to 4, description padded to 4.
std::string note(const std::string& name, uint32_t type, const std::string& desc) {
  std::string out;
  // The sizes are those before padding, and the name counts its closing zero: "KOLVANE" gives 8.
  uint32_t hdr[3] = {static_cast<uint32_t>(name.size() + 1), static_cast<uint32_t>(desc.size()), type};
  out.append(reinterpret_cast<const char*>(hdr), sizeof hdr);
  out += name;
  // Adds one to four zeros, so the closing zero is always there: "KOLVANE" gets 1, "KOLVAN" gets
  // 2.
  out.append(4 - name.size() % 4, '\0');
  out += desc;
  // The outer % 4 keeps a description whose size is already a multiple of 4, such as the 20 bytes
  // of the GNU case, from getting 4 more zeros.
  out.append((4 - desc.size() % 4) % 4, '\0');
  return out;
}

// Eight 16-bit numbers in the byte order of the machine, 16 bytes in all.
std::string versions(uint16_t a, uint16_t b, uint16_t c, uint16_t d, uint16_t e, uint16_t f, uint16_t g, uint16_t h) {
  uint16_t v[8] = {a, b, c, d, e, f, g, h};
  return std::string(reinterpret_cast<const char*>(v), sizeof v);
}

TEST(VersionNote, FoundAmongOtherNotesAndCheckedForSize) {
  const std::string ours = versions(2, 4, 0, 1, 2, 4, 0, 7);
  // A whole note of ours takes 12 + 8 + 16 = 36 bytes. Cut to 30, its description would reach past
  // the segment, and the note counts as not found. With a description of 0 or 8 bytes the note is
  // found, but each size has its own error.
  const struct {
    std::string segment;
    VersionStatus status;
  } cases[] = {
      {note("GNU", 3, std::string(20, 'x')) + note("KOLVANE", KOLVANE_NOTE_TYPE, ours), VersionStatus::E_OK},
      {note("KOLVANE", 7, ours), VersionStatus::E_VS_VERSION_INFO_NOT_FOUND},  // another type
      {note("KOLVAN", KOLVANE_NOTE_TYPE, ours), VersionStatus::E_VS_VERSION_INFO_NOT_FOUND},
      {note("KOLVANE", KOLVANE_NOTE_TYPE, ""), VersionStatus::E_UNABLE_TO_GET_VS_VERSION_INFO_DATA},
      {note("KOLVANE", KOLVANE_NOTE_TYPE, ours.substr(0, 8)), VersionStatus::E_UNABLE_TO_GET_VERSION_INFO},
      {note("KOLVANE", KOLVANE_NOTE_TYPE, ours).substr(0, 30), VersionStatus::E_VS_VERSION_INFO_NOT_FOUND},
      {"", VersionStatus::E_VS_VERSION_INFO_NOT_FOUND},
  };
  for (const auto& c : cases) {
    const unsigned char* desc = nullptr;
    auto data = reinterpret_cast<const unsigned char*>(c.segment.data());
    EXPECT_EQ(platform::find_version_note(data, c.segment.size(), 4, &desc), c.status);
    if (c.status == VersionStatus::E_OK) {
      ASSERT_NE(desc, nullptr);
      // The pointer must lead to the description itself, behind the header and the padded name.
      EXPECT_EQ(std::memcmp(desc, ours.data(), 16), 0);
    }
  }
}

TEST(VersionReader, ReadsTheNoteOfEveryBinary) {
  for (const char* name : {"kolvane", "tuvaro", "vspctl", "kolvane-reg", "hidsim", "libdravik.so"}) {
    VersionReader r;
    EXPECT_EQ(r.read_version((kBin + "/" + name).c_str()), 0) << name;
    EXPECT_EQ(r.file_version_text(), KOLVANE_VERSION_TEXT) << name;
    EXPECT_EQ(r.product_version_text(), KOLVANE_VERSION_TEXT) << name;
    EXPECT_EQ(r.file_version()[0], KOLVANE_VERSION_MAJOR);
    EXPECT_STREQ(r.status_text(), "E_OK");
  }
}

TEST(VersionReader, FailuresGiveTheirCodesAndNoTexts) {
  testutil::TempRoot root;
  // The first bytes of a real program: the header promises program headers
  // that are not there.
  std::string head = testutil::read_file(kBin + "/kolvane").substr(0, 64);
  // 64 bytes are the size of the ELF header of a 64-bit program.
  testutil::write_file(root / "cut", head);
  testutil::write_file(root / "text", "not a program\n");
  const struct {
    std::string path;
    int code;
    const char* text;
  } cases[] = {
      {root / "missing", 6, "E_UNABLE_TO_GET_FILE_VERSION_INFO_SIZE"},
      {root / "text", 6, "E_UNABLE_TO_GET_FILE_VERSION_INFO_SIZE"},
      {"/bin/sh", 6, "E_UNABLE_TO_GET_FILE_VERSION_INFO_SIZE"},  // an ELF program without our note
      {root / "cut", 7, "E_UNABLE_TO_GET_FILE_VERSION_INFO"},
  };
  for (const auto& c : cases) {
    VersionReader r;
    // A good read comes first, so that the reader holds texts which the failing read has to clear.
    r.read_version((kBin + "/kolvane").c_str());
    EXPECT_EQ(r.read_version(c.path.c_str()), c.code) << c.path;
    EXPECT_STREQ(r.status_text(), c.text);
    EXPECT_TRUE(r.file_version_text().empty());
    EXPECT_TRUE(r.product_version_text().empty());
  }
}

TEST(VersionReader, RunningProgramWithoutNote) {
  // This test program is not stamped.
  VersionReader r;
  // Without a path the reader looks at the running program. The code for a missing note is 1 here,
  // while a file without one gives 6.
  EXPECT_EQ(r.read_version(), 1);
  EXPECT_STREQ(r.status_text(), "E_VS_VERSION_INFO_NOT_FOUND");
}

TEST(VersionOption, EveryProgramAnswersFromItsOwnNote) {
  for (const char* name : {"kolvane", "tuvaro", "vspctl", "kolvane-reg", "hidsim"}) {
    testutil::ChildProcess p({kBin + "/" + name, "--version"});
    EXPECT_EQ(p.wait(), 0) << name;
    EXPECT_EQ(p.out(), std::string(name) + " " + KOLVANE_VERSION_TEXT + "\n");
    EXPECT_EQ(p.err(), "");
  }
}

}  // namespace
