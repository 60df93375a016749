/*
 * Drives the SQLite-backed store through its public calls and checks the outcome from outside, by
 * file modes, raw connections to the same file and dumps of the rows. The groups run from opening
 * and file naming over schema migrations to the small tables, then to ended contexts, a full disk,
 * threads and a child process that dies at commit. Tests on the StoreTest fixture share its path,
 * store and raw connection, so one that replaces the database file has to drop both handles first.
 * The crash test steers its commit hook through globals that are set only in the forked child.
 */
#include "store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/json.h"
#include "store/migrate.h"
#include "store/sql.h"
#include "store/test_support.h"

namespace emberline::store {
namespace {

using testing::At;
using ::testing::HasSubstr;
using testing::ModeOf;
using testing::QueryInt;
using testing::QueryText;
using ::testing::StartsWith;
using testing::StoreTest;
using testing::TempDir;

// Copies the first n steps, which lets a test build a database as an older program would have left
// it. The range is not checked, so n must not exceed the length of the list.
std::vector<Migration> FirstMigrations(size_t n) {
  const auto& all = Migrations();
  return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)};
}

base::Time FixedNow() { return At("2026-03-07T09:00:00Z"); }

// --- opening

TEST(StoreOpenTest, CreatesPrivateDirectoryAndFilesAtVersionFour) {
  TempDir dir;
  // Widened on purpose: the check below can then tell a parent that was left alone from one
  // tightened to 0700.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir.Join("a/b/emberline.db");
  auto store = Store::Open(path);

  EXPECT_EQ(ModeOf(dir.path()), 0755u);  // an existing parent is left as it was
  EXPECT_EQ(ModeOf(dir.Join("a")), 0700u);
  EXPECT_EQ(ModeOf(dir.Join("a/b")), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  // WAL keeps its sidecar files while the database is open.
  EXPECT_EQ(ModeOf(path + "-wal"), 0600u);
  EXPECT_EQ(ModeOf(path + "-shm"), 0600u);

  // The journal mode is kept in the database file, so a separate connection reports it too.
  SQLite::Database raw(path, SQLite::OPEN_READONLY);
  EXPECT_EQ(QueryText(raw, "PRAGMA journal_mode"), "wal");
  SQLite::Statement st(raw, "SELECT version, applied_at FROM schema_migrations ORDER BY version");
  std::vector<int64_t> versions;
  int64_t last_applied = 0;
  while (st.executeStep()) {
    versions.push_back(st.getColumn(0).getInt64());
    // Equal stamps pass, since steps applied in one run may share a time; only a stamp that goes
    // backwards fails.
    EXPECT_GE(st.getColumn(1).getInt64(), last_applied);
    last_applied = st.getColumn(1).getInt64();
  }
  EXPECT_EQ(versions, (std::vector<int64_t>{1, 2, 3, 4}));
}

TEST(StoreOpenTest, TightensWideModesOfExistingFiles) {
  TempDir dir;
  const std::string data = dir.Join("data");
  ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
  // The mode given to mkdir is cut by the umask, while chmod sets it exactly, so the directory is
  // surely wide before the store opens.
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  const std::string path = data + "/emberline.db";
  Store::Open(path)->Close();
  for (const std::string& f : {path, path + "-wal", path + "-shm"}) {
    // Closing the last connection normally removes the sidecar files. Append mode creates the
    // missing ones empty and leaves the database's own content alone.
    std::ofstream(f, std::ios::app).close();
    ASSERT_EQ(::chmod(f.c_str(), 0644), 0) << f;
  }

  auto store = Store::Open(path);
  EXPECT_EQ(ModeOf(data), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(path + "-wal"), 0600u);
  EXPECT_EQ(ModeOf(path + "-shm"), 0600u);
}

TEST(StoreOpenTest, ReopeningRunsNoScript) {
  TempDir dir;
  const std::string path = dir.Join("emberline.db");
  Store::Open(path)->Close();
  SQLite::Database raw(path, SQLite::OPEN_READONLY);
  // The stamps are compared along with the versions, so a step recorded anew can show up even when
  // its number is the same.
  const std::string before =
      QueryText(raw, "SELECT group_concat(version || ':' || applied_at) FROM schema_migrations");

  Store::Open(path)->Close();
  EXPECT_EQ(QueryText(raw, "SELECT group_concat(version || ':' || applied_at) FROM schema_migrations"),
            before);
}

// A data directory whose name would mean something in a URI opens that very file, with no option
// changed: "?mode=ro" taken as an option would make every write fail.
TEST(StoreOpenTest, OpensThePlainFileNameWhateverItHolds) {
  TempDir dir;
  for (const char* name : {"what?mode=ro", "hash#frag", "pct%3Fmode=ro", "file:x?mode=ro"}) {
    SCOPED_TRACE(name);
    const std::string data = dir.Join(name);
    const std::string path = data + "/emberline.db";
    {
      // The inner block closes the store before the file is looked at. The write matters as much
      // as the open, because a read-only open could succeed and fail only here.
      auto store = Store::Open(path);
      store->Set({}, "k", "v");
    }
    ASSERT_TRUE(std::filesystem::exists(path));
    SQLite::Database raw(path, SQLite::OPEN_READONLY);
    EXPECT_EQ(QueryText(raw, "SELECT v FROM kv WHERE k = 'k'"), "v");
  }
  // Nothing was made under a name cut at the special character.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("what")));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("hash")));
  // Percent-decoding turns %3F into a question mark, so this is the name a URI reading of the
  // third case would have produced.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("pct?mode=ro")));
}

TEST(StoreOpenTest, RelativeNameThatLooksLikeAUriIsAFile) {
  TempDir dir;
  // SQLite takes a name for a URI only when it begins with "file:", which needs a relative name
  // and so a change of directory. The working directory belongs to the whole process and is put
  // back before the checks.
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    auto store = Store::Open("file:rel.db?mode=ro");
    store->Set({}, "k", "v");
  }
  std::filesystem::current_path(old_cwd);
  EXPECT_TRUE(std::filesystem::exists(dir.Join("file:rel.db?mode=ro")));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("rel.db")));
}

