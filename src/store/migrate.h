#pragma once
// Schema migrations of the store's database. Internal to the package; not thread-safe (runs on one
// connection before the store is handed out).

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/time.h"

namespace emberline::store {

/// One schema version: a script of several statements run as one.
struct Migration {
  int64_t version = 0;
  std::string script;
};

/// The built-in migrations, versions 1 to 4 in ascending order.
[[nodiscard]] const std::vector<Migration>& Migrations();

/// Brings the database to the last version of `migrations` in one IMMEDIATE transaction: every pending
/// version lands, or none does. A file database is switched to WAL first. Versions are recorded in
/// `schema_migrations` with `now` in Unix milliseconds. Throws base::Error; a database whose version is
/// newer than the list's last is refused: "database schema v5 is newer than this program (v4)". A
/// failing script throws "v<version>: <cause>".
void MigrateTo(SQLite::Database& db, bool file, const std::vector<Migration>& migrations,
               const std::function<base::Time()>& now);

}  // namespace emberline::store
