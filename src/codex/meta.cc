/*
 * Gathers what the agent records about its threads from two sources. ReadThreadMeta asks the state
 * database which columns its table has, selects those alone and turns each row into a ThreadMeta,
 * handing database errors back beside the rows. NameIndex works in steps: Poll drives the Tailer,
 * which delivers lines to Line and calls Reset to start over, and both change the map that Name
 * reads under the same mutex.
 */
#include "codex/meta.h"

#include <SQLiteCpp/Statement.h>
#include <sys/stat.h>

#include <array>
#include <charconv>
#include <set>

#include "base/files.h"
#include "base/format.h"
#include "codex/interface.h"
#include "codex/json_line.h"
#include "codex/sqlite.h"
#include "tail/json_line.h"

namespace emberline::codex {
namespace {

// The columns read, in the order selected; each is selected only when the table has it.
constexpr std::array<std::string_view, 11> kKnownColumns = {
    "id",    "rollout_path",  "cwd",        "title",      "name",           "first_user_message",
    "model", "created_at_ms", "created_at", "agent_role", "agent_nickname",
};

// A time column counts only when it holds a positive number in plain decimal digits.
std::optional<int64_t> PositiveDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Digits are checked first because from_chars alone would take a minus sign and would stop
  // quietly at the point of "12.5".
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return std::nullopt;
  return v;
}

// Sets the field of a column that ReadThreadMeta selects ("id" excepted). The time columns come in the
// order "created_at_ms", "created_at", so the seconds only stand in for missing milliseconds.
void Fill(ThreadMeta& meta, std::string_view column, const std::string& value) {
  if (column == "rollout_path") {
    meta.rollout_path = value;
  } else if (column == "cwd") {
    meta.cwd = value;
  } else if (column == "title") {
    meta.title = value;
  } else if (column == "name") {
    meta.name = value;
  } else if (column == "first_user_message") {
    meta.first_user_message = value;
  } else if (column == "model") {
    meta.model = value;
  } else if (column == "agent_role" || column == "agent_nickname") {
    // Combined with the earlier value, so that an empty nickname does not take back the mark a
    // filled role has set.
    meta.subagent = meta.subagent || !value.empty();
  } else if (column == "created_at_ms") {
    if (auto ms = PositiveDecimal(value)) meta.created_at = base::Time::FromUnixMilli(*ms);
  } else if (column == "created_at") {
    if (auto s = PositiveDecimal(value); s && meta.created_at.IsZero())
      meta.created_at = base::Time::FromUnix(*s);
  }
}

// Column names go into the text as they are, so they must come from kKnownColumns; the ids become
// placeholders to bind. Columns id and cwd with two ids give "SELECT id,cwd FROM threads WHERE id
// IN (?,?)".
std::string SelectThreads(const std::vector<std::string_view>& columns, size_t ids) {
  std::string sql = "SELECT ";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ',';
    sql += columns[i];
  }
  sql += " FROM threads WHERE id IN (";
  for (size_t i = 0; i < ids; ++i) {
    if (i > 0) sql += ',';
    sql += '?';
  }
  sql += ')';
  return sql;
}

}  // namespace

ThreadMetaResult ReadThreadMeta(const base::Context& ctx, const std::string& home,
                                const std::vector<std::string>& ids) {
  ThreadMetaResult out;
  const std::string path = base::JoinPath(home, kStateDatabase);
  struct stat st {};
  // Whatever makes stat fail, not just a missing file, ends here as no rows and no error.
  if (ids.empty() || ::stat(path.c_str(), &st) != 0) return out;
  try {
    ctx.Check();
    const std::unique_ptr<SQLite::Database> db = OpenDatabase(path, OpenMode::kReadOnly);
    const std::set<std::string> have = TableColumns(ctx, *db, kThreadsTable);
    if (!have.contains("id")) return out;
    std::vector<std::string_view> columns;
    // Goes through kKnownColumns and not the table's own order, because Fill needs "created_at_ms"
    // to come before "created_at".
    for (std::string_view c : kKnownColumns) {
      if (have.contains(std::string(c))) columns.push_back(c);
    }
    // Declared after db, so it is destroyed before the database it refers to.
    InterruptOnDone interrupt(ctx, *db);
    try {
      SQLite::Statement q(*db, SelectThreads(columns, ids.size()));
      // SQLite counts parameters from 1 but result columns from 0, hence i + 1 here and plain i
      // below.
      for (size_t i = 0; i < ids.size(); ++i) q.bind(static_cast<int>(i + 1), ids[i]);
      while (q.executeStep()) {
        std::string key;
        ThreadMeta meta;
        for (size_t i = 0; i < columns.size(); ++i) {
          const SQLite::Column col = q.getColumn(static_cast<int>(i));
          const std::string value = col.isNull() ? std::string() : col.getString();
          if (columns[i] == "id")
            key = base::LowerAscii(value);
          else
            Fill(meta, columns[i], value);
        }
        // Each row is stored as soon as it is complete, so an error at a later step keeps it.
        // Stored ids that differ only in case share a key, and the row read last wins.
        out.threads.insert_or_assign(std::move(key), std::move(meta));
      }
    } catch (const SQLite::Exception& e) {
      throw SqliteError(e, ctx);
    }
  } catch (const base::Error& e) {
    out.error = base::Error::wrap("codex: read thread metadata", e);
  }
  return out;
}

// The Tailer receives *this while the object is still being built; as the last member it is made
// when the parser, the mutex and the map already exist.
NameIndex::NameIndex(const std::string& home)
    : parser_(std::make_unique<tail::LineParser>()), tl_(base::JoinPath(home, kSessionIndex), *this) {}

NameIndex::~NameIndex() = default;  // the Tailer, the last member, goes first

tail::PollResult NameIndex::Poll() {
  tail::PollResult r = tl_.Poll();
  // No read runs now, so nothing calls Line: give back what a long line made the parser grow to.
  if (!r.loading) parser_->Shrink();
  return r;
}

// Returns a copy made under the lock, so a later Line cannot change it. The id is looked up as
// given: one with upper-case letters finds nothing.
std::string NameIndex::Name(std::string_view id) const {
  std::lock_guard lock(mu_);
  const auto it = names_.find(std::string(id));
  return it == names_.end() ? std::string() : it->second;
}

void NameIndex::Line(std::string_view line) {
  ondemand::document doc;
  if (parser_->Iterate(line, doc) != simdjson::SUCCESS) return;
  ondemand::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return;
  // Both are views of text that lasts only until the parser's next line, so they are copied before
  // Line returns.
  std::string_view id;
  std::string_view name;
  bool valid = true;
  const bool read = ForEachField(obj, [&](std::string_view key, ondemand::value v) {
    if (key == "id") return ReadText(v, id, valid);
    if (key == "thread_name") return ReadText(v, name, valid);
    return true;
  });
  // Decided after the whole object is read, so damage behind a good id still drops the line and
  // keeps the earlier name. A missing or null "thread_name" passes, and stores an empty name.
  if (!read || !valid || id.empty()) return;
  std::string key = base::LowerAscii(id);
  // Locked only now, so that Name never waits for the parsing of a line.
  std::lock_guard lock(mu_);
  names_.insert_or_assign(std::move(key), std::string(name));
}

void NameIndex::Reset() {
  std::lock_guard lock(mu_);
  names_.clear();
}

}  // namespace emberline::codex
