#include "dispatcher/devices/ser_settings.h"

#include <cctype>
#include <charconv>
#include <vector>

namespace devices {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool parse_uint(std::string_view s, uint32_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be digits: "96x" stops early and is refused, and a number beyond 32 bits
  // comes back with an error code.
  return ec == std::errc() && end == s.data() + s.size();
}

// A leading port name, "COM3:" or "COM3 ", is allowed and ignored.
std::string_view skip_port_name(std::string_view s) {
  // The length test comes first so that s[3] exists. Without a digit after "com" the text is
  // returned as it came.
  if (s.size() < 4 || lower(s.substr(0, 3)) != "com" || !std::isdigit(static_cast<unsigned char>(s[3]))) return s;
  size_t i = 3;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  if (i < s.size() && s[i] == ':') return trim(s.substr(i + 1));
  if (i < s.size() && (s[i] == ' ' || s[i] == '\t')) return trim(s.substr(i));
  // A bare "COM3" leaves an empty definition, which BuildLineConfig accepts with no field set.
  if (i == s.size()) return {};
  // Another character after the digits means no port name was split off: "COM3,N" stays whole and
  // then fails as a baud rate.
  return s;
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

class Builder {
 public:
  Builder(std::string_view whole, platform::SerialLineConfig& out) : whole_(whole), out_(out) {}

  bool baud(std::string_view v) {
    uint32_t n = 0;
    // Zero is refused before the abbreviations are looked up. Numbers outside the table pass
    // unchanged, so 19 becomes 19200 while 57600 stays 57600; whether the port supports the speed
    // is not checked here.
    if (!parse_uint(v, n) || n == 0) return fail("baud rate", v);
    // The mode syntax's two-digit abbreviations.
    switch (n) {
      case 11: n = 110; break;
      case 15: n = 150; break;
      case 30: n = 300; break;
      case 60: n = 600; break;
      case 12: n = 1200; break;
      case 24: n = 2400; break;
      case 48: n = 4800; break;
      case 96: n = 9600; break;
      case 19: n = 19200; break;
      default: break;
    }
    out_.baud = n;
    return true;
  }
  bool parity(std::string_view v) {
    std::string p = lower(v);
    // The length test guards p[0] against an empty value, such as the one from "parity=".
    if (p.size() != 1 || std::string_view("neoms").find(p[0]) == std::string_view::npos) return fail("parity", v);
    out_.parity = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
    return true;
  }
  bool data(std::string_view v) {
    uint32_t n = 0;
    if (!parse_uint(v, n) || n < 5 || n > 8) return fail("data bits", v);
    out_.dataBits = static_cast<int>(n);
    return true;
  }
  bool stop(std::string_view v) {
    // Stop bits are kept in tenths so that 1.5 fits an integer as 15. The text must match exactly;
    // "1.0" is refused.
    if (v == "1") out_.stopBits = 10;
    else if (v == "1.5") out_.stopBits = 15;
    else if (v == "2") out_.stopBits = 20;
    else return fail("stop bits", v);
    return true;
  }
  // Switches of the named form that concern flow control: checked, not
  // applied (only speed and framing are taken from the text).
  bool flow(std::string_view key, std::string_view v) {
    std::string value = lower(v);
    bool ok = value == "on" || value == "off";
    // The extra words depend on the key: "rts=tg" passes, "dtr=tg" fails, and the remaining keys
    // take only on or off.
    if (key == "dtr") ok = ok || value == "hs";
    if (key == "rts") ok = ok || value == "hs" || value == "tg";
    return ok || fail(std::string(key).c_str(), v);
  }

  // Returns false so that a check can end with "return fail(...)". The message quotes the whole
  // definition as given, port name included, next to the offending value.
  bool fail(const char* field, std::string_view v) {
    error = std::string(field) + " " + quoted(v) + " in " + quoted(whole_);
    return false;
  }

  std::string error;

 private:
  std::string_view whole_;
  platform::SerialLineConfig& out_;
};

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    // Empty fields are kept because position gives a field its meaning: "9600,,8" yields three
    // fields, the middle one empty. The views point into the caller's text and must not outlive
    // it.
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

}  // namespace

std::string BuildLineConfig(std::string_view definition, platform::SerialLineConfig& out) {
  platform::SerialLineConfig config;
  Builder b(definition, config);
  std::string_view text = skip_port_name(trim(definition));

  if (text.find('=') != std::string_view::npos) {
    // Named form: blank-separated key=value words.
    size_t pos = 0;
    while (pos < text.size()) {
      while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
      if (pos == text.size()) break;
      size_t end = pos;
      while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
      std::string_view word = text.substr(pos, end - pos);
      pos = end;
      size_t eq = word.find('=');
      if (eq == std::string_view::npos || eq == 0) {
        b.fail("field", word);
        return b.error;
      }
      std::string key = lower(word.substr(0, eq));
      std::string_view value = word.substr(eq + 1);
      bool ok = true;
      if (key == "baud") ok = b.baud(value);
      else if (key == "parity") ok = b.parity(value);
      else if (key == "data") ok = b.data(value);
      else if (key == "stop") ok = b.stop(value);
      else if (key == "to" || key == "xon" || key == "odsr" || key == "octs" || key == "dtr" || key == "rts" ||
               key == "idsr")
        ok = b.flow(key, value);
      else ok = b.fail("key", word.substr(0, eq));
      if (!ok) return b.error;
    }
  } else if (!text.empty()) {
    // Comma form: baud[,parity[,data[,stop[,handshake]]]], empty fields kept.
    auto fields = split(text, ',');
    if (fields.size() > 5) {
      b.fail("field", trim(fields[5]));
      return b.error;
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      std::string_view f = trim(fields[i]);
      if (f.empty()) continue;
      bool ok = true;
      switch (i) {
        case 0: ok = b.baud(f); break;
        case 1: ok = b.parity(f); break;
        case 2: ok = b.data(f); break;
        case 3: ok = b.stop(f); break;
        default: {
          // "x" (XON/XOFF) or "p" (hardware handshake): flow control, not applied.
          std::string h = lower(f);
          ok = h == "x" || h == "p" || b.fail("handshake", f);
        }
      }
      if (!ok) return b.error;
    }
  }
  // As the mode command has it: 110 baud without a stop-bit field sends two.
  if (config.baud == 110u && !config.stopBits) config.stopBits = 20;
  out = config;
  return {};
}

SettingsFields SplitSettings(std::string_view text) {
  SettingsFields f;
  // Without a semicolon, first is npos: the whole text is the definition and the mode stays empty.
  // "9600,N,8,1;none;x" gives the mode "none". Blanks are not trimmed, so "; none" yields " none",
  // which differs from kRawModeWord.
  size_t first = text.find(';');
  f.definition = std::string(text.substr(0, first));
  if (first != std::string_view::npos) {
    std::string_view rest = text.substr(first + 1);
    f.mode = std::string(rest.substr(0, rest.find(';')));
  }
  return f;
}

}  // namespace devices
