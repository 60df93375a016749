#pragma once
// The store's plumbing over SQLiteCpp: the connection pool, calls and transactions on a pooled
// connection, binding values and reading rows with the store's value conventions. Internal to the
// package. The pool is thread-safe; a leased connection belongs to one call at a time.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "model/enums.h"

namespace emberline::store {

/// Connections to one database. A file database opens connections as calls need them and keeps a few
/// idle ones; ":memory:" has exactly one connection, which is the database, so calls on it take turns.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  /// `name` is what SQLite opens: a plain file name (never a URI) or ":memory:".
  Pool(std::string name, bool memory);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  /// Closes the idle connections; connections in use are closed when they come back. Later leases fail.
  void Close();

 private:
  friend class Lease;

  std::unique_ptr<SQLite::Database> Take(const base::Context& ctx);
  void Give(std::unique_ptr<SQLite::Database> db);
  std::unique_ptr<SQLite::Database> Connect() const;

  const std::string name_;
  const bool memory_;

  // Guarded by mu_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<SQLite::Database>> idle_;
  size_t open_ = 0;
  bool closed_ = false;
};

/// One connection of the pool for the duration of a call. While it is held, the end of the call's
/// context interrupts the statement that runs on it.
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, const base::Context& ctx);
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  [[nodiscard]] SQLite::Database& db() noexcept { return *db_; }

 private:
  struct Interrupter;

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<SQLite::Database> db_;
  std::shared_ptr<Interrupter> interrupter_;
  std::function<void()> unregister_;
};

/// The store's error for an engine exception: the context's own kind when the statement was interrupted
/// because the context ended, else the engine's message.
[[nodiscard]] base::Error EngineError(const SQLite::Exception& e, const base::Context& ctx);

/// Runs `fn` with a pooled connection; engine exceptions become base::Error.
template <class Fn>
decltype(auto) WithConn(const std::shared_ptr<Pool>& pool, const base::Context& ctx, Fn&& fn) {
  try {
    Lease lease(pool, ctx);
    return fn(lease.db());
  } catch (const SQLite::Exception& e) {
    throw EngineError(e, ctx);
  }
}

/// Runs `fn` in one transaction that begins IMMEDIATE (the write lock is taken at the start): commits
/// when `fn` returns, rolls back when it throws.
template <class Fn>
decltype(auto) InTx(const std::shared_ptr<Pool>& pool, const base::Context& ctx, Fn&& fn) {
  return WithConn(pool, ctx, [&](SQLite::Database& db) -> decltype(auto) {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    if constexpr (std::is_void_v<std::invoke_result_t<Fn&, SQLite::Database&>>) {
      fn(db);
      tx.commit();
    } else {
      auto result = fn(db);
      tx.commit();
      return result;
    }
  });
}

// --- value conventions

/// Unix milliseconds; the unset time is 0.
[[nodiscard]] int64_t Ms(const base::Time& t) noexcept;
/// 0 is the unset time; any other value that instant in the local zone.
[[nodiscard]] base::Time FromMs(int64_t ms);

void BindOne(SQLite::Statement& st, int index, int64_t value);
/// Throws base::Error for NaN and infinities: a row must read back as it was written.
void BindOne(SQLite::Statement& st, int index, double value);
void BindOne(SQLite::Statement& st, int index, bool value);
void BindOne(SQLite::Statement& st, int index, const std::string& value);
void BindOne(SQLite::Statement& st, int index, std::string_view value);
void BindOne(SQLite::Statement& st, int index, const char* value);
void BindOne(SQLite::Statement& st, int index, const base::Time& value);

template <std::integral T>
requires(!std::same_as<T, bool>) void BindOne(SQLite::Statement& st, int index, T value) {
  BindOne(st, index, static_cast<int64_t>(value));
}

template <class E>
requires std::is_enum_v<E>
void BindOne(SQLite::Statement& st, int index, E value) { BindOne(st, index, model::ToString(value)); }

/// Binds the values to the parameters from `first` on; returns the index after the last.
template <class... Args>
int BindFrom(SQLite::Statement& st, int first, const Args&... args) {
  int index = first;
  (BindOne(st, index++, args), ...);
  return index;
}

template <class... Args>
void Bind(SQLite::Statement& st, const Args&... args) {
  BindFrom(st, 1, args...);
}

/// Runs a statement that returns no rows; returns the number of rows it changed.
template <class... Args>
int Exec(SQLite::Database& db, const char* sql, const Args&... args) {
  SQLite::Statement st(db, sql);
  Bind(st, args...);
  return st.exec();
}

/// Reads the current row of a statement. A value that does not fit its field (a NULL, a number that is
/// not finite or out of range, a text that is not one of an enumeration's values) throws base::Error
/// "<row> <column>: <problem>".
class Row {
 public:
  Row(const SQLite::Statement& st, std::string what) : st_(st), what_(std::move(what)) {}

  /// Names the row in later errors ("plan 12").
  void Name(std::string what) { what_ = std::move(what); }

  [[nodiscard]] int64_t Int(int index, std::string_view column) const;
  [[nodiscard]] double Real(int index, std::string_view column) const;
  [[nodiscard]] std::string Text(int index, std::string_view column) const;
  [[nodiscard]] bool Bool(int index, std::string_view column) const { return Int(index, column) != 0; }
  [[nodiscard]] base::Time Time(int index, std::string_view column) const {
    return FromMs(Int(index, column));
  }

  template <class E>
  [[nodiscard]] E Enum(int index, std::string_view column) const {
    const std::string text = Text(index, column);
    const auto value = model::Parse<E>(text);
    if (!value) Fail(column, "unknown value \"" + text + "\"");
    return *value;
  }

  [[noreturn]] void Fail(std::string_view column, const std::string& problem) const;

 private:
  const SQLite::Statement& st_;
  std::string what_;
};

}  // namespace emberline::store
