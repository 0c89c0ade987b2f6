#pragma once
// Where the LAN devices' passphrase comes from: the port's section, or the
// service section for all ports, as `passphrase_file` (a file readable by
// root only, holding the text on its first line) or `passphrase`. The text
// is never logged.
#include <string>

class c_config;

namespace crypto {

// True and `out` set when a passphrase is configured for `section`; false
// when none is (nothing logged) or the named file cannot be used (an error
// line naming the file). Warns when the file is readable by group or
// others, or when the text lacks the LAN devices' form.
bool LoadPassphrase(const c_config& config, const std::string& section, std::string& out);

// The LAN devices' form: 17 printable ASCII characters, the tenth a colon.
bool PassphraseHasDeviceForm(const std::string& text);

}  // namespace crypto
