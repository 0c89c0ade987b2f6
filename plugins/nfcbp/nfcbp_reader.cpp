#include "plugins/nfcbp/nfcbp_reader.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <utility>

#include "plugins/nfcbp/apdu.h"
#include "plugins/nfcbp/reader_pattern.h"

namespace Nfc {

namespace {

// Lines that carry a card's contents.
constexpr int kDebugLevel = 4;


// Counts all attempts, the first included: ten tries have at most nine pauses between them.
constexpr int kRetries = 10;
constexpr int kRetryPauseMs = 100;
constexpr int kIdlePauseMs = 1000;
// Bounded so that Run returns about once a second while no card is there, which gives the reader
// list check its turn.
constexpr DWORD kCardWaitMs = 1000;
constexpr auto kListCheckPeriod = std::chrono::milliseconds(5000);
// Only decides when Stop logs an error; Stop goes on waiting after it.
constexpr auto kStopTimeout = std::chrono::milliseconds(5000);
constexpr DWORD kReceiveBuffer = 256;

// Result codes after which the context is of no further use: the service is
// gone or was restarted, so a new context is needed.
bool ContextLost(LONG rv) {
  return rv == static_cast<LONG>(SCARD_E_NO_SERVICE) || rv == static_cast<LONG>(SCARD_E_SERVICE_STOPPED) ||
         rv == static_cast<LONG>(SCARD_E_INVALID_HANDLE) || rv == static_cast<LONG>(SCARD_F_COMM_ERROR);
}

}  // namespace

NfcBpReader::NfcBpReader(LogFn log) : log_(std::move(log)) {
  // Established at creation; a failure is not raised here: the reader thread
  // tries again until the service is there.
  std::lock_guard<std::mutex> g(context_lock_);
  context_valid_ = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_) == SCARD_S_SUCCESS;
}

// The thread must have ended before the context is released, as it uses the context without a
// lock.
NfcBpReader::~NfcBpReader() {
  Stop();
  DropContext();
}

// Text beyond 4095 characters is cut off. Stop may log while the reader thread is still running,
// so log_ can be called from two threads.
void NfcBpReader::Log(int level, const char* format, ...) {
  if (!log_) return;
  char buf[4096];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  log_(level, buf);
}

bool NfcBpReader::Pause(int ms) {
  std::unique_lock<std::mutex> lk(wait_lock_);
  // The predicate is tested before sleeping, so a stop requested earlier ends the pause at once.
  return !wake_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stop_.load(); });
}

void NfcBpReader::Start(INfcBpReaderCallback* callback, const std::string& reader_pattern,
                        const std::string& airport, const std::string& date) {
  // Ends an earlier thread first, so the fields below can be set without a lock. It also clears
  // callback_ and the pending values, so the new callback has to be stored after it.
  Stop();
  {
    std::lock_guard<std::mutex> g(pending_lock_);
    callback_ = callback;
    pending_date_.clear();
  }
  reader_pattern_ = reader_pattern;
  airport_ = airport;
  date_ = date;
  std::string error;
  pattern_ = CompilePattern(reader_pattern, &error);
  // Not fatal: with a non-empty pattern text and no compiled pattern, ListMatchingReaders accepts
  // no name and the thread just idles.
  if (!pattern_)
    Log(0, "[ERROR] Invalid reader name pattern '%s': %s -> no reader selected", reader_pattern.c_str(),
        error.c_str());
  need_select_ = true;
  list_checked_ = false;
  stop_ = false;
  thread_ = std::thread(&NfcBpReader::ThreadMain, this);
}