TEST(StoreOpenTest, EveryConnectionGetsTheConnectionOptions) {
  TempDir dir;
  for (const std::string& name : {dir.Join("emberline.db"), std::string(":memory:")}) {
    SCOPED_TRACE(name);
    auto pool = std::make_shared<Pool>(name, name == ":memory:");
    Lease a(pool, {});
    // With a file, lease a is still held, so the same pool has to supply another connection. The
    // in-memory pool has just one, so a pool of its own is made for b instead of waiting for a.
    Lease b(name == ":memory:" ? std::make_shared<Pool>(name, true) : pool, {});  // a second connection
    for (Lease* lease : {&a, &b}) {
      // These three settings belong to a connection and not to the file, so setting them on the
      // first connection alone would fail for b.
      EXPECT_EQ(QueryInt(lease->db(), "PRAGMA busy_timeout"), 5000);
      EXPECT_EQ(QueryInt(lease->db(), "PRAGMA synchronous"), 1);  // NORMAL
      EXPECT_EQ(QueryInt(lease->db(), "PRAGMA foreign_keys"), 1);
    }
  }
}

TEST(StoreOpenTest, MemoryDatabaseIsMigratedWithoutWal) {
  auto store = Store::Open(":memory:");
  store->Set({}, "k", "v");
  EXPECT_EQ(store->Get({}, "k"), "v");
  // A second handle on ":memory:" is another, private database.
  auto other = Store::Open(":memory:");
  EXPECT_EQ(other->Get({}, "k"), std::nullopt);
  // An empty list instead of an error shows that the second database has its tables too.
  EXPECT_TRUE(other->OpenPlans({}).empty());
}

TEST(StoreOpenTest, AFileThatIsNotADatabaseFailsTheMigration) {
  TempDir dir;
  const std::string path = dir.Join("emberline.db");
  // SQLite looks at the header when it first reads the file, not when it opens it, so the failure
  // carries the migration's prefix and the path.
  std::ofstream(path) << "this is not a database, only some text that is long enough to have a header";
  try {
    (void)Store::Open(path);
    FAIL() << "opened";
  } catch (const base::Error& e) {
    EXPECT_THAT(e.what(), StartsWith("store: migrate " + path + ": "));
  }
}

// --- migrations

