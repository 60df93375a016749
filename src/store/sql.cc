/*
 * Lends SQLite connections to one call at a time and converts values between C++ and SQLite rows.
 * A Lease takes a connection from the Pool, hooks the context's end to an interrupt, and gives the
 * connection back in its destructor. The pool's idle list, open count and closed flag are shared
 * under one mutex, and a condition variable wakes callers waiting for the ":memory:" connection.
 * Values go in through the BindOne overloads and come out through Row, which throws instead of
 * rounding or guessing when a stored value does not fit.
 */
#include "store/sql.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/format.h"

namespace emberline::store {
namespace {

// Idle connections a file database keeps for the next calls; more are closed when they come back.
constexpr size_t kMaxIdle = 4;

// Applied to every connection: wait up to 5 s for a locked database, sync at the points that keep a WAL
// database consistent, and enforce foreign keys.
constexpr const char* kConnectionPragmas =
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA foreign_keys = ON;";

std::string NumberText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return base::FormatG(v);
}

std::string TypeName(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real";
    case SQLITE_TEXT:
      return "a text";
    case SQLITE_BLOB:
      return "a blob";
    default:
      return "NULL";
  }
}

}  // namespace

// --- pool

Pool::Pool(std::string name, bool memory) : name_(std::move(name)), memory_(memory) {}

Pool::~Pool() { Close(); }

// Connections on lease stay counted in open_ until Give takes them back. A second call finds idle_
// empty and changes nothing.
void Pool::Close() {
  std::vector<std::unique_ptr<SQLite::Database>> closing;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    closing.swap(idle_);
    open_ -= closing.size();
  }
  cv_.notify_all();
  closing.clear();  // outside the lock: closing may wait on the disk
}

std::unique_ptr<SQLite::Database> Pool::Connect() const {
  auto db = std::make_unique<SQLite::Database>(name_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db->exec(kConnectionPragmas);
  return db;
}

std::unique_ptr<SQLite::Database> Pool::Take(const base::Context& ctx) {
  ctx.Check();
  // Only ":memory:" ever waits for a connection; the end of the context wakes the wait.
  std::function<void()> unregister = [] {};
  if (memory_) {
    unregister = ctx.OnDone([weak = weak_from_this()] {
      if (auto pool = weak.lock()) {
        // Taking the lock keeps the wake-up from falling between the waiter's check of the context
        // and its wait, where it would be lost.
        std::lock_guard lock(pool->mu_);
        pool->cv_.notify_all();
      }
    });
  }
  // Declared before the lock, so it is destroyed after it: unregistering runs without mu_, which
  // the callback also takes.
  struct Unregister {
    std::function<void()>& fn;
    ~Unregister() { fn(); }
  } unregister_at_exit{unregister};

  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) throw base::Error("store: database is closed");
    if (ctx.Done()) ctx.Check();
    if (!idle_.empty()) {
      auto db = std::move(idle_.back());
      idle_.pop_back();
      return db;
    }
    // A file database never waits. For ":memory:" only the caller that finds open_ at 0 connects.
    if (!memory_ || open_ == 0) break;
    cv_.wait(lock);
  }
  // Counted before unlocking, so a second ":memory:" caller waits instead of opening another,
  // empty database.
  ++open_;
  lock.unlock();
  try {
    return Connect();
  } catch (...) {
    lock.lock();
    --open_;
    // With the count back at 0, a waiter can try to connect itself.
    cv_.notify_all();
    throw;
  }
}

void Pool::Give(std::unique_ptr<SQLite::Database> db) {
  // A call that failed half-way may leave its transaction open when the rollback failed too; such a
  // connection must not hold the write lock for the next call.
  bool keep = true;
  if (sqlite3_get_autocommit(db->getHandle()) == 0) {
    db->tryExec("ROLLBACK");
    // The ":memory:" connection is kept even then, because closing it would discard the database.
    keep = sqlite3_get_autocommit(db->getHandle()) != 0 || memory_;
  }
  std::unique_lock lock(mu_);
  // With four idle file connections, a fifth coming back is closed.
  if (closed_ || !keep || (!memory_ && idle_.size() >= kMaxIdle)) {
    --open_;
    lock.unlock();
    cv_.notify_all();
    db.reset();
    return;
  }
  idle_.push_back(std::move(db));
  lock.unlock();
  cv_.notify_all();
}

// --- lease

struct Lease::Interrupter {
  explicit Interrupter(sqlite3* h) : handle(h) {}
  std::mutex mu;
  sqlite3* handle;
  bool active = true;  // guarded by mu: the connection still belongs to this lease
};