// Returns only when the thread has ended. It must not be called on the reader thread, for instance
// from the callback, as it would then wait for itself.
void NfcBpReader::Stop() {
  {
    std::lock_guard<std::mutex> g(pending_lock_);
    // Passes reported from here on are dropped; a callback already under way still finishes before
    // Stop returns.
    callback_ = nullptr;
    pending_airport_.clear();
    pending_date_.clear();
  }
  if (!thread_.joinable()) return;
  {
    // Setting the flag under wait_lock_ keeps it from falling between the predicate test and the
    // sleep in Pause, where the notification would be lost.
    std::lock_guard<std::mutex> lk(wait_lock_);
    stop_ = true;
  }
  wake_.notify_all();
  // A cancel that comes just before the thread enters a wait is lost, so it
  // is repeated until the thread has ended.
  auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  std::mutex done_lock;
  std::condition_variable done_cv;
  bool done = false;
  // std::thread has no join with a time limit, so a helper thread joins and reports through done.
  std::thread joiner([&] {
    thread_.join();
    std::lock_guard<std::mutex> g(done_lock);
    done = true;
    done_cv.notify_all();
  });
  for (;;) {
    {
      // The lock keeps DropContext from releasing the context while it is being cancelled.
      std::lock_guard<std::mutex> g(context_lock_);
      if (context_valid_) SCardCancel(context_);
    }
    std::unique_lock<std::mutex> lk(done_lock);
    if (done_cv.wait_for(lk, std::chrono::milliseconds(50), [&] { return done; })) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      Log(0, "[ERROR] Card reader thread did not end within %d ms", static_cast<int>(kStopTimeout.count()));
      // Never ended forcibly: keep cancelling until it has.
      deadline = std::chrono::steady_clock::time_point::max();
    }
  }
  joiner.join();
  // Cleared only after the join, because the reader thread reads both without a lock.
  airport_.clear();
  date_.clear();
}

// The last value set before the next card wins. An empty one replaces a value still waiting, and
// the card is then read with the airport already in use.
void NfcBpReader::SetPendingAirport(const std::string& airport) {
  std::lock_guard<std::mutex> g(pending_lock_);
  pending_airport_ = airport;
}

void NfcBpReader::SetPendingDate(const std::string& date) {
  std::lock_guard<std::mutex> g(pending_lock_);
  pending_date_ = date;
}

void NfcBpReader::ThreadMain() {
  while (!stopping() && Run()) {
  }
  // Closes a card left open when the loop ended.
  Disconnect();
  OnThreadEnd();
}

bool NfcBpReader::EnsureContext() {
  std::lock_guard<std::mutex> g(context_lock_);
  if (context_valid_) return true;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_);
  if (rv == SCARD_S_SUCCESS) {
    context_valid_ = true;
    context_failure_logged_ = false;
    // Reader states belong to a selection made with the earlier context, so the readers are
    // selected anew.
    need_select_ = true;
    return true;
  }
  // Logged once per outage; the thread retries once a second.
  if (!context_failure_logged_)
    Log(0, "[ERROR] WinSCardException Exception: %s [%08X]", "SCardEstablishContext failed",
        static_cast<uint32_t>(rv));
  context_failure_logged_ = true;
  return false;
}

void NfcBpReader::DropContext() {
  std::lock_guard<std::mutex> g(context_lock_);
  // The card handle was obtained through this context, so it is closed before the context is
  // released.
  if (card_open_) {
    SCardDisconnect(card_, SCARD_RESET_CARD);
    card_open_ = false;
  }
  if (context_valid_) SCardReleaseContext(context_);
  context_valid_ = false;
  reader_names_.clear();
  states_.clear();
  need_select_ = true;
}

std::vector<std::string> NfcBpReader::ListMatchingReaders() {
  std::vector<std::string> names;
  LPSTR list = nullptr;
  // Lets the library allocate the list, which is why it has to go back through SCardFreeMemory.
  DWORD len = SCARD_AUTOALLOCATE;
  LONG rv = SCardListReaders(context_, nullptr, reinterpret_cast<LPSTR>(&list), &len);
  // Having no reader attached is a normal state and gives an empty list, not an exception.
  if (rv == static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE)) return names;
  if (rv != SCARD_S_SUCCESS) throw WinSCardException("SCardListReaders failed", rv);
  // The list is a run of zero-terminated names closed by an empty one. For "A\0BC\0\0" p advances
  // by 2, then by 3, and stops at the last zero.
  for (const char* p = list; p && *p; p += std::char_traits<char>::length(p) + 1) {
    std::string name(p);
    if (reader_pattern_.empty() || (pattern_ && PatternMatches(*pattern_, name))) names.push_back(name);
  }
  rv = SCardFreeMemory(context_, list);
  if (rv != SCARD_S_SUCCESS) throw WinSCardException("SCardFreeMemory failed", rv);
  return names;
}

