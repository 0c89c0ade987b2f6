// The boarding-pass plug-in handler: runs the card reader for its port and
// speaks DMI with the boarding-gate unit (the port's device). Every boarding
// pass read goes out as an EVT_NFC_BP message to the gate unit and to the
// application on the DMI port; the gate's MSG_NFC_BP_CONFIG sets the
// reader's departure airport and date.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "plugins/framework/plugin_framework.h"
#include "plugins/nfcbp/dmi.h"
#include "plugins/nfcbp/nfcbp_reader.h"

class CDefaultPelorin : public CPluginBase,
                        public Nfc::INfcBpReaderCallback,
                        public Sovlar::Engine::IDMIProtocolHandler {
 public:
  CDefaultPelorin(const PluginHostCallbacks* host, const CPluginConfig& config);
  ~CDefaultPelorin() override;

  void Init() override;
  void Uninit() override;
  void OnReadData(const std::string& port, const std::string& input, std::string& output) override;
  void OnEvent(const std::string& port, int event, int value, int extra) override;

  void OnBoardingPass(int index, const std::string& data) override;
  bool OnDmiMessage(const std::string& sender, int sequence, const std::string& name,
                    const Sovlar::Engine::DmiParameters& parameters) override;

 private:
  void ApplyConfig(const Sovlar::Engine::DmiParameters& parameters);
  void Send(const std::vector<std::string>& frames);

  Nfc::NfcBpReader reader_;
  Sovlar::Engine::DMIProtocolHandler dmi_;
  std::mutex send_lock_;  // frames go out from the reader's and the host's thread
  std::string dmi_port_;
};

class CPluginManagerPelorin : public CPluginManager {
 public:
  CPluginBase* CreatePlugin(const PluginHostCallbacks* host) override;
  std::vector<std::string> KnownKeys() const override;
};
