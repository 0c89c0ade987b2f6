#pragma once
// Choosing a port's translator and extending it with the user's substitution
// rules, from the configuration file.
#include <memory>
#include <string>
#include <string_view>

#include "dispatcher/translators/translator.h"

class c_config;

namespace translators {

// The translator a port's `translator` value names ("none", "sita", "arinc",
// any case), or null for any other value.
std::unique_ptr<TranslatorEngine> create_translator(std::string_view value);

// Adds one framed rule for every entry of the section "translator" whose key,
// lowered, is "subst"; the value is split at its first "/" into input and
// output. Entries without "/" add nothing. Returns the number of rules added.
int add_user_rules(TranslatorEngine& t, const c_config& cfg);

// The translator of the port configured in device section `section`, with
// the user rules added; null when the port has none.
std::unique_ptr<TranslatorEngine> make_port_translator(const c_config& cfg,
                                                       const std::string& section);

}  // namespace translators