TEST(MigrateTest, OlderDatabasesGainTheNewColumnsWithTheirDefaults) {
  for (size_t applied : {1u, 2u, 3u}) {
    SCOPED_TRACE(applied);
    TempDir dir;
    const std::string path = dir.Join("emberline.db");
    {
      SQLite::Database raw(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      MigrateTo(raw, true, FirstMigrations(applied), FixedNow);
      // Only columns that version 1 already has are named here, so the same rows go into all three
      // starting versions.
      raw.exec(
          "INSERT INTO plans(key, hours, started_at, until, state) VALUES ('claude:a', 1, 1000, 2000, "
          "'active');"
          "INSERT INTO pings(id, key, sent_at, state) VALUES ('00000000000000aa', 'claude:a', 1500, "
          "'sending');");
      EXPECT_EQ(QueryInt(raw, "SELECT MAX(version) FROM schema_migrations"), static_cast<int64_t>(applied));
    }

    auto store = Store::Open(path);
    SQLite::Database raw(path, SQLite::OPEN_READONLY);
    EXPECT_EQ(QueryText(raw, "SELECT group_concat(version) FROM schema_migrations"), "1,2,3,4");

    const auto plans = store->OpenPlans({});
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].project, "");
    // Times are stored as Unix milliseconds: the 1000 inserted above is one second after 1970.
    EXPECT_EQ(plans[0].started_at, base::Time::FromUnixMilli(1000));

    const auto pings = store->PingsByKey({}, "claude:a", 0);
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].episode_id, 0);
    EXPECT_FALSE(pings[0].experiment);
    EXPECT_EQ(pings[0].harness, model::Harness::kUnset);
    EXPECT_EQ(pings[0].model, "");
    EXPECT_EQ(pings[0].context_tokens, 0);
    EXPECT_EQ(pings[0].usage, model::Usage{});  // the column default "{}"

    // The tables of the later versions work.
    store->SaveProjectRule({}, {"/p", 2, false, At("2026-03-07T09:00:00Z")});
    EXPECT_EQ(store->ProjectRules({}).size(), 1u);
  }
}

TEST(MigrateTest, ANewerDatabaseIsRefusedAndLeftUnchanged) {
  TempDir dir;
  const std::string path = dir.Join("emberline.db");
  {
    auto store = Store::Open(path);
    store->Set({}, "exp:salt", "00112233445566778899aabbccddeeff");
  }
  std::string schema_before;
  std::string rows_before;
  {
    SQLite::Database raw(path, SQLite::OPEN_READWRITE);
    // One past the last known step. The tables are still those of version 4, so the refusal rests
    // on this recorded number alone.
    raw.exec("INSERT INTO schema_migrations(version, applied_at) VALUES (5, 1)");
    schema_before = QueryText(raw, "SELECT group_concat(sql, ';') FROM sqlite_master");
    rows_before = QueryText(raw, "SELECT group_concat(version) FROM schema_migrations") +
                  QueryText(raw, "SELECT group_concat(k || '=' || v) FROM kv");
  }

  try {
    (void)Store::Open(path);
    FAIL() << "a v5 database was opened";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(),
                 ("store: migrate " + path + ": database schema v5 is newer than this program (v4)").c_str());
  }

  // A fresh connection reads what the refused open left in the file. The version list must still
  // end in the 5 added above.
  SQLite::Database raw(path, SQLite::OPEN_READONLY);
  EXPECT_EQ(QueryText(raw, "SELECT group_concat(sql, ';') FROM sqlite_master"), schema_before);
  EXPECT_EQ(QueryText(raw, "SELECT group_concat(version) FROM schema_migrations") +
                QueryText(raw, "SELECT group_concat(k || '=' || v) FROM kv"),
            rows_before);
}

