#pragma once
// Shared by the store's tests: a temporary directory, a fixture with an opened store, a raw connection
// for looking at and tampering with rows, small record builders, and a disk that fills up on demand.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/temp_dir.h"
#include "base/time.h"
#include "store/full_disk.h"
#include "store/store.h"

namespace emberline::store::testing {

using base::TempDir;

inline base::Time At(const char* rfc3339) { return base::ParseRfc3339(rfc3339); }

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

/// The first column of the first row of a query on a raw connection.
inline int64_t QueryInt(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement st(db, sql);
  if (!st.executeStep()) return -1;
  return st.getColumn(0).getInt64();
}

inline std::string QueryText(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement st(db, sql);
  if (!st.executeStep()) return "";
  return st.getColumn(0).getString();
}

/// A store on a file in a temporary directory, and a raw connection to the same file.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : path_(dir_.Join("emberline.db")), store_(Store::Open(path_)) {}

  SQLite::Database& Raw() {
    if (!raw_) {
      raw_ = std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READWRITE);
      raw_->exec("PRAGMA busy_timeout = 5000");
    }
    return *raw_;
  }

  /// Rows of a table written one per line in a stable order: what "unchanged" is compared on.
  std::string Dump(const std::string& table) {
    SQLite::Statement st(Raw(), "SELECT * FROM " + table + " ORDER BY 1, 2");
    std::string out;
    while (st.executeStep()) {
      for (int i = 0; i < st.getColumnCount(); ++i) out += st.getColumn(i).getString() + "|";
      out += "\n";
    }
    return out;
  }

  std::string DumpAll() {
    std::string out;
    for (const char* t : {"plans", "pings", "segments", "ledger", "settings", "kv", "sightings", "episodes",
                          "project_rules", "schema_migrations"}) {
      out += std::string("[") + t + "]\n" + Dump(t);
    }
    return out;
  }

  Plan MakePlan(const std::string& key, model::PlanState state = model::PlanState::kActive) {
    Plan p;
    p.key = key;
    p.pid = 4242;
    p.proc_start = "123456";
    p.hours = 2;
    p.requested_hours = 3;
    p.started_at = At("2026-03-07T10:00:00.123Z");
    p.until = At("2026-03-07T12:00:00.123Z");
    p.state = state;
    return store_->InsertPlan(ctx_, p);
  }

  static Segment MakeSegment(int64_t plan_id, const base::Time& idle_from) {
    Segment s;
    s.plan_id = plan_id;
    s.key = "claude:s1";
    s.harness = model::Harness::kClaude;
    s.model = "m-large";
    s.title = "Fix the parser";
    s.project = "/home/u/p";
    s.idle_from = idle_from;
    s.context_size = 100000;
    s.opened_at = idle_from.Add(base::kMinute);
    return s;
  }

  static Ping MakePing(const std::string& id, int64_t plan_id, const base::Time& seg_from,
                       model::PingState state, double cost) {
    Ping p;
    p.id = id;
    p.plan_id = plan_id;
    p.key = "claude:s1";
    p.sent_at = seg_from.Add(base::kMinute * 4);
    p.state = state;
    p.cost = cost;
    p.seg_from = seg_from;
    p.harness = model::Harness::kClaude;
    p.model = "m-large";
    p.context_tokens = 100000;
    return p;
  }

  static model::LedgerEntry EntryFor(const Segment& s, std::string ended_by, model::Outcome outcome,
                                     double avoided) {
    return EntryOf(s, s.idle_from.Add(base::kMinute * 30), std::move(ended_by), outcome, avoided);
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<Store> store_;
  base::Context ctx_;
  std::unique_ptr<SQLite::Database> raw_;
};

}  // namespace emberline::store::testing
