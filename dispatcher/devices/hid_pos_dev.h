#pragma once
// Two HID point-of-sale barcode scanners (Newland, Xenon) bridged to a virtual
// COM port. Both read 64-byte input reports
//   [0] report ID, [1] data length n, data from [2] (Newland) or [5] (Xenon),
//   [63] more reports of this scan follow (Newland: bit 0; Xenon: non-zero),
// join the reports of one scan and deliver it DLE-framed (STX, escaped data,
// ETX). The Xenon device also forwards host data in output reports 0xFD,
// switches the scanner's trigger mode with DTR and RTS, and answers local
// "ORVAN..." commands written by the host.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dispatcher/devices/hid_base_dev.h"

namespace devices {

inline constexpr uint8_t STX = 0x02;
inline constexpr uint8_t ETX = 0x03;
inline constexpr uint8_t DLE = 0x10;
inline constexpr uint8_t SYN = 0x16;

// The delivered block: with `framed` (and more than one byte) the first and
// last byte are replaced by STX ... ETX; bytes below 0x20 and from 0x80 up
// are preceded by DLE; with `framed` an ETX ends the block.
std::vector<uint8_t> FrameScan(const std::vector<uint8_t>& data, bool framed);

// A small typed key/value store of local settings the host can query and set
// by writing "KEY" or "KEY=VALUE".
class ControlSettings {
 public:
  enum Type { TEXT = 0, BOOLEAN = 1, INTEGER = 2 };
  struct Definition {
    int type;
    std::string defaultValue;
  };
  using Definitions = std::map<std::string, Definition>;

  explicit ControlSettings(const Definitions& definitions) : definitions_(definitions) {}
  ControlSettings(const ControlSettings& other);
  ControlSettings& operator=(const ControlSettings& other);

  // Every defined key back to its default.
  void ResetToDefaults();
  std::string GetText(const std::string& key, const std::string& defaultValue) const;
  // "0" false, "1" true, anything else `defaultValue`.
  bool GetBool(const std::string& key, bool defaultValue) const;
  // Handles "KEY" (query) and "KEY=VALUE" (set) for a defined key starting
  // with "ORVAN"; `reply` becomes "KEY=<current value>". False (reply empty)
  // for any other text, which is then ordinary data.
  bool HandleCommand(const std::string& text, std::string& reply);

 private:
  // The reader thread looks values up while the writer side changes them.
  mutable std::mutex lock_;
  std::map<std::string, std::string> values_;
  const Definitions& definitions_;
};

class NewlandHidDev : public HidBaseDev {
 public:
  using HidBaseDev::HidBaseDev;
  NewlandHidDev(const NewlandHidDev&) = default;
  NewlandHidDev& operator=(const NewlandHidDev&) = default;

  // One whole scan, framed.
  DevResult Read(void* buffer, uint32_t& length, int timeoutMs) override;
  // The scanner takes no host data: discarded.
  DevResult Write(const void* buffer, uint32_t& length, int timeoutMs) override;
};

class XenonHidDev : public HidBaseDev {
 public:
  static inline const char* const kControlEnable = "ORVAN.CONTROL.ENABLE";

  XenonHidDev(const std::string& address, const std::string& traceName);
  explicit XenonHidDev(const HidDeviceInfo& info);
  XenonHidDev(const XenonHidDev& other);
  XenonHidDev& operator=(const XenonHidDev& other);

  using HidBaseDev::OpenDevice;
  // Forgets the last trigger mode and resets the control values, then opens.
  DevResult OpenDevice() override;
  // One whole scan, framed when it starts with STX; while control mode is off
  // only symbology-marked scans pass.
  DevResult Read(void* buffer, uint32_t& length, int timeoutMs) override;
  // Local commands are answered in replyText; other data goes to the scanner
  // only while control mode is on.
  DevResult Write(const void* buffer, uint32_t& length, int timeoutMs) override;
  // The scanner reads on its own (presentation mode) exactly while DTR and
  // RTS are both on, when presentation mode is in use. Always DEV_OK.
  DevResult ApplyDTR(int value) override;
  DevResult ApplyRTS(int value) override;

  // Sends the enable or disable menu command. 16 when presentation mode is
  // not in use; DEV_OK without sending when the mode is unchanged (unless
  // repeatedModeSet).
  virtual DevResult SetTriggerMode(int enable);
  // False exactly for STX ']' ... ETX of more than 4 bytes.
  virtual bool IsNotSymbologyFrame(const uint8_t* data, uint32_t length);
  // Host data in 64-byte output reports 0xFD, at most 62 bytes each.
  virtual DevResult WriteRaw(const void* buffer, uint32_t& length, int timeoutMs);

  // Settings text: "key=value|key=value", keys use-presentation-mode,
  // repeated-mode-set, enable-cmd, disable-cmd.
  void Configure(const std::string& text);

  int LastTriggerMode() const { return lastTriggerMode_; }
  bool UsePresentationMode() const { return usePresentationMode_; }
  bool RepeatedModeSet() const { return repeatedModeSet_; }
  const std::string& EnableCommand() const { return enableCommand_; }
  const std::string& DisableCommand() const { return disableCommand_; }
  const std::string& ConfigText() const { return configText_; }
  ControlSettings& Control() { return control_; }

 private:
  int lastTriggerMode_ = -1;  // 1 enabled, 0 disabled, -1 none sent since opening
  bool usePresentationMode_ = false;
  bool repeatedModeSet_ = false;
  std::string enableCommand_ = "TRGMOD3";
  std::string disableCommand_ = "TRGMOD0";
  std::string configText_;
  ControlSettings::Definitions definitions_{{kControlEnable, {ControlSettings::BOOLEAN, "0"}}};
  ControlSettings control_{definitions_};
};

}  // namespace devices