TEST(MigrateTest, AFailingStepRollsTheWholeMigrationBack) {
  TempDir dir;
  const std::string path = dir.Join("emberline.db");
  SQLite::Database raw(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // The database starts at version 1, so the run below has steps 2, 3 and 4 ahead of it.
  MigrateTo(raw, true, FirstMigrations(1), FixedNow);

  auto broken = Migrations();
  // The list counts from 0, so index 2 is version 3. Its first statement is valid and its second
  // names a missing table, so the failure comes after version 2 and half of version 3 have already
  // run.
  broken[2].script =
      "ALTER TABLE pings ADD COLUMN harness TEXT NOT NULL DEFAULT ''; ALTER TABLE nope ADD x INTEGER";
  try {
    MigrateTo(raw, true, broken, FixedNow);
    FAIL() << "the broken migration passed";
  } catch (const base::Error& e) {
    // Called directly, the migration names only the step; the "store: migrate" prefix and the path
    // are seen on errors from Store::Open.
    EXPECT_THAT(e.what(), StartsWith("v3: "));
    EXPECT_THAT(e.what(), HasSubstr("nope"));
  }

  EXPECT_EQ(QueryText(raw, "SELECT group_concat(version) FROM schema_migrations"), "1");
  // Version 2's table and column, made in the same run, are gone again.
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'episodes'"), 0);
  EXPECT_EQ(
      QueryInt(raw,
               "SELECT COUNT(*) FROM pragma_table_info('pings') WHERE name IN ('episode_id', 'harness')"),
      0);
}

TEST(MigrateTest, AnEmptyListPassesAndRecordsNothing) {
  SQLite::Database raw(":memory:", SQLite::OPEN_READWRITE);
  MigrateTo(raw, false, {}, FixedNow);
  // The query would throw without the table, so a count of 0 also shows that the bookkeeping table
  // is made when there are no steps.
  EXPECT_EQ(QueryInt(raw, "SELECT COUNT(*) FROM schema_migrations"), 0);
  EXPECT_EQ(QueryText(raw, "PRAGMA journal_mode"), "memory");
}

// --- small tables

using SmallTablesTest = StoreTest;

TEST_F(SmallTablesTest, KeyValues) {
  EXPECT_EQ(store_->Get(ctx_, "ttl:claude:m"), std::nullopt);
  store_->Set(ctx_, "ttl:claude:m", "240");
  // A second write to a key replaces its value, so 299.5 is read back below and not 240.
  store_->Set(ctx_, "ttl:claude:m", "299.5");
  store_->Set(ctx_, "ttl:codex:m", "300");
  // This key shares the letters but not the colon. In byte order ':' comes before 'x', so it sorts
  // after the "ttl:" keys, and a prefix range that runs too far would catch it.
  store_->Set(ctx_, "ttlx", "1");
  store_->Set(ctx_, "exp:stopped:e1",
              "5 treatment episodes cost $1.0000, more than re-caching each ($0.5000)");
  // The key has two-byte UTF-8 letters: its prefix up to the colon is 4 characters but 6 bytes. A
  // lookup that mixed the two lengths would miss it.
  store_->Set(ctx_, "\xc3\xa9t\xc3\xa9:a", "summer");

  EXPECT_EQ(store_->Get(ctx_, "ttl:claude:m"), "299.5");
  EXPECT_EQ(store_->Prefixed(ctx_, "ttl:"),
            (std::map<std::string, std::string>{{"ttl:claude:m", "299.5"}, {"ttl:codex:m", "300"}}));
  EXPECT_EQ(store_->Prefixed(ctx_, "exp:stopped:").size(), 1u);
  EXPECT_EQ(store_->Prefixed(ctx_, "\xc3\xa9t\xc3\xa9:").size(), 1u);
  EXPECT_TRUE(store_->Prefixed(ctx_, "nothing:").empty());
  // A prefix is a value, not a pattern.
  EXPECT_TRUE(store_->Prefixed(ctx_, "%").empty());
  EXPECT_TRUE(store_->Prefixed(ctx_, "' OR 1=1 --").empty());
}

TEST_F(SmallTablesTest, SightingsKeepTheFirstRowOfADay) {
  store_->RecordSighting(ctx_, "2026-03-07", model::Harness::kClaude, "claude:a");
  // Differs from the first call only in the harness, which is not part of what makes a row unique,
  // so it is dropped. The third call has a new day and gets a row.
  store_->RecordSighting(ctx_, "2026-03-07", model::Harness::kCodex, "claude:a");
  store_->RecordSighting(ctx_, "2026-03-08", model::Harness::kClaude, "claude:a");
  EXPECT_EQ(Dump("sightings"), "2026-03-07|claude|claude:a|\n2026-03-08|claude|claude:a|\n");
}

TEST_F(SmallTablesTest, ProjectRules) {
  store_->SaveProjectRule(ctx_, {"/work/b", 4, false, At("2026-03-07T09:00:00Z")});
  store_->SaveProjectRule(ctx_, {"/work/B", 0, true, At("2026-03-07T09:30:00Z")});
  // Saving a path again replaces its rule as a whole, so the hours go from 4 to 6. The paths
  // differing only in case remain two rules.
  store_->SaveProjectRule(ctx_, {"/work/b", 6, true, At("2026-03-07T10:00:00Z")});
  // Deleting a rule that does not exist is no error and leaves the others alone.
  store_->DeleteProjectRule(ctx_, "/never/had/one");

  const auto rules = store_->ProjectRules(ctx_);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0], (model::ProjectRule{"/work/B", 0, true, At("2026-03-07T09:30:00Z")}));  // byte order
  EXPECT_EQ(rules[1], (model::ProjectRule{"/work/b", 6, true, At("2026-03-07T10:00:00Z")}));

  store_->DeleteProjectRule(ctx_, "/work/B");
  EXPECT_EQ(store_->ProjectRules(ctx_).size(), 1u);
}