void NfcBpReader::SelectReaders() {
  need_select_ = true;  // until it has succeeded
  reader_names_ = ListMatchingReaders();
  states_.assign(reader_names_.size(), SCARD_READERSTATE{});
  for (size_t i = 0; i < states_.size(); ++i) {
    // Points into reader_names_, so that vector must not change while states_ is in use; both are
    // always rebuilt or cleared together.
    states_[i].szReader = reader_names_[i].c_str();
    states_[i].dwCurrentState = SCARD_STATE_UNAWARE;
  }
  Log(0, "Found %d readers which matches the criteria:", static_cast<int>(reader_names_.size()));
  for (size_t i = 0; i < reader_names_.size(); ++i) Log(0, "  Reader %d: %s", static_cast<int>(i), reader_names_[i].c_str());
  if (!states_.empty()) {
    LONG rv = GetStatusChange(0);
    if (rv != SCARD_S_SUCCESS && rv != static_cast<LONG>(SCARD_E_TIMEOUT))
      throw WinSCardException("SCardGetStatusChange failed", rv);
  }
  need_select_ = false;
}

bool NfcBpReader::ReaderListChanged() {
  std::vector<std::string> now = ListMatchingReaders();
  // Equal size and every current name known means the same set; order does not matter. {A,B}
  // against {B,A} is unchanged, {A,C} is a change.
  if (now.size() != reader_names_.size()) return true;
  for (const auto& n : now) {
    bool known = false;
    for (const auto& s : reader_names_) known = known || s == n;
    if (!known) return true;
  }
  return false;
}

// Blocks for up to timeout ms and writes the result into dwEventState of each entry. SCardCancel
// from Stop ends the wait early.
LONG NfcBpReader::GetStatusChange(DWORD timeout) {
  return SCardGetStatusChange(context_, timeout, states_.data(), static_cast<DWORD>(states_.size()));
}

void NfcBpReader::HandleFailure(LONG code) {
  if (ContextLost(code)) DropContext();
  // A failing service answers at once: pause so that the thread does not spin.
  Pause(kIdlePauseMs);
}

// One pass of the thread's loop. True asks for another pass, also after a failure; false is
// returned only when the reader is being stopped.
bool NfcBpReader::Run() {
  if (!EnsureContext()) {
    Pause(kIdlePauseMs);
    return true;
  }
  try {
    auto now = std::chrono::steady_clock::now();
    if (need_select_) {
      SelectReaders();
      list_checked_ = true;
      last_list_check_ = now;
    } else if (!list_checked_ || now - last_list_check_ >= kListCheckPeriod) {
      list_checked_ = true;
      last_list_check_ = now;
      if (ReaderListChanged()) {
        Log(1, "Detect changes of Smart Card Reader list -> Re-Init ...");
        SelectReaders();
        return true;
      }
    }
    if (states_.empty()) {
      Pause(kIdlePauseMs);
      return true;
    }

    // UNAWARE makes the call report the present state at once, so a card that was already lying on
    // a reader is found without waiting for a change.
    for (auto& s : states_) s.dwCurrentState = SCARD_STATE_UNAWARE;
    LONG rv = GetStatusChange(0);
    if (rv != SCARD_S_SUCCESS && rv != static_cast<LONG>(SCARD_E_TIMEOUT))
      throw WinSCardException("SCardGetStatusChange failed", rv);
    // Gives the first reader with a card, or -1. An ATR is required too, so a card that has not
    // answered its reset does not count.
    auto find_card = [&] {
      for (size_t i = 0; i < states_.size(); ++i)
        if ((states_[i].dwEventState & SCARD_STATE_PRESENT) && states_[i].cbAtr > 0) return static_cast<int>(i);
      return -1;
    };
    auto reader_gone = [&] {
      for (const auto& s : states_)
        if (s.dwEventState & (SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE)) return true;
      return false;
    };
    int index = find_card();
    while (index < 0) {
      if (reader_gone()) {
        // Noticed by the next list check, which comes at once.
        list_checked_ = false;
        Pause(kIdlePauseMs);
        return true;
      }
      // The state just seen becomes the known state, so the next call returns only on a further
      // change.
      for (auto& s : states_) s.dwCurrentState = s.dwEventState & ~SCARD_STATE_CHANGED;
      rv = GetStatusChange(kCardWaitMs);
      // Tested before rv, since a wait cancelled by Stop returns an error code that is not a
      // failure.
      if (stopping()) return false;
      if (rv == static_cast<LONG>(SCARD_E_TIMEOUT)) return true;
      if (rv != SCARD_S_SUCCESS) {
        Log(1, "[ERROR] WaitForCard Exception: %s [%08X]", "SCardGetStatusChange failed", static_cast<uint32_t>(rv));
        HandleFailure(rv);
        return true;
      }
      index = find_card();
    }

    card_index_ = index;
    card_reader_ = reader_names_[static_cast<size_t>(index)];
    // The ATR is binary and may hold zero bytes, so its length is passed explicitly.
    card_atr_.assign(reinterpret_cast<const char*>(states_[static_cast<size_t>(index)].rgbAtr),
                     states_[static_cast<size_t>(index)].cbAtr);
    Log(1, "Smart Card detected on reader %d [ATR=%s].", index, HexUpper(card_atr_).c_str());
    ProcessCard(index);

    for (;;) {
      for (auto& s : states_) s.dwCurrentState = s.dwEventState & ~SCARD_STATE_CHANGED;
      // No time limit is needed as Stop cancels the wait. The reader list is not rechecked in the
      // meantime.
      rv = GetStatusChange(INFINITE);
      if (stopping()) return false;
      if (rv != SCARD_S_SUCCESS) throw WinSCardException("SCardGetStatusChange failed", rv);
      int empty = -1;
      for (size_t i = 0; i < states_.size() && empty < 0; ++i)
        if (states_[i].dwEventState & SCARD_STATE_EMPTY) empty = static_cast<int>(i);
      if (empty >= 0) {
        if (empty == card_index_) Log(1, "Smart Card removed from reader %d.", empty);
        break;
      }
      if (reader_gone()) {
        list_checked_ = false;
        break;
      }
    }
  } catch (const WinSCardException& e) {
    // Closed before the pause so the card is not held during it. A card still in place is found
    // and read again by the next pass.
    Disconnect();
    if (stopping()) return false;
    Log(0, "[ERROR] WinSCardException Exception: %s [%08X]", e.what(), e.code());
    HandleFailure(static_cast<LONG>(e.code()));
  }
  return true;
}

