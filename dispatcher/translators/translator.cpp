/*
 * Rewrites a byte stream by rules held in a prefix tree, and sets up the rules of the concrete
 * translators. add_rule grows the tree; translate walks it byte by byte from cursor_, which keeps
 * its place between calls, so a key split over two blocks still matches. Finished pieces leave
 * through emit, which ArincCkiTranslator replaces to add a checksum to each frame. An object
 * therefore carries the state of one stream and cannot be shared between streams.
 */
#include "dispatcher/translators/translator.h"

#include "dispatcher/translators/crc16.h"

#include <algorithm>
#include <array>

using namespace translators;

// --- TranslationNode -------------------------------------------------------

const TranslationNode* TranslationNode::next(char c) const {
  // An exact child wins over the wildcard, and the choice is final: the walk does not come back to
  // try the wildcard when the exact branch fails later.
  auto it = children.find(c);
  if (it == children.end()) it = children.find(kWildcard);
  return it == children.end() ? nullptr : it->second.get();
}

// Climbs from this node to the root, so the keys arrive backwards. Only the part added here is
// reversed; text already in out stays as it is. A wildcard node contributes its key, not the input
// byte it matched.
void TranslationNode::append_path(std::string& out) const {
  const size_t start = out.size();
  for (const TranslationNode* n = this; n->parent != nullptr; n = n->parent) out.push_back(n->key);
  std::reverse(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
}

std::string TranslationNode::path() const {
  std::string p;
  append_path(p);
  return p;
}

// --- translator ------------------------------------------------------------

translator::translator() : cursor_(&root_) {}

// Keys with a common start share nodes, and adding a key again overwrites its replacement. Empty
// keys are ignored, which is how the empty frame and close rules of the "none" mode drop out.
void translator::add_rule(std::string_view key, std::string_view replacement) {
  if (key.empty()) return;
  TranslationNode* node = &root_;
  for (char c : key) {
    auto& child = node->children[c];
    if (!child) {
      child = std::make_unique<TranslationNode>();
      child->parent = node;
      child->key = c;
    }
    node = child.get();
  }
  node->replacement.assign(replacement);
}

std::string translator::translate(std::string_view input) {
  std::string output;
  translate(input, output);
  return output;
}

void translator::translate(std::string_view input, std::string& output) {
  while (!input.empty()) step(input, output);
}

void translator::emit(std::string_view /*matched*/, std::string_view replacement,
                      std::string& output) {
  output.append(replacement);
}

// Returns after a failed match or when the input runs out, holding back a match that has only
// begun. With SITA, a block ending in STX yields nothing for that byte yet; if A comes next the
// output is RS STX A, and if ]C1 comes next it is RS STX 5.
void translator::step(std::string_view& input, std::string& output) {
  for (;;) {
    // A leaf completes its match at once, even at the very end of a block.
    if (cursor_->leaf()) {
      matched_.clear();
      cursor_->append_path(matched_);
      emit(matched_, cursor_->replacement, output);
      cursor_ = &root_;
    }
    if (input.empty()) return;
    const char c = input.front();
    input.remove_prefix(1);
    if (const TranslationNode* child = cursor_->next(c)) {
      cursor_ = child;
      continue;
    }
    // No way on: the consumed bytes leave as the node's replacement or, without
    // one, literally, followed by the failing byte (which is not matched again).
    matched_.clear();
    cursor_->append_path(matched_);
    matched_.push_back(c);
    if (cursor_->replacement.empty()) {
      emit(matched_, matched_, output);
    } else {
      base_ = cursor_->replacement;
      base_.push_back(c);
      emit(matched_, base_, output);
    }
    cursor_ = &root_;
    return;
  }
}

// --- TranslatorEngine ------------------------------------------------------

namespace {

struct Identifier {
  const char* key;
  const char* code;
};

// Symbology identifiers after STX: "]" + letter + any modifier, which is dropped.
constexpr std::array<Identifier, 10> kIdentifiers{{
    {"]z?", "8"},
    {"]Q?", "7"},
    {"]L?", "6"},
    {"]d?", "4"},
    {"]C?", "5"},
    {"]A?", "3"},
    {"]E?", "A"},
    {"]I?", "1"},
    {"]R?", "2"},
    {"]S?", "2"},
}};

}  // namespace

TranslatorEngine::TranslatorEngine(std::string_view mode, std::string_view in_prefix,
                                   std::string_view out_prefix, std::string_view close_key,
                                   std::string_view close_replacement)
    : mode_(mode),
      in_prefix_(in_prefix),
      out_prefix_(out_prefix),
      close_key_(close_key),
      close_replacement_(close_replacement) {
  if (mode_ != "none") {
    for (const auto& id : kIdentifiers) add_framed_rule(id.key, id.code);
  }
  // Rule for the bare prefix: a frame start followed directly by ordinary data still gets
  // out_prefix_.
  add_framed_rule("", "");
  add_rule(close_key_, close_replacement_);
  // DLE + control character is always consumed as one unit: SITA unescapes it,
  // the others keep the pair (and a lone DLE stays a DLE).
  const bool sita = mode_ == "sita";
  // Pairing keeps an escaped ETX away from the close rule: in SITA, DLE ETX gives ETX, while a
  // plain ETX gives CR ETX US. The explicit lengths keep the NUL byte when x is 0.
  for (int x = 0x00; x <= 0x1F; ++x) {
    const char pair[2] = {DLE, static_cast<char>(x)};
    if (sita) {
      add_rule(std::string_view(pair, 2), std::string_view(pair + 1, 1));
    } else {
      add_rule(std::string_view(pair, 2), std::string_view(pair, 2));
      add_rule(std::string_view(pair, 1), std::string_view(pair, 1));
    }
  }
}

TranslatorEngine::~TranslatorEngine() = default;

// For SITA, "]C?" with "5" becomes the key STX ] C ? and the replacement RS STX 5.
void TranslatorEngine::add_framed_rule(std::string_view key, std::string_view replacement) {
  std::string k = in_prefix_;
  k.append(key);
  std::string r = out_prefix_;
  r.append(replacement);
  add_rule(k, r);
}

// --- concrete translators --------------------------------------------------

namespace {
constexpr char kStx[] = {STX};
constexpr char kEtx[] = {ETX};
constexpr char kSitaOut[] = {RS, STX};
constexpr char kSitaClose[] = {CR, ETX, US};
constexpr char kArincOut[] = {STX, static_cast<char>(0xB1), '0'};

// The arrays above have no terminating NUL, so the length must be passed and must match the array.
std::string_view bytes(const char* p, size_t n) { return {p, n}; }
}  // namespace

NoneTranslator::NoneTranslator() : TranslatorEngine("none", "", "", "", "") {}

SitaCkiTranslator::SitaCkiTranslator()
    : TranslatorEngine("sita", bytes(kStx, 1), bytes(kSitaOut, 2), bytes(kEtx, 1),
                       bytes(kSitaClose, 3)) {}

ArincCkiTranslator::ArincCkiTranslator()
    : TranslatorEngine("arinc", bytes(kStx, 1), bytes(kArincOut, 3), bytes(kEtx, 1),
                       bytes(kEtx, 1)) {}

// Escape, frame and checksum state live in the object because one frame reaches this method in
// many pieces, possibly from several blocks.
void ArincCkiTranslator::emit(std::string_view /*matched*/, std::string_view replacement,
                              std::string& output) {
  for (char b : replacement) {
    if (!escaped_ && b == DLE) {
      // The escaping DLE itself is not part of the checksum.
      escaped_ = true;
      output.push_back(b);
      continue;
    }
    if (!escaped_ && b == STX) in_frame_ = true;  // a nested STX does not restart the CRC
    output.push_back(b);
    if (in_frame_) {
      // Placed after the STX test and before the frame closes, so STX and ETX both enter the
      // checksum. An escaped byte counts as well, although its DLE does not.
      crc_ = crc16_arc_byte(crc_, static_cast<uint8_t>(b));
      if (!escaped_ && b == ETX) {
        // High byte first: a checksum of 0xBB3D is sent as BB, then 3D. An escaped ETX does not
        // get here, so the frame stays open.
        output.push_back(static_cast<char>(crc_ >> 8));
        output.push_back(static_cast<char>(crc_ & 0xFF));
        crc_ = 0;
        in_frame_ = false;
      }
    }
    escaped_ = false;
  }
}
