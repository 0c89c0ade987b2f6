/*
 * Turns configuration text into a ready translator: a port's value picks one of three rule sets,
 * then the user's substitutions from one shared section go on top. Because they are added last and
 * add_rule overwrites, a user rule whose framed input already has a rule replaces that rule's
 * output. The caller owns the result.
 */
#include "dispatcher/translators/translator_config.h"

#include "dispatcher/config/config.h"
#include "dispatcher/config/log.h"
#include "dispatcher/config/text.h"

namespace translators {

namespace {
constexpr const char* kRuleSection = "translator";
}

std::unique_ptr<TranslatorEngine> create_translator(std::string_view value) {
  const std::string mode = text::to_lower(value);
  if (mode == "sita") return std::make_unique<SitaCkiTranslator>();
  if (mode == "arinc") return std::make_unique<ArincCkiTranslator>();
  if (mode == "none") return std::make_unique<NoneTranslator>();
  return nullptr;
}

int add_user_rules(TranslatorEngine& t, const c_config& cfg) {
  if (!cfg.has_section(kRuleSection)) return 0;
  int added = 0;
  for (const auto& [key, value] : cfg.get_section(kRuleSection)) {
    if (text::to_lower(key) != "subst") continue;
    // Only the first slash splits: "a/b/c" gives input "a" and output "b/c", so an output may
    // contain slashes but an input cannot.
    const auto slash = value.find('/');
    if (slash == std::string::npos) {
      log_write(LOG_LEVEL_WARN, "[%s] %s=%s: no \"/\" between input and output, rule ignored",
                kRuleSection, key.c_str(), value.c_str());
      continue;
    }
    t.add_framed_rule(std::string_view(value).substr(0, slash),
                      std::string_view(value).substr(slash + 1));
    ++added;
  }
  return added;
}

std::unique_ptr<TranslatorEngine> make_port_translator(const c_config& cfg,
                                                       const std::string& section) {
  const std::string value = cfg.get_string(section, "translator");
  auto t = create_translator(value);
  if (!t) {
    // A missing translator is normal when the value is empty, so only a non-empty unknown name is
    // logged.
    if (!value.empty()) {
      log_write(LOG_LEVEL_WARN,
                "[%s] translator=%s: unknown translator (none, sita or arinc), port runs without one",
                section.c_str(), value.c_str());
    }
    return nullptr;
  }
  add_user_rules(*t, cfg);
  return t;
}

}  // namespace translators
