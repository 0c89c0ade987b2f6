#pragma once
// Skarnel: cuts magnetic-stripe (MSR), OCR and barcode (BCR) records out of a
// document reader's output and sends each to the virtual port named for its
// kind ("msr_port", "ocr_port", "bcr_port"). The data on the plug-in's own
// port passes unchanged. "protocol=TravelSky" selects the TravelSky format,
// anything else the default one.
//
// Extraction: the first start marker of a kind, then the first end marker of
// that kind after it. Until the end marker arrives the record is pending and
// holds back the kinds tried after it. A complete record goes out; what stood
// before it in the buffer is dropped, except complete records of other kinds,
// which stay for their own turn. At most one record leaves per block.
#include <string>
#include <string_view>

#include "plugins/framework/plugin_framework.h"

namespace splitter {

// One kind of record: name for the log, markers, and the key naming its port.
struct Kind {
  const char* name;
  std::string_view start;
  std::string_view end;
  const char* port_key;
};

extern const Kind kMsr;
extern const Kind kOcr;
extern const Kind kBcr;
extern const Kind kPlainBarcode;  // STX ... ETX, TravelSky only

// The most a pending record (start marker on) may hold.
inline constexpr size_t kMaxPending = 64 * 1024;

// The TravelSky code of a two-byte symbology identifier ("]E" -> "A"); empty
// when the identifier is not in the table.
std::string_view travelsky_code(std::string_view identifier);

}  // namespace splitter

// What both formats share: the buffer of undelivered device data.
class CSplitterBase : public CPluginBase {
 public:
  using CPluginBase::CPluginBase;
  void Init() override;

 protected:
  enum class Found { none, pending, taken };
  // After each block: what stands before the first start marker this
  // handler extracts (with `travelsky`, a plain STX too) can never belong to
  // a record and is let go (it still reached the plug-in's own port); without
  // one only a last byte that may begin a marker is kept. A record pending
  // beyond kMaxPending loses its start marker (one log line), and the search
  // goes on after it.
  void DropWhatStartsNoRecord(bool travelsky);
  // Looks for a record of `kind`. A complete one is taken out of `received`
  // together with the bytes before it, except complete records of the other
  // kinds (with `travelsky`, plain barcode frames too), which stay in front.
  // `record` gets the frame, markers included.
  Found Take(const splitter::Kind& kind, std::string& record, bool travelsky);
  void Send(const splitter::Kind& kind, const std::string& record) const;

  std::string received;  // device data not yet delivered
};

class CDefaultSplitter : public CSplitterBase {
 public:
  using CSplitterBase::CSplitterBase;
  void OnReadData(const std::string& port, const std::string& input, std::string& output) override;
};

class CTravelSkySplitter : public CSplitterBase {
 public:
  using CSplitterBase::CSplitterBase;
  void OnReadData(const std::string& port, const std::string& input, std::string& output) override;

 private:
  bool TakeMarked(const splitter::Kind& kind);
  void TakePlainBarcode();
};

class CPluginManagerSplitter : public CPluginManager {
 public:
  CPluginBase* CreatePlugin(const PluginHostCallbacks* host) override;
  std::vector<std::string> KnownKeys() const override { return {"msr_port", "ocr_port", "bcr_port", "protocol"}; }
};
