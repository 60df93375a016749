/*
 * Holds the SQL script of each schema version and brings a database up to the last one. MigrateTo
 * switches a file database to WAL, opens one transaction, reads the highest version recorded in
 * schema_migrations, then runs and records each later script in list order. A single commit at the
 * end makes all of it visible. Database work goes through Step, so an engine failure leaves as
 * base::Error, with the version in front when a script was running.
 */
#include "store/migrate.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace emberline::store {
namespace {

// Every column that a later version adds has a default, so existing rows take '' or 0.
constexpr const char* kV1 = R"sql(
CREATE TABLE plans (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  key TEXT NOT NULL,
  pid INTEGER NOT NULL DEFAULT 0,
  proc_start TEXT NOT NULL DEFAULT '',
  hours REAL NOT NULL,
  requested_hours REAL NOT NULL DEFAULT 0,
  started_at INTEGER NOT NULL,
  until INTEGER NOT NULL,
  state TEXT NOT NULL,
  indefinite INTEGER NOT NULL DEFAULT 0,
  ended_at INTEGER NOT NULL DEFAULT 0,
  next_ping INTEGER NOT NULL DEFAULT 0,
  pings INTEGER NOT NULL DEFAULT 0,
  ping_cost REAL NOT NULL DEFAULT 0,
  reason TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  cold_streak INTEGER NOT NULL DEFAULT 0,
  wait_warm INTEGER NOT NULL DEFAULT 0,
  last_seen INTEGER NOT NULL DEFAULT 0,
  base_from INTEGER NOT NULL DEFAULT 0,
  base_context INTEGER NOT NULL DEFAULT 0,
  base_model TEXT NOT NULL DEFAULT '',
  last_ping_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX plans_state ON plans(state);
CREATE INDEX plans_started ON plans(started_at);

CREATE TABLE pings (
  id TEXT PRIMARY KEY,
  plan_id INTEGER NOT NULL DEFAULT 0,
  key TEXT NOT NULL,
  sent_at INTEGER NOT NULL,
  state TEXT NOT NULL,
  calls INTEGER NOT NULL DEFAULT 0,
  usage TEXT NOT NULL DEFAULT '{}',
  cost REAL NOT NULL DEFAULT 0,
  cold INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '',
  seg_from INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX pings_key ON pings(key, sent_at);
CREATE INDEX pings_seg ON pings(plan_id, seg_from);
CREATE INDEX pings_state ON pings(state);
CREATE INDEX pings_sent ON pings(sent_at);

CREATE TABLE segments (
  plan_id INTEGER NOT NULL,
  key TEXT NOT NULL,
  harness TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  project TEXT NOT NULL DEFAULT '',
  idle_from INTEGER NOT NULL,
  context_size INTEGER NOT NULL DEFAULT 0,
  opened_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (plan_id, idle_from)
);

CREATE TABLE ledger (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  plan_id INTEGER NOT NULL,
  key TEXT NOT NULL,
  harness TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  project TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL DEFAULT '',
  idle_from INTEGER NOT NULL,
  ended_at INTEGER NOT NULL,
  ended_by TEXT NOT NULL,
  outcome TEXT NOT NULL,
  pings INTEGER NOT NULL DEFAULT 0,
  ping_cost REAL NOT NULL DEFAULT 0,
  avoided REAL NOT NULL DEFAULT 0,
  net REAL NOT NULL DEFAULT 0,
  context_size INTEGER NOT NULL DEFAULT 0,
  UNIQUE (plan_id, idle_from, ended_by)
);
CREATE INDEX ledger_ended ON ledger(ended_at);
CREATE INDEX ledger_key ON ledger(key);

CREATE TABLE settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  json TEXT NOT NULL
);

CREATE TABLE kv (
  k TEXT PRIMARY KEY,
  v TEXT NOT NULL
);

CREATE TABLE sightings (
  day TEXT NOT NULL,
  harness TEXT NOT NULL,
  key TEXT NOT NULL,
  PRIMARY KEY (day, key)
);
)sql";

// Pings stored before this version take episode_id 0, which ScanPing reads as "not part of an
// experiment". The UNIQUE key lets a plan have one episode per quiet_from and experiment.
constexpr const char* kV2 = R"sql(
CREATE TABLE episodes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  experiment TEXT NOT NULL,
  arm TEXT NOT NULL,
  cause TEXT NOT NULL,
  plan_id INTEGER NOT NULL,
  key TEXT NOT NULL,
  harness TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL DEFAULT '',
  quiet_from INTEGER NOT NULL,
  started_at INTEGER NOT NULL,
  context_size INTEGER NOT NULL DEFAULT 0,
  recache REAL NOT NULL DEFAULT 0,
  ended_at INTEGER NOT NULL DEFAULT 0,
  ended_by TEXT NOT NULL DEFAULT '',
  warm INTEGER NOT NULL DEFAULT 0,
  rewrite REAL NOT NULL DEFAULT 0,
  UNIQUE (plan_id, quiet_from, experiment)
);
CREATE INDEX episodes_ended ON episodes(ended_at);
ALTER TABLE pings ADD COLUMN episode_id INTEGER NOT NULL DEFAULT 0;
CREATE INDEX pings_episode ON pings(episode_id);
)sql";

