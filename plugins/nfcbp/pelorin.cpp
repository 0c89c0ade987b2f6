/*
 * Connects the card reader and the DMI protocol to the plug-in host. A started port starts the
 * reader and sends a configuration request; received bytes go to dmi_, whose messages come back
 * through OnDmiMessage, and ApplyConfig hands the values to the reader for its next card. Passes
 * travel the other way: the reader thread calls OnBoardingPass, and Send writes the frames to the
 * device and the virtual serial port. As the host's thread sends too, send_lock_ guards the writes
 * and dmi_port_.
 */
#include "plugins/nfcbp/pelorin.h"

#include <new>

#include "plugins/nfcbp/apdu.h"

using Sovlar::Engine::DmiParameters;

namespace {

constexpr char kSender[] = "PLR";

// Reads digits up to the first other character; text without a leading digit gives 0. Growth stops
// once v reaches 100000, so the result is at most 999999 and cannot overflow.
int LeadingDecimal(const std::string& s) {
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    if (v < 100000) v = v * 10 + (c - '0');
  }
  return static_cast<int>(v);
}

// A missing key and an empty value look the same to the caller.
std::string Get(const DmiParameters& p, const char* key) {
  auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

}  // namespace

// The log text is passed as an argument to "%s", so percent signs in reader names or card data are
// not taken as format directives.
CDefaultPelorin::CDefaultPelorin(const PluginHostCallbacks* host, const CPluginConfig& config)
    : CPluginBase(host, config),
      reader_([](int level, const std::string& text) { plugin_log(level, "%s", text.c_str()); }) {}

// reader_ is declared before dmi_ and send_lock_ and so is destroyed after them; its thread uses
// both through OnBoardingPass and must end first.
CDefaultPelorin::~CDefaultPelorin() { reader_.Stop(); }

void CDefaultPelorin::Init() {
  std::lock_guard<std::mutex> g(send_lock_);
  dmi_port_ = config.get("dmi_port");
  dmi_.set_sender(kSender);
  dmi_.set_listener(this);
}

void CDefaultPelorin::Uninit() { reader_.Stop(); }

void CDefaultPelorin::OnReadData(const std::string& /*port*/, const std::string& input, std::string& /*output*/) {
  plugin_log(3, "DMI Data received = %s", Nfc::HexDump(input).c_str());
  dmi_.Feed(input);
}

void CDefaultPelorin::OnEvent(const std::string& port, int event, int /*value*/, int /*extra*/) {
  if (event == PLUGIN_EVENT_PORT_STARTED) {
    std::string reader_name = config.get("reader_name");
    std::string airport = config.get("airport");
    std::string date = config.get("date");
    std::string dmi_port;
    {
      std::lock_guard<std::mutex> g(send_lock_);
      // A configured dmi_port takes precedence; otherwise the first port started is used and kept.
      if (dmi_port_.empty()) dmi_port_ = port;
      dmi_port = dmi_port_;
    }
    plugin_log(0, "Initialize NFC Boarding Pass Reader...");
    plugin_log(0, "  Selected Reader(s) = %s", reader_name.c_str());
    plugin_log(0, "  Departure Airport  = %s", airport.c_str());
    plugin_log(0, "  Departure Date     = %s", date.c_str());
    plugin_log(0, "  DMI Port           = %s", dmi_port.c_str());
    dmi_.set_sender(kSender);
    dmi_.set_listener(this);
    // Must come before the request: Start clears pending values, so a configuration that arrived
    // earlier would be lost.
    reader_.Start(this, reader_name, airport, date);
    plugin_log(0, "NFC Boarding Pass Reader initialized.");
    plugin_log(1, "Request NFC Boarding Pass Configuration ...");
    Send(dmi_.BuildConfigRequest());
  } else if (event == PLUGIN_EVENT_PORT_STOPPED) {
    plugin_log(0, "Uninitialize NFC Boarding Pass Reader...");
    reader_.Stop();
    plugin_log(0, "NFC Boarding Pass Reader uninitialized.");
  }
}

// Runs on the reader thread.
void CDefaultPelorin::OnBoardingPass(int /*index*/, const std::string& data) {
  Send(dmi_.BuildBoardingPassEvent(data));
}

bool CDefaultPelorin::OnDmiMessage(const std::string& /*sender*/, int sequence, const std::string& name,
                                   const DmiParameters& parameters) {
  plugin_log(3, "Received DMI Message [%d] %s with %d parameters:", sequence, name.c_str(),
             static_cast<int>(parameters.size()));
  for (const auto& [key, value] : parameters)
    plugin_log(3, "  Parameter '%s' = '%s'", key.c_str(), value.c_str());
  if (name == "MSG_NFC_BP_CONFIG") ApplyConfig(parameters);
  return true;
}

// Airport and date are handled separately: a rejected value leaves the reader's setting alone,
// while a missing one falls back to the plug-in configuration.
void CDefaultPelorin::ApplyConfig(const DmiParameters& parameters) {
  std::string airport = Get(parameters, "AIRPORT");
  if (!airport.empty()) {
    if (airport.size() == 3) {
      plugin_log(1, "Set new departure airport to '%s'.", airport.c_str());
      reader_.SetPendingAirport(airport);
    } else {
      plugin_log(0, "[ERROR] Invalid departure airport = '%s'.", airport.c_str());
    }
  } else {
    airport = config.get("airport");
    plugin_log(1, "Departure airport not specified. Use pre-configured airport = '%s'", airport.c_str());
    reader_.SetPendingAirport(airport);
  }

  std::string julian = Get(parameters, "JULIAN");
  if (!julian.empty()) {
    int day = LeadingDecimal(julian);
    // 366 allows for leap years. The number serves only for this check; the text is handed on as
    // received, so "045" is tested as 45 but keeps its leading zero.
    if (day >= 1 && day <= 366) {
      plugin_log(1, "Set new (julian) date to '%s'.", julian.c_str());
      reader_.SetPendingDate(julian);
    } else {
      plugin_log(0, "[ERROR] Cannot set (julian) date to '%s'. It is invalid.", julian.c_str());
    }
  } else {
    std::string date = config.get("date");
    plugin_log(1, "(Julian) date not specified. Use pre-configured date = '%s'", date.c_str());
    reader_.SetPendingDate(date);
  }
}

void CDefaultPelorin::Send(const std::vector<std::string>& frames) {
  // One message's frames stay together on the line.
  std::lock_guard<std::mutex> g(send_lock_);
  // BuildMessage returns no frames when the text does not fit into 255 of them.
  if (frames.empty()) {
    plugin_log(0, "[ERROR] DMI message longer than 255 frames not sent");
    return;
  }
  const int total = static_cast<int>(frames.size());
  for (int n = 0; n < total; ++n) {
    const std::string& frame = frames[static_cast<size_t>(n)];
    plugin_log(3, "Send DMI Frame %d of %d = %s", n + 1, total, Nfc::HexDump(frame).c_str());
    DeviceWrite(dmi_port_, frame);
    VSerialWrite(dmi_port_, frame);
  }
}

CPluginBase* CPluginManagerPelorin::CreatePlugin(const PluginHostCallbacks* host) {
  // Gives a null pointer instead of an exception when memory runs out.
  return new (std::nothrow) CDefaultPelorin(host, config);
}

std::vector<std::string> CPluginManagerPelorin::KnownKeys() const {
  // These are the keys read through config.get above; a newly read key belongs here too.
  return {"reader_name", "airport", "date", "dmi_port"};
}

KOLVANE_PLUGIN_LIBRARY("Pelorin", CPluginManagerPelorin)