TEST_F(SmallTablesTest, LoadSettingsOverTheDefaults) {
  const model::Settings defaults{36, 5, 5, false};
  struct Case {
    const char* json;  // null: no row
    model::Settings want;
    bool error;
  };
  // Members that are absent keep their defaults, names match in either case, unknown members are
  // skipped and a JSON null changes nothing. Text that does not parse, or has the wrong type
  // anywhere, yields the complete defaults together with an error.
  const Case cases[] = {
      {nullptr, defaults, false},
      {R"({"maxHours": 12})", {12, 5, 5, false}, false},
      {R"({"MARGINMIN": 3, "showMissed": true, "extra": [1]})", {36, 3, 5, true}, false},
      {"null", defaults, false},
      {"not json", defaults, true},
      {R"({"maxHours": 12, "scanSeconds": "fast"})", defaults, true},  // what decoded first is discarded
      {"[1, 2]", defaults, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json ? c.json : "(no row)");
    Raw().exec("DELETE FROM settings");
    if (c.json) {
      // Written past the store, because SaveSettings takes a settings value and could not produce
      // the malformed rows.
      SQLite::Statement st(Raw(), "INSERT INTO settings(id, json) VALUES (1, ?)");
      st.bind(1, c.json);
      st.exec();
    }
    // Bad JSON does not throw: the error comes back beside usable settings.
    const LoadedSettings got = store_->LoadSettings(ctx_);
    EXPECT_EQ(got.settings, c.want);
    EXPECT_EQ(got.error.has_value(), c.error);
    if (got.error) {
      EXPECT_THAT(got.error->what(), StartsWith("store: settings: "));
    }
  }
}

TEST_F(SmallTablesTest, SaveSettingsKeepsOneRow) {
  store_->SaveSettings(ctx_, {12, 3, 10, true});
  store_->SaveSettings(ctx_, {24, 3, 10, true});
  // The dump ends each column with a bar, so this is one row with id 1 holding the second save.
  EXPECT_EQ(Dump("settings"),
            "1|{\"maxHours\":24,\"marginMin\":3,\"scanSeconds\":10,\"showMissed\":true}|\n");
  EXPECT_EQ(store_->LoadSettings(ctx_).settings, (model::Settings{24, 3, 10, true}));

  // Nothing is written for settings that have no JSON form.
  EXPECT_THROW(store_->SaveSettings(ctx_, {std::nan(""), 3, 10, true}), base::Error);
  // The save that threw must not have touched the row already there.
  EXPECT_EQ(store_->LoadSettings(ctx_).settings, (model::Settings{24, 3, 10, true}));
  // The table itself holds no second row.
  EXPECT_THROW(Raw().exec("INSERT INTO settings(id, json) VALUES (2, '{}')"), SQLite::Exception);
}

// --- contexts, closing and concurrency

TEST_F(SmallTablesTest, AnEndedContextFailsTheCallWithItsKind) {
  auto cancel = base::WithCancel(ctx_);
  cancel.cancel();
  try {
    store_->Set(cancel.ctx, "k", "v");
    FAIL() << "a cancelled call ran";
  } catch (const base::Error& e) {
    // The store's error still answers to the kind of its cause, so a caller can tell a cancelled
    // call from a database failure.
    EXPECT_TRUE(base::is(e, base::ErrCanceled));
  }
  // Read with the parent context, which the cancellation of its child does not end.
  EXPECT_EQ(store_->Get(ctx_, "k"), std::nullopt);
  // Stripped of its cancellation, the same context works.
  store_->Set(base::WithoutCancel(cancel.ctx), "k", "v");
  EXPECT_EQ(store_->Get(ctx_, "k"), "v");
}