Lease::Lease(std::shared_ptr<Pool> pool, const base::Context& ctx)
    : pool_(std::move(pool)), db_(pool_->Take(ctx)) {
  interrupter_ = std::make_shared<Interrupter>(db_->getHandle());
  // The callback shares ownership of the Interrupter, so it may still run while the Lease is being
  // destroyed.
  unregister_ = ctx.OnDone([i = interrupter_] {
    std::lock_guard lock(i->mu);
    if (i->active) sqlite3_interrupt(i->handle);
  });
}

Lease::~Lease() {
  {
    std::lock_guard lock(interrupter_->mu);
    // Must precede Give: a late callback would otherwise interrupt the next call's statement.
    interrupter_->active = false;
  }
  unregister_();
  pool_->Give(std::move(db_));
}

base::Error EngineError(const SQLite::Exception& e, const base::Context& ctx) {
  // An interrupt while the context has not ended keeps the engine's message.
  if (e.getErrorCode() == SQLITE_INTERRUPT) {
    if (const base::ErrorKind* kind = ctx.Err()) return base::Error(*kind);
  }
  return base::Error(e.what());
}

// --- values

int64_t Ms(const base::Time& t) noexcept { return t.IsZero() ? 0 : t.UnixMilli(); }

base::Time FromMs(int64_t ms) { return ms == 0 ? base::Time{} : base::Time::FromUnixMilli(ms).Local(); }

void BindOne(SQLite::Statement& st, int index, int64_t value) { st.bind(index, value); }

void BindOne(SQLite::Statement& st, int index, double value) {
  // SQLite would store NaN as NULL, and Row::Real refuses infinities.
  if (!std::isfinite(value)) throw base::Error("store: cannot store the number " + NumberText(value));
  st.bind(index, value);
}

void BindOne(SQLite::Statement& st, int index, bool value) {
  st.bind(index, static_cast<int64_t>(value ? 1 : 0));
}

void BindOne(SQLite::Statement& st, int index, const std::string& value) { st.bind(index, value); }

// A view need not end in a NUL, so it is bound through a string of known length.
void BindOne(SQLite::Statement& st, int index, std::string_view value) { st.bind(index, std::string(value)); }

void BindOne(SQLite::Statement& st, int index, const char* value) { st.bind(index, value); }

void BindOne(SQLite::Statement& st, int index, const base::Time& value) { st.bind(index, Ms(value)); }

// --- rows

void Row::Fail(std::string_view column, const std::string& problem) const {
  throw base::Error(what_ + " " + std::string(column) + ": " + problem);
}

int64_t Row::Int(int index, std::string_view column) const {
  const SQLite::Column c = st_.getColumn(index);
  switch (c.getType()) {
    case SQLITE_INTEGER:
      return c.getInt64();
    case SQLITE_FLOAT: {
      // -2^63 <= d < 2^63, and whole: anything else has no exact 64-bit integer.
      const double d = c.getDouble();
      if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 ||
          d >= 9223372036854775808.0) {
        Fail(column, "the number " + NumberText(d) + " is not a 64-bit integer");
      }
      return static_cast<int64_t>(d);
    }
    case SQLITE_TEXT: {
      const std::string text = c.getString();
      int64_t v = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // Both checks are needed: "12x" parses as 12 but stops early, while "9223372036854775808" is
      // consumed whole and reports overflow.
      if (ec != std::errc() || end != text.data() + text.size()) {
        Fail(column, "the text \"" + text + "\" is not a 64-bit integer");
      }
      return v;
    }
    default:
      Fail(column, "cannot read " + TypeName(c.getType()) + " as an integer");
  }
}

double Row::Real(int index, std::string_view column) const {
  const SQLite::Column c = st_.getColumn(index);
  double d = 0;
  switch (c.getType()) {
    case SQLITE_INTEGER:
      // Integers beyond 2^53 may round to the nearest double.
      return static_cast<double>(c.getInt64());
    case SQLITE_FLOAT:
      d = c.getDouble();
      break;
    case SQLITE_TEXT: {
      const std::string text = c.getString();
      char* end = nullptr;
      d = std::strtod(text.c_str(), &end);
      // For an empty text the end pointer equals the start, so the length check alone would accept
      // it as 0.
      if (text.empty() || end != text.c_str() + text.size()) {
        Fail(column, "the text \"" + text + "\" is not a number");
      }
      break;
    }
    default:
      Fail(column, "cannot read " + TypeName(c.getType()) + " as a number");
  }
  // Also catches texts that strtod accepts, such as "nan" or the overflowing "1e999".
  if (!std::isfinite(d)) Fail(column, "the number " + NumberText(d) + " is not finite");
  return d;
}

// Only NULL is refused; SQLite converts numbers, so the integer 12 reads as "12".
std::string Row::Text(int index, std::string_view column) const {
  const SQLite::Column c = st_.getColumn(index);
  if (c.getType() == SQLITE_NULL) Fail(column, "cannot read NULL as a text");
  return c.getString();
}

}  // namespace emberline::store