// Older pings keep '' and 0 here. InsertPing fills these columns, and the UPDATE in UpdatePingOn
// leaves them alone.
constexpr const char* kV3 = R"sql(
ALTER TABLE pings ADD COLUMN harness TEXT NOT NULL DEFAULT '';
ALTER TABLE pings ADD COLUMN model TEXT NOT NULL DEFAULT '';
ALTER TABLE pings ADD COLUMN context_tokens INTEGER NOT NULL DEFAULT 0;
)sql";

// The index on (key, id) lets LastPlan go straight to the highest id of a key without sorting that
// key's plans.
constexpr const char* kV4 = R"sql(
CREATE TABLE project_rules (
  project TEXT PRIMARY KEY,
  hours REAL NOT NULL DEFAULT 0,
  indefinite INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
ALTER TABLE plans ADD COLUMN project TEXT NOT NULL DEFAULT '';
CREATE INDEX plans_key ON plans(key, id);
)sql";

// Keeps only the message text; the engine's numeric error code does not travel further.
base::Error Engine(const SQLite::Exception& e) { return base::Error(e.what()); }

// Runs fn and turns an engine exception into base::Error wrapped with the prefix (none when empty).
template <class Fn>
void Step(const std::string& prefix, Fn&& fn) {
  try {
    fn();
  } catch (const SQLite::Exception& e) {
    if (prefix.empty()) throw Engine(e);
    throw base::Error::wrap(prefix, Engine(e));
  } catch (const base::Error& e) {
    // A bare throw passes the original error on unchanged. With a prefix, a base::Error raised
    // inside fn is wrapped just like an engine error; other exception types pass through
    // untouched.
    if (prefix.empty()) throw;
    throw base::Error::wrap(prefix, e);
  }
}

}  // namespace

const std::vector<Migration>& Migrations() {
  // Built once, on the first call. New versions go at the end: MigrateTo runs the list in this
  // order and takes back() for the highest version.
  static const std::vector<Migration> list = {{1, kV1}, {2, kV2}, {3, kV3}, {4, kV4}};
  return list;
}

void MigrateTo(SQLite::Database& db, bool file, const std::vector<Migration>& migrations,
               const std::function<base::Time()>& now) {
  // The journal mode belongs to the file and cannot change inside a transaction.
  if (file) Step("", [&] { db.exec("PRAGMA journal_mode=WAL"); });

  // Declared outside the lambda so that it lives until the function ends. When anything below
  // throws, its destructor rolls back all the scripts and version rows written so far.
  std::unique_ptr<SQLite::Transaction> tx;
  Step("", [&] {
    // IMMEDIATE takes the write lock before the version is read. Otherwise two processes opening
    // the same old database could both read version 2 and both try to run script 3.
    tx = std::make_unique<SQLite::Transaction>(db, SQLite::TransactionBehavior::IMMEDIATE);
    db.exec(
        "CREATE TABLE IF NOT EXISTS schema_migrations ("
        "version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)");
  });

  int64_t current = 0;
  Step("", [&] {
    // MAX over an empty table is NULL, so a new database counts as version 0 and gets every
    // script. An aggregate without GROUP BY yields exactly one row, so the result of executeStep
    // needs no check.
    SQLite::Statement st(db, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
    st.executeStep();
    current = st.getColumn(0).getInt64();
  });

  // Checked before any script runs, so a refused database keeps its schema. An empty list skips
  // the check and applies nothing.
  if (!migrations.empty() && migrations.back().version < current) {
    throw base::Error("database schema v" + std::to_string(current) + " is newer than this program (v" +
                      std::to_string(migrations.back().version) + ")");
  }

  for (const Migration& m : migrations) {
    // At current = 2, versions 1 and 2 are skipped, 3 and 4 run. Only the highest recorded version
    // is compared, so a script added later with a lower number would not run on that database.
    if (m.version <= current) continue;
    const std::string prefix = "v" + std::to_string(m.version);
    // exec runs all statements of the script. A script must not contain BEGIN or COMMIT, because
    // it already runs inside tx.
    Step(prefix, [&] { db.exec(m.script); });
    // Recorded in the same transaction as the script, so a version row cannot exist without its
    // schema change, nor the change without its row.
    Step(prefix, [&] {
      SQLite::Statement st(db, "INSERT INTO schema_migrations(version, applied_at) VALUES (?, ?)");
      st.bind(1, m.version);
      const base::Time t = now();
      st.bind(2, t.IsZero() ? int64_t{0} : t.UnixMilli());
      st.exec();
    });
  }

  // The only commit. If it fails, tx still counts as open and its destructor rolls back.
  Step("", [&] { tx->commit(); });
}

}  // namespace emberline::store