TEST_F(SmallTablesTest, AClosedStoreRefusesCalls) {
  store_->Close();
  EXPECT_THROW((void)store_->Get(ctx_, "k"), base::Error);
  store_->Close();  // a second close is harmless
}

// The full disk that the scheduler's tests use: a rewrite of a row in place fails too, with the engine's
// own error, leaves the file as it was (also for a new connection) and goes in once space is back.
TEST_F(SmallTablesTest, AFullDiskRefusesEveryWriteUntilSpaceIsBack) {
  Plan plan = MakePlan("claude:s1");
  // Changed in memory only. The row inserted by MakePlan still says active, and that is the state
  // the dump below records.
  plan.state = model::PlanState::kCancelled;
  const std::string before = DumpAll();
  {
    // The disk stays full for the life of this object, so the writes after the block have space
    // again.
    testing::FullDisk::Scope full;
    try {
      store_->UpdatePlan(ctx_, plan);
      FAIL() << "the write went in";
    } catch (const base::Error& e) {
      EXPECT_THAT(e.message(), HasSubstr("disk is full"));
    }
    EXPECT_THROW(store_->Set(ctx_, "k", "v"), base::Error);
    // Reads go on working while the disk is full, and they show the old state.
    EXPECT_EQ(store_->LastPlan(ctx_, "claude:s1")->state, model::PlanState::kActive);
  }
  // Dropped first because a plain assignment would open the new store while the old one was still
  // open.
  store_.reset();
  store_ = Store::Open(path_);
  EXPECT_EQ(DumpAll(), before);
  store_->UpdatePlan(ctx_, plan);
  EXPECT_EQ(store_->LastPlan(ctx_, "claude:s1")->state, model::PlanState::kCancelled);
}

// Writers from several threads all land: each transaction takes the write lock at its start and waits
// for it, on one shared file and on ":memory:", whose one connection takes the calls in turn.
TEST(StoreConcurrencyTest, ConcurrentTransactionsAllCommit) {
  TempDir dir;
  for (const std::string& path : {dir.Join("emberline.db"), std::string(":memory:")}) {
    SCOPED_TRACE(path);
    auto store = Store::Open(path);
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    std::atomic<int> failures{0};
    {
      // The threads join when this vector is destroyed, so the end of the block waits for every
      // writer before the counts are read.
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kEach; ++i) {
            Ping p;
            // Thread and round together make the id unique, for example "3-17".
            p.id = std::to_string(t) + "-" + std::to_string(i);
            p.plan_id = t + 1;
            p.key = "claude:k";
            p.sent_at = base::Time::FromUnixMilli(1000 + i);
            p.state = model::PingState::kSending;
            p.seg_from = base::Time::FromUnixMilli(1000);
            Segment s;
            s.plan_id = t + 1;
            s.key = "claude:k";
            s.idle_from = base::Time::FromUnixMilli(1000);
            // An exception leaving a thread's function would end the whole process, so it is
            // counted and reported here.
            try {
              store->InsertPing({}, s, p);
              (void)store->PingsByKey({}, "claude:k", 5);
            } catch (const std::exception& e) {
              ++failures;
              ADD_FAILURE() << e.what();
            }
          }
        });
      }
    }
    EXPECT_EQ(failures.load(), 0);
    // With 0 as the last argument all pings of the key come back, 8 * 25 = 200. The 25 pings of
    // one thread carry the same plan and idle start, so they share one segment and 8 segments
    // remain.
    EXPECT_EQ(store->PingsByKey({}, "claude:k", 0).size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(store->Segments({}).size(), static_cast<size_t>(kThreads));
  }
}

// --- a process that dies inside a write transaction

// In the child: every connection gets a commit hook that, once armed, ends the process at the moment
// the transaction would commit, after all its writes.
enum class Death { kExit, kKill };
Death g_death = Death::kExit;
// Stays false while the child opens its store, so that commits made by the opening itself go
// through.
bool g_armed = false;

// Returning 0 lets a commit go ahead. Neither way of dying runs destructors or exit handlers, so
// SQLite gets no chance to roll back or to tidy its files.
int DieAtCommit(void*) {
  if (!g_armed) return 0;
  if (g_death == Death::kExit) _exit(0);
  ::raise(SIGKILL);
  return 0;
}