void NfcBpReader::Connect(const std::string& reader) {
  for (int attempt = 1;; ++attempt) {
    Log(2, "Connect with card on reader %s", reader.c_str());
    // Closes a handle still open before SCardConnect overwrites card_.
    Disconnect();
    LONG rv = SCardConnect(context_, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                           &card_, &protocol_);
    if (rv == SCARD_S_SUCCESS) {
      card_open_ = true;
      return;
    }
    // The tenth failure is thrown, as is any failure once a stop was requested; a stop also cuts
    // the pause below short.
    if (attempt >= kRetries || stopping()) throw WinSCardException("SCardConnect failed", rv);
    Log(2, "[WARN] Connect Exception: %s [%08X] --> retry", "SCardConnect failed", static_cast<uint32_t>(rv));
    Pause(kRetryPauseMs);
  }
}

void NfcBpReader::Disconnect() {
  if (!card_open_) return;
  // The reset makes the card forget the selected application, so each Connect must be followed by
  // a new SELECT.
  SCardDisconnect(card_, SCARD_RESET_CARD);
  card_open_ = false;
}

NfcBpReader::Response NfcBpReader::Transmit(const std::string& command) {
  const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T0   ? SCARD_PCI_T0
                                : protocol_ == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1
                                                                 : SCARD_PCI_RAW;
  for (int attempt = 1;; ++attempt) {
    Log(3, "APDU (Host->Card) = %s", HexDump(command).c_str());
    unsigned char buffer[kReceiveBuffer];
    DWORD length = sizeof buffer;
    LONG rv = SCardTransmit(card_, pci, reinterpret_cast<const unsigned char*>(command.data()),
                            static_cast<DWORD>(command.size()), nullptr, buffer, &length);
    if (rv == SCARD_S_SUCCESS) {
      std::string answer(reinterpret_cast<const char*>(buffer), length > sizeof buffer ? sizeof buffer : length);
      Log(kDebugLevel, "APDU (Card->Host) = %s", HexDump(answer).c_str());
      ApduResponse r = SplitResponse(answer);
      return {std::move(r.data), r.sw};
    }
    if (attempt >= kRetries || stopping()) throw WinSCardException("SCardTransmit failed", rv);
    Log(2, "[WARN] Transmit Exception: %s [%08X] --> retry", "SCardTransmit failed", static_cast<uint32_t>(rv));
    Pause(kRetryPauseMs);
  }
}

