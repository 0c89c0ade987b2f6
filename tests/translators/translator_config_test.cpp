// Choosing a port's translator and the user's "subst" rules from the file.
#include "dispatcher/translators/translator_config.h"

#include <gtest/gtest.h>

#include <string>

#include "dispatcher/config/config.h"
#include "pluginhost/log_capture.h"
#include "support/test_util.h"

namespace {

using translators::create_translator;
using translators::make_port_translator;

// The whole value is matched after lower-casing, not a prefix of it. So "Sita" gives the "sita"
// translator, while "sita2", "raw" and the empty string give null.
TEST(TranslatorChoice, ValueComparedInLowerCase) {
  struct {
    const char* value;
    const char* mode;  // null: no translator
  } table[] = {
      {"sita", "sita"}, {"SITA", "sita"}, {"Sita", "sita"}, {"arinc", "arinc"}, {"ARINC", "arinc"},
      {"none", "none"}, {"NoNe", "none"}, {"", nullptr},    {"sita2", nullptr}, {"raw", nullptr},
  };
  for (const auto& row : table) {
    auto t = create_translator(row.value);
    if (row.mode) {
      ASSERT_NE(t, nullptr) << row.value;
      EXPECT_EQ(t->mode(), row.mode);
    } else {
      EXPECT_EQ(t, nullptr) << row.value;
    }
  }
  // The temporary unique_ptr lives until the end of the full expression, so the raw pointer is
  // still valid when the cast result is compared.
  EXPECT_NE(dynamic_cast<SitaCkiTranslator*>(create_translator("SITA").get()), nullptr);
  EXPECT_NE(dynamic_cast<ArincCkiTranslator*>(create_translator("arinc").get()), nullptr);
  EXPECT_NE(dynamic_cast<NoneTranslator*>(create_translator("none").get()), nullptr);
}

class PortTranslator : public ::testing::Test {
 protected:
  // The [kolvane] section goes first, so each test's text has to open with a section header of its
  // own. Otherwise its keys would fall under [kolvane].
  void load(const std::string& ini) {
    testutil::write_file(root_ / "k.ini", "[kolvane]\nlogfile=" + (root_ / "kolvane.log") + "\n" + ini);
    config().read(root_ / "k.ini");
  }
  // Must stay declared before log_: members are built in declaration order, and log_ is
  // constructed from root_.
  testutil::TempRoot root_;
  testutil::LogCapture log_{root_};
};

// Kept as separate strings because a hex escape swallows each hex digit after it: "\x02abc1" would
// be read as one oversized escape, not STX followed by "abc1".
const std::string STX = "\x02", ETX = "\x03", RS = "\x1E", CR = "\x0D", US = "\x1F";

TEST_F(PortTranslator, SitaWithUserRules) {
  // Four spellings of the key differ only in letter case, and each is read as a rule line.
  // SUBST=noslash is the malformed one, and it costs a warning but not the translator.
  load("[1]\ntranslator=SITA\n"
       "[translator]\nsubst=abc/X\nSubst=]Q?/Q7\nSUBST=noslash\nsUBST=x/y/z\nother=a/b\n");
  auto t = make_port_translator(config(), "1");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->mode(), "sita");
  // Framed: the rule applies right after STX and its output carries RS STX.
  EXPECT_EQ(t->translate(STX + "abc1" + ETX), RS + STX + "X1" + CR + ETX + US);
  EXPECT_EQ(t->translate(STX + "]Q5" + ETX), RS + STX + "Q7" + CR + ETX + US);  // overrides the built-in
  EXPECT_EQ(t->translate(STX + "x" + ETX), RS + STX + "y/z" + CR + ETX + US);   // split at the first "/"
  EXPECT_EQ(t->translate("abc"), "abc");                                        // not framed: no rule
  EXPECT_EQ(t->translate(STX + "q/b"), RS + STX + "q/b");                       // key "other" is no rule
  EXPECT_TRUE(log_.contains("WARN  :[translator] SUBST=noslash: no \"/\""));
}

TEST_F(PortTranslator, NonePortRulesApplyAnywhere) {
  load("[2]\ntranslator=none\n[translator]\nsubst=abc/X\nSubst=/Z\n");
  auto t = make_port_translator(config(), "2");
  ASSERT_NE(t, nullptr);
  // "ab" is a prefix of the rule "abc", so it is held back and nothing comes out. The "c" in the
  // next call completes the match and releases "X".
  EXPECT_EQ(t->translate("ab"), "");
  EXPECT_EQ(t->translate("c"), "X");
  EXPECT_EQ(t->translate("zz"), "zz");  // the empty input part added nothing
}

TEST_F(PortTranslator, LaterKeyInByteOrderWins) {
  // get_section order: "SUBST" < "Subst" < "subst".
  load("[3]\ntranslator=none\n[translator]\nsubst=ab/3\nSUBST=ab/1\nSubst=ab/2\n");
  auto t = make_port_translator(config(), "3");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->translate("ab"), "3");
}

TEST_F(PortTranslator, NoTranslatorIgnoresTheRules) {
  load("[4]\ntranslator=telex\n[5]\nhid_vid=1\n[translator]\nsubst=a/b\n");
  EXPECT_EQ(make_port_translator(config(), "4"), nullptr);
  EXPECT_EQ(make_port_translator(config(), "5"), nullptr);
  const std::string log = log_.text();
  EXPECT_NE(log.find("WARN  :[4] translator=telex: unknown translator"), std::string::npos) << log;
  // Port 5 has no translator key at all, which is a normal setup and stays silent. Only an unknown
  // name such as "telex" is worth a warning.
  EXPECT_EQ(log.find("[5]"), std::string::npos) << log;
}

TEST_F(PortTranslator, ArincWithoutRuleSection) {
  load("[6]\ntranslator=arinc\n");
  auto t = make_port_translator(config(), "6");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(translators::add_user_rules(*t, config()), 0);
  EXPECT_EQ(t->translate("plain"), "plain");
}

}  // namespace