// Has the form of an extension entry point, which SQLite calls for each new connection. That
// reaches the connections the store opens for itself.
int InstallCommitHook(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_commit_hook(db, DieAtCommit, nullptr);
  return SQLITE_OK;
}

using CrashTest = StoreTest;

TEST_F(CrashTest, AWriteTransactionCutByTheProcessDyingLeavesTheDatabaseAsBefore) {
  // A plan with an open segment and two pings, ready to be booked.
  const Plan plan = MakePlan("claude:s1");
  const Segment seg = MakeSegment(plan.id, At("2026-03-07T10:30:00Z"));
  store_->InsertPing(ctx_, seg,
                     MakePing("00000000000000a1", plan.id, seg.idle_from, model::PingState::kVerified, 0.02));

  struct Case {
    const char* name;
    Death death;
    std::function<void(Store&)> write;
  };
  // Each write runs twice, cut short in the child and then to its end in the parent, so it takes
  // the store as an argument and leaves the captured plan and segment unchanged.
  const std::vector<Case> cases = {
      {"booking, _exit", Death::kExit,
       [&](Store& s) {
         Plan image = plan;
         image.state = model::PlanState::kDone;
         (void)s.CloseSegment({}, image, MakeSegment(plan.id, At("2026-03-07T11:00:00Z")),
                              EntryFor(seg, "returned", model::Outcome::kSaved, 0.5));
       }},
      {"booking, SIGKILL", Death::kKill,
       [&](Store& s) {
         (void)s.CloseSegment({}, plan, std::nullopt, EntryFor(seg, "cold", model::Outcome::kWasted, 0));
       }},
      {"ping with segment, SIGKILL", Death::kKill,
       [&](Store& s) {
         s.InsertPing({}, MakeSegment(plan.id, At("2026-03-07T11:30:00Z")),
                      MakePing("00000000000000b2", plan.id, At("2026-03-07T11:30:00Z"),
                               model::PingState::kSending, 0));
       }},
      {"repricing, _exit", Death::kExit,
       [&](Store& s) {
         (void)s.UpdatePing(
             {}, MakePing("00000000000000a1", plan.id, seg.idle_from, model::PingState::kVerified, 0.09));
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An SQLite connection must not be carried across a fork, so both handles are closed. DumpAll
    // opens the raw one again, which is why it is reset a second time.
    store_.reset();
    raw_.reset();
    const std::string before = DumpAll();
    raw_.reset();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      g_death = c.death;
      // Registration affects only connections opened later, so it has to come before Store::Open.
      sqlite3_auto_extension(reinterpret_cast<void (*)()>(InstallCommitHook));
      try {
        auto s = Store::Open(path_);
        g_armed = true;
        c.write(*s);
      } catch (...) {
      }
      // Leaving by _exit keeps the child from returning into the test runner and from destroying
      // the fixture it shares with the parent. The code 3 fails both checks on the status below.
      _exit(3);  // the write committed or failed: not what the test wants
    }
    int status = 0;
    // Once the child is reaped its file locks are gone, so the parent can open the database.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (c.death == Death::kExit) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }

    // Opening again recovers the file. Pages in the WAL that have no commit record after them are
    // ignored, so the cut transaction leaves no trace.
    store_ = Store::Open(path_);
    EXPECT_EQ(DumpAll(), before);

    // The same write in this process does change the database, so the comparison above means something.
    {
      c.write(*store_);
      EXPECT_NE(DumpAll(), before);
    }
    // Undo it for the next case by going back to the state before.
    store_.reset();
    raw_.reset();
    // The sidecars go along with the database, since a leftover WAL does not belong to the new
    // file. Removing a file that is already gone is not an error.
    std::filesystem::remove(path_ + "-wal");
    std::filesystem::remove(path_ + "-shm");
    std::filesystem::remove(path_);
    store_ = Store::Open(path_);
    const Plan again = MakePlan("claude:s1");
    // The segment and the captured writes hold the first plan's id, so the later cases work only
    // if the fresh database hands out the same one.
    ASSERT_EQ(again.id, plan.id);
    store_->InsertPing(
        ctx_, seg, MakePing("00000000000000a1", plan.id, seg.idle_from, model::PingState::kVerified, 0.02));
  }
}

}  // namespace
}  // namespace emberline::store
