// The boarding-pass card reader: watches the PC/SC readers whose names match
// a pattern, reads the boarding passes of every card presented and hands
// them to a callback. One thread per instance; the PC/SC context and card
// handle are used only on that thread.
#pragma once

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plugins/nfcbp/reader_pattern.h"

namespace Nfc {

// A failing PC/SC call: the call's text and its result code.
class WinSCardException : public std::runtime_error {
 public:
  WinSCardException(const std::string& text, LONG code) : std::runtime_error(text), code_(code) {}
  uint32_t code() const { return static_cast<uint32_t>(code_); }

 private:
  LONG code_;
};

class INfcBpReaderCallback {
 public:
  virtual ~INfcBpReaderCallback() = default;
  virtual void OnBoardingPass(int index, const std::string& data) = 0;
};

class NfcBpReader {
 public:
  // Lines of the plug-in log: level and text.
  using LogFn = std::function<void(int level, const std::string& text)>;

  explicit NfcBpReader(LogFn log);
  virtual ~NfcBpReader();
  NfcBpReader(const NfcBpReader&) = delete;
  NfcBpReader& operator=(const NfcBpReader&) = delete;

  void Start(INfcBpReaderCallback* callback, const std::string& reader_pattern, const std::string& airport,
             const std::string& date);
  void Stop();
  bool running() const { return thread_.joinable(); }

  // Handed over by the plug-in handler; applied at the next card when not empty.
  void SetPendingAirport(const std::string& airport);
  void SetPendingDate(const std::string& date);

  // Query depth and the number of queries per card are bounded: a card that
  // lists itself in its own directory must not keep the reader busy.
  static constexpr int kMaxQueryDepth = 4;
  static constexpr int kMaxQueriesPerCard = 64;

 protected:
  virtual bool Run();
  virtual void OnThreadEnd() {}
  virtual void ProcessCard(int index);
  virtual void OnBoardingPass(int index, const std::string& data);

 private:
  struct Response {
    std::string data;
    unsigned sw = 0;
  };

  void ThreadMain();
  void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Sleeps up to `ms`; false when the reader is being stopped.
  bool Pause(int ms);
  bool stopping() const { return stop_.load(); }

  bool EnsureContext();
  void DropContext();
  std::vector<std::string> ListMatchingReaders();
  void SelectReaders();
  bool ReaderListChanged();
  LONG GetStatusChange(DWORD timeout);
  void Connect(const std::string& reader);
  void Disconnect();
  Response Transmit(const std::string& command);
  void Query(const std::string& airport, const std::string& date, std::vector<std::string>& list, int depth,
             int& queries);
  std::string QueryDate();
  void HandleFailure(LONG code);

  LogFn log_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex wait_lock_;  // guards the pauses' wake-up
  std::condition_variable wake_;

  std::mutex context_lock_;  // the context is cancelled from the stopping thread
  SCARDCONTEXT context_ = 0;
  bool context_valid_ = false;
  bool context_failure_logged_ = false;

  std::vector<std::string> reader_names_;
  std::vector<SCARD_READERSTATE> states_;
  bool need_select_ = true;
  bool list_checked_ = false;
  std::chrono::steady_clock::time_point last_list_check_;
  SCARDHANDLE card_ = 0;
  bool card_open_ = false;
  DWORD protocol_ = 0;
  int card_index_ = -1;
  std::string card_reader_;
  std::string card_atr_;

  std::string reader_pattern_;
  std::optional<std::regex> pattern_;
  std::string airport_;
  std::string date_;

  std::mutex pending_lock_;  // hand-over from the handler's thread
  std::string pending_airport_;
  std::string pending_date_;
  INfcBpReaderCallback* callback_ = nullptr;
};

}  // namespace Nfc
