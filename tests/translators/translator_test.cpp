// The rule engine, the pass-through, SITA and ARINC translators, driven by
// tables of packages and expected outputs.
#include "dispatcher/translators/translator.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dispatcher/translators/crc16.h"

namespace {

using translators::crc16_arc;

// Control characters spelled out so the tables read like the formats.
const std::string STX = "\x02", ETX = "\x03", DLE = "\x10", CR = "\x0D", RS = "\x1E", US = "\x1F";
// B1 stands as a string of its own because a hex escape takes in every hex digit after it:
// "\xB10A" would not be the byte B1 followed by "0A".
const std::string B1 = "\xB1";

// CRC-16/ARC bit by bit, from its definition (reflected polynomial 0xA001,
// start 0): expected values that do not come from the code under test.
uint16_t reference_crc(const std::string& bytes) {
  // Bits go through lowest first. The byte 0x80 is shifted down seven times to 1, and the eighth
  // step shifts that out and leaves 0xA001, the value the table test expects at index 0x80.
  uint16_t crc = 0;
  // The bytes must be read as unsigned: where char is signed, a byte such as B1 would be
  // sign-extended and the XOR would flip the upper half of the CRC as well.
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

// The two check bytes as they follow a frame's ETX, high byte first: a CRC of 0xBB3D gives BB,
// then 3D. The result is two bytes long even when one of them is zero.
std::string crc_bytes(const std::string& frame) {
  const uint16_t crc = reference_crc(frame);
  return {static_cast<char>(crc >> 8), static_cast<char>(crc & 0xFF)};
}

// Any mode other than "sita" and "arinc" gives the pass-through engine, so a misspelt mode in the
// table fails only through its output.
std::unique_ptr<TranslatorEngine> make(const std::string& mode) {
  if (mode == "sita") return std::make_unique<SitaCkiTranslator>();
  if (mode == "arinc") return std::make_unique<ArincCkiTranslator>();
  return std::make_unique<NoneTranslator>();
}

// One row of the table. A single engine gets all the packages in order, so a match or a frame left
// open by one package carries on into the next.
struct Case {
  // Also becomes part of the test's name, for which gtest wants unique names of letters, digits
  // and underscores.
  const char* name;
  std::string mode;
  std::vector<std::pair<std::string, std::string>> user_rules;  // added with add_framed_rule
  std::vector<std::string> packages;
  std::vector<std::string> expected;  // one output per package
};

// gtest finds this by argument-dependent lookup and then shows a failing case by its name instead
// of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The rows pin down how matching goes. An exact child wins over "?" and the choice is final: with
// "a?c" and "abd", the input "abc" takes the b branch, fails at c and comes out unchanged. A
// failure on a node with a replacement emits that replacement ("abx" gives "Yx"), but once the
// match has gone past it the raw bytes come out ("abce"). The byte that fails does not start a new
// match, so "aab" is not rewritten by a rule for "ab".
std::vector<Case> cases() {
  // For the input STX "]E0123" ETX: STX becomes STX B1 "0", the identifier "]E" with its modifier
  // "0" becomes "A", and "123" passes through.
  const std::string arinc_frame = STX + B1 + "0A123" + ETX;
  const std::string arinc_dle = STX + B1 + "01" + DLE + ETX + "2" + ETX;
  const std::string arinc_dle_crc = STX + B1 + "01" + ETX + "2" + ETX;  // escaping DLE excluded
  // Where a package ends inside a match that could still grow, its output lacks the held bytes and
  // the next one starts with their result: "xx]Q" gives "xx", then "1data" gives "7data". In ARINC
  // rows an STX inside an open frame does not restart the CRC, which runs on from the first STX.
  return {
      // Pass-through translator.
      {"none_plain", "none", {}, {"hello 123"}, {"hello 123"}},
      {"none_dle_pair", "none", {}, {DLE + STX + "x"}, {DLE + STX + "x"}},
      {"none_dle_text", "none", {}, {DLE + "A"}, {DLE + "A"}},
      {"none_dle_at_end_held", "none", {}, {"ab" + DLE, "c"}, {"ab", DLE + "c"}},
      {"none_empty_package", "none", {}, {"", "ab", ""}, {"", "ab", ""}},
      {"none_user_rule_split", "none", {{"abc", "X"}}, {"ab", "c"}, {"", "X"}},
      {"none_user_rule_fails_literal", "none", {{"abc", "X"}}, {"abd"}, {"abd"}},
      {"none_wildcard_rule", "none", {{"]Q?", "7"}}, {"]Q1data"}, {"7data"}},
      {"none_wildcard_pending", "none", {{"]Q?", "7"}}, {"xx]Q", "1data"}, {"xx", "7data"}},
      {"none_empty_user_key", "none", {{"", "Z"}}, {"abc"}, {"abc"}},
      {"none_user_rule_overrides_builtin", "none", {{DLE + STX, "Y"}}, {DLE + STX}, {"Y"}},
      {"shorter_rule_passed_not_applied", "none", {{"ab", "Y"}, {"abcd", "Z"}}, {"abce"}, {"abce"}},
      {"failure_after_replacement_node", "none", {{"ab", "Y"}, {"abcd", "Z"}}, {"abx"}, {"Yx"}},
      {"exact_child_before_wildcard", "none", {{"a?", "W"}, {"ab", "B"}}, {"ab", "ac"}, {"B", "W"}},
      {"wildcard_never_backtracks", "none", {{"a?c", "1"}, {"abd", "2"}}, {"abc"}, {"abc"}},
      {"failing_byte_not_rematched", "none", {{"ab", "X"}}, {"aab"}, {"aab"}},
      {"empty_replacement_deletes", "none", {{"ab", ""}}, {"xaby"}, {"xy"}},

      // SITA.
      {"sita_identifier", "sita", {}, {STX + "]E0123" + ETX}, {RS + STX + "A123" + CR + ETX + US}},
      {"sita_no_identifier", "sita", {}, {STX + "4711" + ETX}, {RS + STX + "4711" + CR + ETX + US}},
      {"sita_unknown_identifier", "sita", {}, {STX + "]X1"}, {STX + "]X1"}},
      {"sita_stx_stx", "sita", {}, {STX + STX}, {RS + STX + STX}},
      {"sita_dle_stx", "sita", {}, {DLE + STX}, {STX}},
      {"sita_dle_text", "sita", {}, {DLE + " " + DLE + "\x7F"}, {DLE + " " + DLE + "\x7F"}},
      {"sita_lone_etx", "sita", {}, {ETX}, {CR + ETX + US}},
      {"sita_stx_at_end", "sita", {}, {"a" + STX, "1"}, {"a", RS + STX + "1"}},
      {"sita_stx_bracket_at_end", "sita", {}, {STX + "]", "E0"}, {"", RS + STX + "A"}},
      {"sita_user_rule", "sita", {{"AB", "Q"}}, {STX + "AB1" + ETX}, {RS + STX + "Q1" + CR + ETX + US}},
      {"sita_user_rule_overrides_identifier", "sita", {{"]E?", "Z"}}, {STX + "]E0"}, {RS + STX + "Z"}},

      // ARINC.
      {"arinc_frame", "arinc", {}, {STX + "]E0123" + ETX}, {arinc_frame + "\xEF\xE2"}},
      {"arinc_text_outside_frame", "arinc", {}, {"ab" + ETX}, {"ab" + ETX}},
      {"arinc_dle_etx_in_frame", "arinc", {}, {STX + "1" + DLE + ETX + "2" + ETX},
       {arinc_dle + crc_bytes(arinc_dle_crc)}},
      {"arinc_frame_across_packages", "arinc", {}, {STX + "12", "", "34" + ETX},
       {STX + B1 + "012", "", "34" + ETX + crc_bytes(STX + B1 + "01234" + ETX)}},
      {"arinc_dle_kept", "arinc", {}, {DLE + "\x05" + DLE + "A"}, {DLE + "\x05" + DLE + "A"}},
      {"arinc_two_frames", "arinc", {}, {STX + "1" + ETX + STX + "2" + ETX},
       {STX + B1 + "01" + ETX + crc_bytes(STX + B1 + "01" + ETX) + STX + B1 + "02" + ETX +
        crc_bytes(STX + B1 + "02" + ETX)}},
      {"arinc_nested_stx_keeps_crc", "arinc", {}, {STX + "1" + STX + "2" + ETX},
       {STX + B1 + "01" + STX + B1 + "02" + ETX + crc_bytes(STX + B1 + "01" + STX + B1 + "02" + ETX)}},
  };
}

// The user rules go in after those the constructor made, so a user rule with the same key replaces
// the built-in one, as the override rows expect. In the SITA rows such a rule applies directly
// behind STX, and RS STX still precedes its replacement.
std::unique_ptr<TranslatorEngine> build(const Case& c) {
  auto t = make(c.mode);
  for (const auto& [key, replacement] : c.user_rules) t->add_framed_rule(key, replacement);
  return t;
}

class TranslatorCases : public ::testing::TestWithParam<Case> {};

TEST_P(TranslatorCases, PackagesGiveExpectedOutput) {
  const Case& c = GetParam();
  auto t = build(c);
  // The loop indexes both vectors by package, so a row with too few outputs has to stop here
  // before it reads past the end.
  ASSERT_EQ(c.packages.size(), c.expected.size());
  for (size_t i = 0; i < c.packages.size(); ++i) {
    EXPECT_EQ(t->translate(c.packages[i]), c.expected[i]) << "package " << i;
  }
}

// However the same bytes are cut into packages, the output is the same.
TEST_P(TranslatorCases, SplitAtEveryPositionGivesSameOutput) {
  const Case& c = GetParam();
  // Only the joined output is compared, so a row whose total output depends on where its packages
  // end cannot stand in this table.
  std::string whole, expected;
  for (const auto& p : c.packages) whole += p;
  for (const auto& e : c.expected) expected += e;

  EXPECT_EQ(build(c)->translate(whole), expected) << "one package";
  // Both ends are included: cut 0 sends an empty package first, and a cut at the full size sends
  // one last.
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    // Each cut needs a fresh engine, since a pending match or an open frame from the previous
    // round would change the output.
    auto t = build(c);
    std::string out = t->translate(whole.substr(0, cut));
    out += t->translate(whole.substr(cut));
    EXPECT_EQ(out, expected) << "cut at " << cut;
  }
  auto t = build(c);
  std::string bytewise;
  for (char b : whole) bytewise += t->translate(std::string(1, b));
  EXPECT_EQ(bytewise, expected) << "byte by byte";
}

// The table's rows are named by their own name field, so a failing test can be traced to its row
// without counting.
INSTANTIATE_TEST_SUITE_P(Table, TranslatorCases, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// --- rule tables -------------------------------------------------------------

std::map<std::string, std::string> rules_of(const translator& t) {
  // Flattens the rule tree into key and replacement pairs by a depth-first walk. The strings are
  // copied, so the result stays valid when the translator passed in was a temporary.
  std::map<std::string, std::string> rules;
  std::function<void(const TranslationNode&)> walk = [&](const TranslationNode& n) {
    // Nodes without a replacement are skipped, as they are mere steps on the way to longer keys. A
    // rule that deletes its key has an empty replacement too and would not be listed.
    if (!n.replacement.empty()) rules[n.path()] = n.replacement;
    for (const auto& [key, child] : n.children) {
      // The walk also checks the tree's links: each child must point back to this node and carry
      // the key it is filed under.
      EXPECT_EQ(child->parent, &n);
      EXPECT_EQ(child->key, key);
      walk(*child);
    }
  };
  walk(t.root());
  return rules;
}

// The "?" stands for the modifier, any one byte. "]R?" and "]S?" share the code 2, so a code does
// not lead back to one identifier.
const std::vector<std::pair<std::string, std::string>> kIdentifierCodes = {
    {"]z?", "8"}, {"]Q?", "7"}, {"]L?", "6"}, {"]d?", "4"}, {"]C?", "5"},
    {"]A?", "3"}, {"]E?", "A"}, {"]I?", "1"}, {"]R?", "2"}, {"]S?", "2"},
};

TEST(TranslatorTables, Sita44Rules) {
  std::map<std::string, std::string> expected{{STX, RS + STX}, {ETX, CR + ETX + US}};
  for (const auto& [id, code] : kIdentifierCodes) expected[STX + id] = RS + STX + code;
  // The strings are built by count and character because x starts at 0: a literal would end at the
  // NUL, while this gives a one-byte string. SITA drops the escaping DLE and keeps the byte behind
  // it.
  for (int x = 0; x < 0x20; ++x) expected[DLE + std::string(1, char(x))] = std::string(1, char(x));
  // 2 rules for STX and ETX, 10 identifiers and 32 escaped control characters. The count also
  // shows that no two keys above fell together in the map.
  EXPECT_EQ(expected.size(), 44u);
  EXPECT_EQ(rules_of(SitaCkiTranslator()), expected);
}

TEST(TranslatorTables, ArincRules) {
  std::map<std::string, std::string> expected{{STX, STX + B1 + "0"}, {ETX, ETX}, {DLE, DLE}};
  for (const auto& [id, code] : kIdentifierCodes) expected[STX + id] = STX + B1 + "0" + code;
  // Unlike SITA, ARINC passes the DLE on together with the byte it escapes.
  for (int x = 0; x < 0x20; ++x) expected[DLE + std::string(1, char(x))] = DLE + std::string(1, char(x));
  EXPECT_EQ(rules_of(ArincCkiTranslator()), expected);
}

TEST(TranslatorTables, NoneHasOnlyDleRules) {
  // STX and ETX have no rule here, so they pass as ordinary text.
  std::map<std::string, std::string> expected{{DLE, DLE}};
  for (int x = 0; x < 0x20; ++x) expected[DLE + std::string(1, char(x))] = DLE + std::string(1, char(x));
  NoneTranslator t;
  EXPECT_EQ(rules_of(t), expected);
  EXPECT_EQ(t.mode(), "none");
}

TEST(TranslatorTables, EveryIdentifierTranslatesWithAnyModifier) {
  for (const auto& [id, code] : kIdentifierCodes) {
    // The list includes "?" itself and STX, since the wildcard has to take a control character as
    // readily as a digit.
    for (char modifier : {'0', '9', 'x', '?', '\x02'}) {
      SitaCkiTranslator t;
      // The first two characters leave out the "?" and the modifier takes its place: "]E?" with
      // "9" sends STX "]E942" ETX and expects "A42" inside the frame.
      std::string in = STX + id.substr(0, 2) + modifier + "42" + ETX;
      EXPECT_EQ(t.translate(in), RS + STX + code + "42" + CR + ETX + US) << id << " " << int(modifier);
    }
  }
}

// --- engine details ----------------------------------------------------------

TEST(Translator, EmptyPackageLeavesPendingMatch) {
  SitaCkiTranslator t;
  // STX has a replacement of its own, but "]" may still lead to an identifier, so nothing comes
  // out yet.
  EXPECT_EQ(t.translate(STX + "]"), "");
  EXPECT_TRUE(t.pending());
  EXPECT_EQ(t.translate(""), "");
  EXPECT_TRUE(t.pending());
  EXPECT_EQ(t.translate("E0"), RS + STX + "A");
  EXPECT_FALSE(t.pending());
}

TEST(Translator, AddRuleOverwritesAndEmptyKeyChangesNothing) {
  translator t;
  t.add_rule("ab", "1");
  t.add_rule("ab", "2");
  t.add_rule("", "zzz");
  // An empty key would end at the root itself, so the root is looked at directly.
  EXPECT_TRUE(t.root().replacement.empty());
  EXPECT_EQ(t.translate("ab"), "2");
}

TEST(Translator, BaseWithoutRulesPassesEverything) {
  translator t;
  // Built byte by byte so that the NUL is part of it. The base engine has no DLE rule either.
  const std::string all = [] {
    std::string s;
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
    return s;
  }();
  EXPECT_EQ(t.translate(all), all);
}

TEST(Translator, LeafEmittedAtEndOfBlock) {
  SitaCkiTranslator t;
  // The node reached by the modifier has no children, so no further byte could change the match
  // and the output need not wait for the next package.
  EXPECT_EQ(t.translate(STX + "]E0"), RS + STX + "A");
  EXPECT_FALSE(t.pending());
}

// --- ARINC output stage ------------------------------------------------------

TEST(Arinc, CrcStateAcrossPackages) {
  ArincCkiTranslator t;
  EXPECT_EQ(t.translate(STX + "12"), STX + B1 + "012");
  EXPECT_TRUE(t.in_frame());
  // The CRC runs over the bytes sent, with B1 and "0" in it, not over the bytes received.
  EXPECT_EQ(t.crc(), reference_crc(STX + B1 + "012"));
  const std::string rest = t.translate("3" + ETX);
  // ETX is counted before the check bytes are appended. After that the state returns to 0 for the
  // next frame.
  EXPECT_EQ(rest, "3" + ETX + crc_bytes(STX + B1 + "0123" + ETX));
  EXPECT_FALSE(t.in_frame());
  EXPECT_EQ(t.crc(), 0);
}

TEST(Arinc, CrcBytesAreNotExamined) {
  // Find a frame whose CRC holds an STX, DLE or ETX byte: it must not open a
  // frame, escape or close anything.
  for (int n = 0; n < 5000; ++n) {
    const std::string body = std::to_string(n);
    const std::string frame = STX + B1 + "0" + body + ETX;
    const std::string crc = crc_bytes(frame);
    // Most bodies are passed over; the first whose check bytes include one of the three control
    // characters is tested and ends the loop.
    if (crc.find_first_of(STX + ETX + DLE) == std::string::npos) continue;
    ArincCkiTranslator t;
    // The trailing "z" ETX is the probe: had an STX among the check bytes opened a frame, this ETX
    // would be followed by two more check bytes.
    EXPECT_EQ(t.translate(STX + body + ETX + "z" + ETX), frame + crc + "z" + ETX) << body;
    EXPECT_FALSE(t.in_frame());
    return;
  }
  FAIL() << "no frame with a control byte in its CRC found";
}

TEST(Crc16Arc, CheckValueAndTable) {
  // 0xBB3D is the published check value of CRC-16/ARC for these nine digits. The first argument is
  // the CRC so far, 0 at the start.
  EXPECT_EQ(crc16_arc(0, "123456789"), 0xBB3D);
  EXPECT_EQ(reference_crc("123456789"), 0xBB3D) << "the tests' own reference";
  EXPECT_EQ(crc16_arc(0, ""), 0);
  EXPECT_EQ(translators::kCrc16ArcTable[0], 0x0000);
  // An entry is the CRC of its index taken as a single byte, so these values can be worked out
  // with reference_crc.
  EXPECT_EQ(translators::kCrc16ArcTable[1], 0xC0C1);
  EXPECT_EQ(translators::kCrc16ArcTable[0x80], 0xA001);
  EXPECT_EQ(translators::kCrc16ArcTable[0xFF], 0x4040);
  // Running over split data equals one pass.
  EXPECT_EQ(crc16_arc(crc16_arc(0, "1234"), "56789"), 0xBB3D);
}

}  // namespace
