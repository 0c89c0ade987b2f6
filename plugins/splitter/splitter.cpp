#include "plugins/splitter/splitter.h"

#include <array>
#include <new>

namespace splitter {

using namespace std::string_view_literals;

// In the three marked kinds the start marker ends in STX and the end marker begins with ETX;
// DropWhatStartsNoRecord and TakeMarked depend on that.
const Kind kMsr = {"MSR", "\x0E\x02"sv, "\x03\x0F"sv, "msr_port"};
const Kind kOcr = {"OCR", "\x1C\x02"sv, "\x03\x1D"sv, "ocr_port"};
const Kind kBcr = {"BCR", "\x1E\x02"sv, "\x03\x1F"sv, "bcr_port"};
const Kind kPlainBarcode = {"barcode", "\x02"sv, "\x03"sv, "bcr_port"};

std::string_view travelsky_code(std::string_view identifier) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTable = {{
      {"]z", "V"}, {"]Q", "5"}, {"]L", "6"}, {"]d", "4"}, {"]C", "7"}, {"]A", "3"},
      {"]E", "A"}, {"]I", "1"}, {"]R", "2"}, {"]S", "9"}, {"]l", "0"},
  }};
  // The comparison is case-sensitive: "]L" gives "6" but "]l" gives "0".
  for (const auto& [id, code] : kTable)
    if (id == identifier) return code;
  return {};
}

namespace {

constexpr char kStx = 0x02;
constexpr char kEtx = 0x03;
constexpr char kCr = 0x0D;

// The complete records standing in `prefix`, in order; everything else in it
// is left out. A start marker without its end marker is skipped.
std::string complete_records(std::string_view prefix, bool travelsky) {
  std::array<const Kind*, 4> kinds = {&kMsr, &kOcr, &kBcr, travelsky ? &kPlainBarcode : nullptr};
  std::string kept;
  size_t at = 0;
  while (at < prefix.size()) {
    const Kind* first = nullptr;
    size_t first_at = std::string_view::npos;
    for (const Kind* kind : kinds) {
      if (!kind) continue;
      const size_t s = prefix.find(kind->start, at);
      // The lowest start wins. For 1E 02 the BCR marker is found at 0 and the plain STX at 1, so
      // the frame counts as BCR.
      if (s < first_at) {
        first_at = s;
        first = kind;
      }
    }
    if (!first) break;
    const size_t e = prefix.find(first->end, first_at + first->start.size());
    if (e == std::string_view::npos) {
      at = first_at + 1;
      continue;
    }
    const size_t after = e + first->end.size();
    kept.append(prefix.substr(first_at, after - first_at));
    at = after;
  }
  return kept;
}

}  // namespace
}  // namespace splitter

using splitter::Kind;

void CSplitterBase::Init() {
  received.clear();
  for (const Kind* kind : {&splitter::kMsr, &splitter::kOcr, &splitter::kBcr}) {
    if (config.get(kind->port_key).empty())
      plugin_log(0, "%s is not set: %s records go to a port without a name, which the host rejects", kind->port_key,
                 kind->name);
  }
}

void CSplitterBase::DropWhatStartsNoRecord(bool travelsky) {
  const std::array<const Kind*, 4> kinds = {&splitter::kMsr, &splitter::kOcr, &splitter::kBcr,
                                            travelsky ? &splitter::kPlainBarcode : nullptr};
  for (;;) {
    const Kind* first = nullptr;
    size_t first_at = std::string::npos;
    for (const Kind* kind : kinds) {
      if (!kind) continue;
      const size_t at = received.find(kind->start);
      if (at < first_at) {
        first_at = at;
        first = kind;
      }
    }
    if (!first) {
      // Only a last byte that may begin a start marker can still matter.
      bool keep = false;
      for (const Kind* kind : kinds)
        if (kind && !received.empty() && received.back() == kind->start.front()) keep = true;
      received.erase(0, received.size() - (keep ? 1 : 0));
      return;
    }
    received.erase(0, first_at);
    if (received.size() <= splitter::kMaxPending) return;
    // No end marker within the bound: this start marker began no record.
    plugin_log(0, "%s record still without its end marker after %zu bytes: its start marker is dropped", first->name,
               received.size());
    received.erase(0, first->start.size());
  }
}

