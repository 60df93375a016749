#pragma once
// The agent's SQLite databases as emberline opens them: by plain file name, read-only or read-write
// without creating, every statement waiting up to 2 seconds for the agent's own writes, and stopped when
// the caller's context ends. A connection belongs to one task at a time.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace emberline::codex {

enum class OpenMode {
  kReadOnly,   // nothing is ever written
  kReadWrite,  // the database must exist: it is never created
};

/// How long a statement waits for a database that another process has locked.
inline constexpr int kBusyTimeoutMs = 2000;

/// Opens the database file with a busy time-out of kBusyTimeoutMs. The path is always taken as a file
/// name, never as a URI, whatever its text. Throws base::Error with SQLite's message.
[[nodiscard]] std::unique_ptr<SQLite::Database> OpenDatabase(const std::string& path, OpenMode mode);

/// While it lives, the end of the context interrupts the statement running on the connection. The
/// connection must outlive it.
class InterruptOnDone {
 public:
  InterruptOnDone(const base::Context& ctx, SQLite::Database& db);
  ~InterruptOnDone();
  InterruptOnDone(const InterruptOnDone&) = delete;
  InterruptOnDone& operator=(const InterruptOnDone&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::function<void()> unregister_;
};

/// SQLite's error as a base::Error: the kind of the context's end when the statement was interrupted
/// because the context ended, else SQLite's message.
[[nodiscard]] base::Error SqliteError(const SQLite::Exception& e, const base::Context& ctx);

/// The column names of the table ("SELECT name FROM pragma_table_info(?)" with the name as the argument);
/// empty when there is no such table. Throws base::Error (SqliteError) on a failed query, and the
/// context's kind when it has ended.
[[nodiscard]] std::set<std::string> TableColumns(const base::Context& ctx, SQLite::Database& db,
                                                 std::string_view table);

}  // namespace emberline::codex
