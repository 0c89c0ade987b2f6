#pragma once
// Translators rewrite the byte stream of a physical device before it reaches
// the port's virtual side: a trie of substitution rules walked one byte at a
// time, with a cursor that survives from one block to the next so that a
// sequence split across two reads is still recognised.
//
// A translator belongs to one port and is used only by that port's
// HidDataThread; the rule table is complete before the port's threads start,
// so nothing here takes a lock.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

// One node of the rule table. The path of a node (the concatenation of the
// keys from the root down to it) is the input sequence that leads there.
struct TranslationNode {
  TranslationNode* parent = nullptr;  // one character shorter; null for the root
  char key = 0;                       // character from `parent` to here; 0 for the root
  std::string replacement;            // output when a rule ends here; empty otherwise
  std::map<char, std::unique_ptr<TranslationNode>> children;  // longer sequences, owned

  // A child keyed "?" matches any byte the node has no own child for.
  static constexpr char kWildcard = '?';

  bool leaf() const { return children.empty(); }
  // The exact child for `c`, else the wildcard child, else null.
  const TranslationNode* next(char c) const;
  // Appends the node's path (a wildcard step contributes "?") to `out`.
  void append_path(std::string& out) const;
  std::string path() const;
};

class translator {
 public:
  translator();
  virtual ~translator() = default;
  translator(const translator&) = delete;
  translator& operator=(const translator&) = delete;

  // Walks from the root along `key`, creating the missing nodes, and stores
  // `replacement` at the end (overwriting an earlier one). An empty key
  // changes nothing; "?" in the key is the wildcard.
  void add_rule(std::string_view key, std::string_view replacement);

  // Feeds `input` through the rules and returns everything emitted. Bytes of
  // an unfinished match stay behind the cursor until a later call decides.
  std::string translate(std::string_view input);
  // The same, appending to `output` (lets a caller reuse its buffer).
  void translate(std::string_view input, std::string& output);

  const TranslationNode& root() const { return root_; }
  // True while bytes of an unfinished match are held back.
  bool pending() const { return cursor_ != &root_; }

 protected:
  // Appends to `output` what a completed or failed match produces: `matched`
  // is the consumed input, `replacement` the text chosen for it. The base
  // appends `replacement` unchanged.
  virtual void emit(std::string_view matched, std::string_view replacement, std::string& output);

 private:
  // Consumes bytes from the front of `input` until one match completes or
  // fails, or the input ends.
  void step(std::string_view& input, std::string& output);

  TranslationNode root_;
  const TranslationNode* cursor_;  // node reached by the input consumed so far
  std::string matched_;            // scratch for emit's arguments, kept to avoid
  std::string base_;               // an allocation per byte
};

// The common construction of the check-in translators: five framing strings
// and the standard rule set.
class TranslatorEngine : public virtual translator {
 public:
  TranslatorEngine(std::string_view mode, std::string_view in_prefix, std::string_view out_prefix,
                   std::string_view close_key, std::string_view close_replacement);
  ~TranslatorEngine() override = 0;

  // add_rule(in_prefix + key, out_prefix + replacement): a rule that applies
  // right after the start character and whose output carries the start text.
  void add_framed_rule(std::string_view key, std::string_view replacement);

  const std::string& mode() const { return mode_; }

 private:
  const std::string mode_;  // "none", "sita" or "arinc"
  const std::string in_prefix_;
  const std::string out_prefix_;
  const std::string close_key_;
  const std::string close_replacement_;
};

// Passes data through; only DLE pairs are consumed as units.
class NoneTranslator : public virtual TranslatorEngine {
 public:
  NoneTranslator();
};

// Reader framing (STX ... ETX, optional symbology identifier) to SITA framing.
class SitaCkiTranslator : public virtual TranslatorEngine {
 public:
  SitaCkiTranslator();
};

// Reader framing to ARINC framing; every frame gets a CRC-16/ARC after its ETX.
class ArincCkiTranslator : public virtual TranslatorEngine {
 public:
  ArincCkiTranslator();

  uint16_t crc() const { return crc_; }
  bool in_frame() const { return in_frame_; }

 protected:
  void emit(std::string_view matched, std::string_view replacement, std::string& output) override;

 private:
  uint16_t crc_ = 0;        // running CRC of the current frame; 0 between frames
  bool in_frame_ = false;   // an unescaped STX was emitted and its ETX not yet
  bool escaped_ = false;    // the previous emitted byte was an unescaped DLE
};

namespace translators {
inline constexpr char STX = 0x02;
inline constexpr char ETX = 0x03;
inline constexpr char CR = 0x0D;
inline constexpr char DLE = 0x10;
inline constexpr char RS = 0x1E;
inline constexpr char US = 0x1F;
}  // namespace translators
