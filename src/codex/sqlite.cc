#include "codex/sqlite.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

namespace emberline::codex {
namespace {

// SQLite is built to read names that begin with "file:" as URIs, so a relative path of that form gets
// "./" in front: what opens must be the named file, with the flags given here, and nothing a path's
// text could add.
std::string PlainFileName(const std::string& path) {
  if (path.starts_with("file:")) return "./" + path;
  return path;
}

}  // namespace

std::unique_ptr<SQLite::Database> OpenDatabase(const std::string& path, OpenMode mode) {
  const int flags = mode == OpenMode::kReadOnly ? SQLite::OPEN_READONLY : SQLite::OPEN_READWRITE;
  try {
    auto db = std::make_unique<SQLite::Database>(PlainFileName(path), flags, kBusyTimeoutMs);
    return db;
  } catch (const SQLite::Exception& e) {
    throw base::Error(e.what());
  }
}

struct InterruptOnDone::State {
  explicit State(sqlite3* h) : handle(h) {}
  std::mutex mu;
  sqlite3* handle;
  bool active = true;  // guarded by mu: the guard still lives
};

InterruptOnDone::InterruptOnDone(const base::Context& ctx, SQLite::Database& db)
    : state_(std::make_shared<State>(db.getHandle())) {
  unregister_ = ctx.OnDone([s = state_] {
    std::lock_guard lock(s->mu);
    if (s->active) sqlite3_interrupt(s->handle);
  });
}

InterruptOnDone::~InterruptOnDone() {
  {
    std::lock_guard lock(state_->mu);
    state_->active = false;
  }
  unregister_();
}

base::Error SqliteError(const SQLite::Exception& e, const base::Context& ctx) {
  if (e.getErrorCode() == SQLITE_INTERRUPT) {
    if (const base::ErrorKind* kind = ctx.Err()) return base::Error(*kind);
  }
  return base::Error(e.what());
}

std::set<std::string> TableColumns(const base::Context& ctx, SQLite::Database& db, std::string_view table) {
  ctx.Check();
  InterruptOnDone interrupt(ctx, db);
  std::set<std::string> out;
  try {
    SQLite::Statement q(db, "SELECT name FROM pragma_table_info(?)");
    q.bind(1, std::string(table));
    while (q.executeStep()) out.insert(q.getColumn(0).getString());
  } catch (const SQLite::Exception& e) {
    throw SqliteError(e, ctx);
  }
  return out;
}

}  // namespace emberline::codex
