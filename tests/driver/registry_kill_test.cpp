// The registry store written by two processes while one of them is killed
// with SIGKILL at random points, many times: after every kill the store
// opens, passes SQLite's integrity check, has no value without its key, no
// key without its parent and no half-written or half-deleted key, and holds
// every round a writer reported done;
// the other writer never sees a failure and keeps everything it wrote.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>

#include "platform/registry.h"
#include "registry_writer_text.h"
#include "support/child_process.h"
#include "support/test_util.h"

namespace {

using platform::RegistryStore;

const std::string kTestKey = "SOFTWARE\\Kolvane Test\\";

class Writer {
 public:
  Writer(const std::string& db, const std::string& name, const std::string& pause_ms = "0")
      : name_(name), proc_({KOLVANE_BIN_DIR "/registry_writer", db, name, pause_ms}) {}
  const std::string& name() const { return name_; }
  testutil::ChildProcess& proc() { return proc_; }
  // Rounds reported done so far (-1: none); "error ..." lines are kept.
  long done() {
    proc_.drain(0);
    std::istringstream in(proc_.out());
    long last = -1;
    for (std::string line; std::getline(in, line);) {
      if (in.eof()) break;  // a line still being written
      if (line.rfind("error", 0) == 0) {
        error_ = line;
      } else if (line.rfind("done", 0) != 0) {
        last = std::stol(line);
      }
    }
    return last;
  }
  const std::string& error() const { return error_; }

 private:
  std::string name_;
  testutil::ChildProcess proc_;
  std::string error_;
};

// SQLite's own check plus the store's invariants; "" when all hold.
std::string check_database(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string e = db ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_close(db);
    return e;
  }
  sqlite3_busy_timeout(db, 15000);
  std::string problems;
  auto scalar = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "";
    } else {
      out = std::string("query failed: ") + sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    return out;
  };
  if (std::string r = scalar("PRAGMA integrity_check;"); r != "ok") problems += "integrity_check: " + r + "; ";
  if (std::string r = scalar("SELECT count(*) FROM reg_values v WHERE NOT EXISTS "
                             "(SELECT 1 FROM reg_keys k WHERE k.folded = v.key_folded);");
      r != "0")
    problems += "values without a key: " + r + "; ";
  if (std::string r = scalar("SELECT count(*) FROM reg_keys k WHERE k.parent <> '' AND NOT EXISTS "
                             "(SELECT 1 FROM reg_keys p WHERE p.folded = k.parent);");
      r != "0")
    problems += "keys without a parent: " + r + "; ";
  // The writers' value keys are made together with their first value and
  // deleted with their values: empty, they would be half a transaction.
  if (std::string r = scalar("SELECT count(*) FROM reg_keys k WHERE k.name_folded IN ('values', 'counter', 'leaf') "
                             "AND NOT EXISTS (SELECT 1 FROM reg_values v WHERE v.key_folded = k.folded);");
      r != "0")
    problems += "value keys without values: " + r + "; ";
  sqlite3_close(db);
  return problems;
}

// Every round up to `done` of `name` is there, intact; "" when so.
std::string check_rounds(RegistryStore& store, const std::string& name, long done) {
  for (long n = 0; n <= done; ++n) {
    std::string got;
    uint32_t rc = store.query_string(kTestKey + name + "\\Values", "v" + std::to_string(n), &got);
    if (rc != 0) return name + " v" + std::to_string(n) + ": error " + std::to_string(rc);
    if (got != registry_writer_text(name, static_cast<uint32_t>(n))) return name + " v" + std::to_string(n) + " differs";
  }
  uint32_t last = 0;
  if (done >= 0 && (store.query_dword(kTestKey + name + "\\Counter", "last", &last) != 0 || last < done))
    return name + " Counter\\last is behind " + std::to_string(done);
  return {};
}

TEST(RegistryKill, StoreStaysConsistentWhileAWriterIsKilledMidTransaction) {
  testutil::TempRoot root;
  const std::string db = RegistryStore::default_path();
  // The survivor pauses between its rounds: SQLite's busy wait is not fair,
  // and a writer that never lets go would starve the other.
  Writer survivor(db, "survivor", "2");
  ASSERT_TRUE(testutil::wait_until([&] { return survivor.done() >= 0; })) << survivor.proc().out();

  // A failure names its seed; KOLVANE_TEST_SEED replays it.
  const char* given = std::getenv("KOLVANE_TEST_SEED");
  const unsigned seed = given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  std::cout << "seed " << seed << " (KOLVANE_TEST_SEED=" << seed << " replays it)" << std::endl;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const auto budget = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int kills = 0;
  for (; kills < 60 && std::chrono::steady_clock::now() < budget; ++kills) {
    const std::string name = "victim" + std::to_string(kills);
    SCOPED_TRACE(name);
    long victim_done = -1;
    {
      Writer victim(db, name);
      // A random point: at once (inside the open), or after 1 to 12 rounds,
      // somewhere in the transactions of the next.
      long rounds = static_cast<long>(random() % 13);
      if (rounds > 0) {
        ASSERT_TRUE(testutil::wait_until([&] { return victim.done() >= rounds - 1 || !victim.error().empty(); }))
            << victim.proc().out();
      }
      victim.proc().signal(SIGKILL);
      victim.proc().wait();
      victim_done = victim.done();
      ASSERT_EQ(victim.error(), "");
    }
    std::string error;
    auto store = RegistryStore::open(db, &error);
    ASSERT_TRUE(store) << error;
    ASSERT_EQ(check_database(db), "");
    ASSERT_EQ(check_rounds(*store, name, victim_done), "");
    ASSERT_EQ(survivor.error(), "");
  }
  survivor.proc().close_stdin();
  ASSERT_EQ(survivor.proc().wait(std::chrono::seconds(60)), 0) << survivor.proc().out();
  long survivor_done = survivor.done();
  EXPECT_EQ(survivor.error(), "");
  std::printf("%d kills; the survivor wrote %ld rounds meanwhile\n", kills, survivor_done + 1);
  EXPECT_GE(kills, 10);
  auto store = RegistryStore::open(db);
  ASSERT_TRUE(store);
  EXPECT_EQ(check_database(db), "");
  EXPECT_EQ(check_rounds(*store, "survivor", survivor_done), "");
  // And the administrator's tool reads it all.
  testutil::ChildProcess reg({KOLVANE_BIN_DIR "/kolvane-reg", "query", kTestKey + "survivor\\Counter", "last"});
  EXPECT_EQ(reg.wait(), 0) << reg.err();
  char last[32];
  std::snprintf(last, sizeof last, "0x%lx", static_cast<unsigned long>(survivor_done));
  EXPECT_NE(reg.out().find(std::string("REG_DWORD    ") + last), std::string::npos) << reg.out();
  testutil::ChildProcess list({KOLVANE_BIN_DIR "/kolvane-reg", "list", "SOFTWARE"});
  EXPECT_EQ(list.wait(), 0) << list.err();
}

}  // namespace