std::string NfcBpReader::QueryDate() {
  // Without a set date the local day is worked out for each card, so the filter moves on at
  // midnight.
  if (!date_.empty()) return date_;
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  // tm counts years from 1900 and months from 0, so 1 March 2024 arrives as 124, 2, 1 and is
  // passed on as 2024, 3, 1.
  return DayOfYear(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

void NfcBpReader::ProcessCard(int index) {
  (void)index;
  Connect(card_reader_);
  Response uid = Transmit(UidCommand());
  // The UID is only logged; reading goes on when the card refuses to give it.
  if (uid.sw == kSwSuccess) Log(1, "Smart Card UID = [%s]", HexUpper(uid.data).c_str());

  Log(2, "[APDU SELECT]");
  Log(2, "  AID = %s", HexUpper(ApplicationId()).c_str());
  Response select = Transmit(SelectCommand());
  // Returns normally, so Run waits for a change on the readers instead of trying the same card
  // again.
  if (select.sw != kSwSuccess) {
    Log(1, "[ERROR] SelectApplication failed: SW=0x%04X", select.sw);
    Disconnect();
    return;
  }
  {
    std::lock_guard<std::mutex> g(pending_lock_);
    // Taken only after SELECT succeeded, so a card without the application does not use up the new
    // values. The exchange empties them, so each is applied once.
    if (!pending_date_.empty()) date_ = std::exchange(pending_date_, {});
    if (!pending_airport_.empty()) airport_ = std::exchange(pending_airport_, {});
  }
  std::vector<std::string> passes;
  int queries = 0;
  Query(airport_, QueryDate(), passes, 0, queries);

  Log(2, "Disconnect from card on reader %s", card_reader_.c_str());
  // All passes are collected and the card is released before any is reported, so a slow callback
  // does not hold it. An exception during the queries means none is reported.
  Disconnect();

  Log(0, "Smart Card contains %d boarding passes which matches the criteria.", static_cast<int>(passes.size()));
  for (size_t i = 0; i < passes.size(); ++i) OnBoardingPass(static_cast<int>(i), passes[i]);
}

// The card answers a filter with one pass or with a directory of further filters, which are
// queried recursively. A refused or malformed answer adds nothing, and the caller goes on with its
// next entry.
void NfcBpReader::Query(const std::string& airport, const std::string& date, std::vector<std::string>& list,
                        int depth, int& queries) {
  // Airport "ABC" and date "045" give the filter "ABC045".
  std::string filter = airport + date;
  Log(2, "[APDU QUERY BP DATA]");
  Log(2, "  Filter = %s", filter.c_str());
  ++queries;
  Response r = Transmit(QueryCommand(filter));
  if (r.sw != kSwSuccess) {
    Log(1, "[ERROR] APDUQueryBPData failed: SW=0x%04X", r.sw);
    return;
  }
  QueryAnswer a = ParseQueryData(r.data);
  if (a.kind == QueryAnswer::kMalformed) {
    // A success status without the count byte and the byte after it.
    Log(1, "[ERROR] APDUQueryBPData failed: SW=0x%04X", r.sw);
    return;
  }
  if (a.kind == QueryAnswer::kPass) {
    list.push_back(std::move(a.pass));
    return;
  }
  for (const auto& e : a.entries) {
    // The first query has depth 0, so entries are followed down to depth 4 and skipped at 5.
    // queries is shared by the whole recursion: after 64 queries all remaining entries are
    // skipped.
    if (depth + 1 > kMaxQueryDepth || queries >= kMaxQueriesPerCard) {
      Log(1, "[ERROR] Boarding pass directory too deep or too large; entry %s%s skipped", e.airport.c_str(),
          e.date.c_str());
      continue;
    }
    std::vector<std::string> sub;
    Query(e.airport, e.date, sub, depth + 1, queries);
    for (auto& p : sub) list.push_back(std::move(p));
  }
}

void NfcBpReader::OnBoardingPass(int index, const std::string& data) {
  // Passenger data (name, booking, flight) stays out of the log unless the
  // log is at debug level: the length and a short hash tell passes apart.
  uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : data) hash = (hash ^ c) * 16777619u;
  Log(1, "Boarding Pass #%d: %zu bytes, hash %08x", index, data.size(), hash);
  Log(kDebugLevel, "Boarding Pass #%d: %s", index, data.c_str());
  INfcBpReaderCallback* cb;
  {
    std::lock_guard<std::mutex> g(pending_lock_);
    cb = callback_;
  }
  if (cb) cb->OnBoardingPass(index, data);
}

}  // namespace Nfc