CSplitterBase::Found CSplitterBase::Take(const Kind& kind, std::string& record, bool travelsky) {
  const size_t a = received.find(kind.start);
  if (a == std::string::npos) return Found::none;
  // The end marker is looked for after the start marker, so a stray end
  // marker in front cannot cut a record short.
  const size_t b = received.find(kind.end, a + kind.start.size());
  if (b == std::string::npos) return Found::pending;
  const size_t after = b + kind.end.size();
  record = received.substr(a, after - a);
  if (record.find(kind.start, kind.start.size()) < record.size() - kind.end.size())
    plugin_log(0, "%s record of %zu bytes holds a second start marker: an earlier record was cut short", kind.name,
               record.size());
  // Complete records of other kinds in front would be lost with the prefix;
  // they stay for their own extraction.
  const std::string kept = splitter::complete_records(std::string_view(received).substr(0, a), travelsky);
  if (a > kept.size())
    plugin_log(2, "%zu bytes outside any record are dropped before a %s record", a - kept.size(), kind.name);
  received = kept + received.substr(after);
  return Found::taken;
}

void CSplitterBase::Send(const Kind& kind, const std::string& record) const {
  plugin_log(3, "%s record of %zu bytes -> %s", kind.name, record.size(), config.get(kind.port_key).c_str());
  VSerialWrite(config.get(kind.port_key), record);
}

void CDefaultSplitter::OnReadData(const std::string& /*port*/, const std::string& input, std::string& /*output*/) {
  received += input;
  for (const Kind* kind : {&splitter::kMsr, &splitter::kOcr, &splitter::kBcr}) {
    std::string record;
    const Found found = Take(*kind, record, false);
    if (found == Found::none) continue;
    if (found == Found::taken) Send(*kind, record);
    break;
  }
  DropWhatStartsNoRecord(false);
}

// Also true for a pending record, which keeps OnReadData from trying later kinds.
bool CTravelSkySplitter::TakeMarked(const Kind& kind) {
  std::string record;
  const Found found = Take(kind, record, true);
  if (found == Found::none) return false;
  if (found == Found::taken) {
    // From the STX through the ETX: without the first byte of the start
    // marker and the last byte of the end marker.
    record = record.substr(1, record.size() - 2);
    // Compares addresses, so callers must pass kMsr itself, not a copy. The CR lands just before
    // the ETX.
    if (&kind == &splitter::kMsr) record.insert(record.size() - 1, 1, splitter::kCr);
    Send(kind, record);
  }
  return true;
}

void CTravelSkySplitter::TakePlainBarcode() {
  const size_t a = received.find(splitter::kStx);
  if (a == std::string::npos) return;
  const size_t b = received.find(splitter::kEtx, a + 1);
  if (b == std::string::npos) return;
  const std::string frame = received.substr(a, b + 1 - a);
  // The frame leaves the buffer before it is checked, so a rejected one is not met again.
  received.erase(0, b + 1);
  // STX, three identifier characters and ETX make 5.
  if (frame.size() < 5) {
    plugin_log(0, "Barcode frame of %zu bytes is too short for a symbology identifier and is dropped", frame.size());
    return;
  }
  const std::string identifier = frame.substr(1, 2);
  const std::string_view code = splitter::travelsky_code(identifier);
  if (code.empty()) {
    plugin_log(0, "Barcode with unknown symbology identifier \"%s\" is dropped", identifier.c_str());
    return;
  }
  std::string record(1, splitter::kStx);
  record.append(code);
  // For a std::string the 4 is a start position, not a count: STX, the identifier pair and the
  // character after it are skipped. STX ]E0123 ETX is sent as STX A123 ETX.
  record.append(frame, 4);
  Send(splitter::kPlainBarcode, record);
}

void CTravelSkySplitter::OnReadData(const std::string& /*port*/, const std::string& input,
                                    std::string& /*output*/) {
  received += input;
  if (!TakeMarked(splitter::kMsr) && !TakeMarked(splitter::kOcr) && !TakeMarked(splitter::kBcr)) TakePlainBarcode();
  DropWhatStartsNoRecord(true);
}

CPluginBase* CPluginManagerSplitter::CreatePlugin(const PluginHostCallbacks* host) {
  const std::string protocol = config.get("protocol");
  // The match is exact and case-sensitive. With nothrow, a failed allocation returns null.
  if (protocol == "TravelSky") return new (std::nothrow) CTravelSkySplitter(host, config);
  if (!protocol.empty())
    plugin_log(0, "protocol \"%s\" is not \"TravelSky\": the default format is used", protocol.c_str());
  return new (std::nothrow) CDefaultSplitter(host, config);
}
