// Opening and closing the database, and the small tables: settings, key-values, sightings and project
// rules.

#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/json.h"
#include "model/json.h"
#include "store/migrate.h"
#include "store/sql.h"

namespace emberline::store {
namespace {

constexpr const char* kSidecars[] = {"-wal", "-shm"};

// SQLite reads a name that begins with "file:" as a URI, whatever the open flags say. An absolute path
// never does, and a relative one is made to begin with "./", so the name is always the file itself.
std::string PlainName(const std::string& path) { return path.front() == '/' ? path : "./" + path; }

// The database and its sidecar files are the user's alone, also when they existed with wider modes.
// A new database file is made here with mode 0600 so that SQLite, which gives the -wal and -shm files
// the mode of the database, never creates anything wider.
void MakePrivateFiles(const std::string& path) {
  base::ChmodIfExists(path, base::kPrivateFileMode);
  for (const char* suffix : kSidecars) base::ChmodIfExists(path + suffix, base::kPrivateFileMode);
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, base::kPrivateFileMode);
  if (fd < 0) {
    if (errno == EEXIST) return;
    throw base::ErrnoError("open", path, errno);
  }
  const int rc = ::fchmod(fd, base::kPrivateFileMode);  // undo a umask that took the owner's bits
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw base::ErrnoError("chmod", path, err);
}

// Counts code points, which is what SQLite's substr counts in a text.
int64_t CodePoints(const std::string& s) {
  int64_t n = 0;
  for (const char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

std::string Day(const Time& t) { return base::FormatUtcDate(t); }

Store::Store(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Store::~Store() { Close(); }

void Store::Close() {
  if (pool_) pool_->Close();
}

std::unique_ptr<Store> Store::Open(const std::string& path) {
  const bool memory = path == kMemory;
  if (path.empty()) throw base::Error("store: open: empty path");
  if (!memory) {
    base::MakePrivateDir(base::DirName(path));
    try {
      MakePrivateFiles(path);
    } catch (const base::Error& e) {
      throw base::Error::wrap("store: open " + path, e);
    }
  }

  auto pool = std::make_shared<Pool>(memory ? path : PlainName(path), memory);
  try {
    Lease lease(pool, base::Context::Background());
    MigrateTo(lease.db(), !memory, Migrations(), [] { return Time::Now(); });
  } catch (const SQLite::Exception& e) {
    pool->Close();
    throw base::Error::wrap("store: migrate " + path, base::Error(e.what()));
  } catch (const base::Error& e) {
    pool->Close();
    throw base::Error::wrap("store: migrate " + path, e);
  }

  if (!memory) {
    try {
      for (const char* suffix : kSidecars) base::ChmodIfExists(path + suffix, base::kPrivateFileMode);
    } catch (const base::Error& e) {
      pool->Close();
      throw base::Error::wrap("store: open " + path, e);
    }
  }
  return std::unique_ptr<Store>(new Store(std::move(pool)));
}

// --- settings

LoadedSettings Store::LoadSettings(const base::Context& ctx) {
  std::optional<std::string> text;
  try {
    text = WithConn(pool_, ctx, [&](SQLite::Database& db) -> std::optional<std::string> {
      SQLite::Statement st(db, "SELECT json FROM settings WHERE id = 1");
      if (!st.executeStep()) return std::nullopt;
      return Row(st, "settings").Text(0, "json");
    });
  } catch (const base::Error& e) {
    return {model::Settings{}, e};
  }
  if (!text) return {};
  try {
    model::Settings decoded;  // starts from the defaults; absent keys keep them
    model::Read(base::ParseJson(*text), decoded);
    return {decoded, std::nullopt};
  } catch (const base::Error& e) {
    return {model::Settings{}, base::Error::wrap("store: settings", e)};
  }
}

void Store::SaveSettings(const base::Context& ctx, const model::Settings& settings) {
  const std::string json = model::ToJson(settings);  // throws before anything is written
  WithConn(pool_, ctx, [&](SQLite::Database& db) {
    Exec(db,
         "INSERT INTO settings(id, json) VALUES (1, ?) "
         "ON CONFLICT(id) DO UPDATE SET json = excluded.json",
         json);
  });
}

// --- key-values and sightings

std::optional<std::string> Store::Get(const base::Context& ctx, const std::string& key) {
  return WithConn(pool_, ctx, [&](SQLite::Database& db) -> std::optional<std::string> {
    SQLite::Statement st(db, "SELECT v FROM kv WHERE k = ?");
    Bind(st, key);
    if (!st.executeStep()) return std::nullopt;
    return Row(st, "kv " + key).Text(0, "v");
  });
}

std::map<std::string, std::string> Store::Prefixed(const base::Context& ctx, const std::string& prefix) {
  return WithConn(pool_, ctx, [&](SQLite::Database& db) {
    SQLite::Statement st(db, "SELECT k, v FROM kv WHERE substr(k, 1, ?) = ?");
    Bind(st, CodePoints(prefix), prefix);
    std::map<std::string, std::string> out;
    while (st.executeStep()) {
      Row row(st, "kv");
      std::string k = row.Text(0, "k");
      row.Name("kv " + k);
      out[k] = row.Text(1, "v");
    }
    return out;
  });
}

void Store::Set(const base::Context& ctx, const std::string& key, const std::string& value) {
  WithConn(pool_, ctx, [&](SQLite::Database& db) {
    Exec(db, "INSERT INTO kv(k, v) VALUES (?, ?) ON CONFLICT(k) DO UPDATE SET v = excluded.v", key, value);
  });
}

void Store::RecordSighting(const base::Context& ctx, const std::string& day, model::Harness harness,
                           const std::string& key) {
  WithConn(pool_, ctx, [&](SQLite::Database& db) {
    Exec(db, "INSERT INTO sightings(day, harness, key) VALUES (?, ?, ?) ON CONFLICT(day, key) DO NOTHING",
         day, harness, key);
  });
}

// --- project rules

std::vector<model::ProjectRule> Store::ProjectRules(const base::Context& ctx) {
  return WithConn(pool_, ctx, [&](SQLite::Database& db) {
    SQLite::Statement st(db,
                         "SELECT project, hours, indefinite, created_at FROM project_rules ORDER BY project");
    std::vector<model::ProjectRule> out;
    while (st.executeStep()) {
      Row row(st, "project rule");
      model::ProjectRule r;
      r.project = row.Text(0, "project");
      row.Name("project rule " + r.project);
      r.hours = row.Real(1, "hours");
      r.indefinite = row.Bool(2, "indefinite");
      r.created_at = row.Time(3, "created_at");
      out.push_back(std::move(r));
    }
    return out;
  });
}

void Store::SaveProjectRule(const base::Context& ctx, const model::ProjectRule& rule) {
  WithConn(pool_, ctx, [&](SQLite::Database& db) {
    Exec(db,
         "INSERT INTO project_rules(project, hours, indefinite, created_at) VALUES (?, ?, ?, ?) "
         "ON CONFLICT(project) DO UPDATE SET hours = excluded.hours, indefinite = excluded.indefinite, "
         "created_at = excluded.created_at",
         rule.project, rule.hours, rule.indefinite, rule.created_at);
  });
}

void Store::DeleteProjectRule(const base::Context& ctx, const std::string& project) {
  WithConn(pool_, ctx,
           [&](SQLite::Database& db) { Exec(db, "DELETE FROM project_rules WHERE project = ?", project); });
}

}  // namespace emberline::store
