/*
 * Puts a ping into a session by checking that its process still holds the thread, then running the
 * session's Codex executable with a filtered environment and judging what it printed. Withdrawing
 * goes through the databases instead: the sessions given yield a list of homes and a set of live
 * thread ids, and each home's queue table loses the pings that are too old or whose thread is not
 * in that set. The two paths share only the options, which stay fixed after construction. Which
 * rows count as pings is decided by the payload's parsed content, not by the SQL filter.
 */
#include "codex/deliver.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "codex/interface.h"
#include "codex/sqlite.h"
#include "model/errors.h"
#include "model/ping.h"

namespace emberline::codex {
namespace {

// Output quoted in an error is cut to this many characters.
constexpr size_t kOutputMax = 300;
// Only rows whose payload holds this text are looked at.
constexpr std::string_view kMarkerText = "[emberline";

// The queue command's way of saying that the message was queued: a line of its output that begins with
// the reply (the output may begin with warnings).
bool Queued(std::string_view out) {
  // The caller passes trimmed output, so the reply may open it or follow a newline. "Done. Queued
  // message 1" has the reply in mid-line and does not count.
  return out.starts_with(kQueuedReply) ||
         out.find("\n" + std::string(kQueuedReply)) != std::string_view::npos;
}

// Returns an empty string when every expected column is there; an empty set yields the first
// expected name.
std::string FirstMissingColumn(const std::set<std::string>& have) {
  for (std::string_view c : kQueueColumns) {
    if (!have.contains(std::string(c))) return std::string(c);
  }
  return {};
}

}  // namespace

// Malformed JSON does not throw here: it parses to a value that fails the object check, so a
// broken payload is simply not a ping.
bool IsQueuedPing(std::string_view payload_json) {
  base::Json payload = base::Json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
  if (!payload.is_object()) return false;
  const auto input = payload.find("UserInput");
  if (input == payload.end() || !input->is_object()) return false;
  const auto content = input->find("content");
  if (content == input->end() || !content->is_array()) return false;
  std::string joined;
  // Kept apart from joined being empty, so that an empty first text still gets its newline before
  // the next one.
  bool any = false;
  for (const base::Json& element : *content) {
    if (!element.is_object()) continue;
    const auto type = element.find("type");
    const auto text = element.find("text");
    if (type == element.end() || text == element.end() || !type->is_string() || !text->is_string()) continue;
    if (*type != "text" && *type != "input_text") continue;
    if (any) joined += '\n';
    joined += text->get<std::string>();
    any = true;
  }
  // Beginning with the marker is not enough: "[emberline id=abc Reply only: pong", with no closing
  // bracket, is not a ping.
  return any && model::BeginsWithMarker(joined) && model::ParsePing(joined).found;
}

Deliverer::Deliverer(Options options, Source* source)
    : opts_(WithDefaults(std::move(options))), src_(source) {}

std::vector<std::string> Deliverer::QueueEnv(const std::string& home) const {
  std::vector<std::string> env = base::Environ();
  const std::string secret = std::string(kMetricsTokenEnv) + "=";
  // The prefix includes the "=", so a variable whose longer name merely starts the same way is
  // kept.
  std::erase_if(env, [&secret](const std::string& e) { return e.starts_with(secret); });
  // Appended last, so it replaces the variable of this program's own environment.
  env.push_back(std::string(kHomeEnv) + "=" + home);
  return env;
}

// Guards against a reused process id: the start stamp must exist and, if the session recorded one,
// equal it. Only then is the thread itself looked for.
bool Deliverer::Owns(const model::Session& session) const {
  const std::string stamp = opts_.sys.start_time(session.pid);
  if (stamp.empty()) return false;
  if (!session.proc_start.empty() && session.proc_start != stamp) return false;
  const std::string home = session.codex_home.empty() ? opts_.home : session.codex_home;
  // Lower-cased so that an id written in capitals still matches the one found in the open files.
  const std::string id = base::LowerAscii(session.id);
  if (opts_.sys.has_open_files()) {
    return ThreadFiles(opts_.sys.goos, home, opts_.sys.open_files(session.pid)).contains(id);
  }
  // With neither open files nor a source, the start stamp checked above is all the evidence there
  // is.
  if (src_ == nullptr) return true;
  return src_->Owns(session.pid, session.proc_start, home, id);
}

void Deliverer::Ping(const base::Context& ctx, const model::Session& session, const std::string& ping_id,
                     const std::string& message) {
  if (session.harness != model::Harness::kCodex || session.id.empty()) {
    throw base::Error("codex: not a codex session: " + base::Quote(session.key));
  }
  if (session.codex_bin.empty()) {
    const base::Error unreachable(model::ErrUnreachable);
    throw base::Error::WithCause(
        "codex: no codex executable for " + session.key + ": " + unreachable.message(), unreachable);
  }
  // Comes after the cheap field checks and before the command, so a refused session starts no
  // process.
  if (!Owns(session)) throw base::Error(model::ErrMoved);

  const std::string home = session.codex_home.empty() ? opts_.home : session.codex_home;
  base::ProcessResult r;
  {
    const base::CancelContext run_ctx = base::WithTimeout(ctx, opts_.queue_timeout);
    r = opts_.run(run_ctx.ctx, session.codex_bin, QueueEnv(home), QueueArgs(session.id, message));
    run_ctx.cancel();
  }
  // The cut text serves error messages only. The reply is searched for in the full output, because
  // warnings before it can use up the 300 characters.
  const std::string out = base::CutRunes(base::TrimSpace(r.output), kOutputMax);
  // A failed run is an error even if its output contains the reply, so this check comes first.
  if (r.error) throw base::Error::WithCause("codex queue: " + r.error->message() + ": " + out, *r.error);
  if (!Queued(base::TrimSpace(r.output))) throw base::Error("codex queue: unexpected output: " + out);
  opts_.log.Debug("codex: ping queued", {{"key", session.key}, {"pingId", ping_id}});
}

int64_t Deliverer::Sweep(const base::Context& ctx, const std::vector<model::Session>& sessions,
                         base::Duration max_age) {
  std::vector<std::string> homes = {opts_.home};
  std::set<std::string> live;
  for (const model::Session& s : sessions) {
    // A session with no harness set still protects its thread's fresh pings and adds its home to
    // the list.
    if (s.harness != model::Harness::kCodex && s.harness != model::Harness::kUnset) continue;
    live.insert(base::LowerAscii(s.id));
    if (s.codex_home.empty()) continue;
    // Keeps a home from being swept twice when sessions spell it differently, such as with a
    // trailing slash.
    const bool known = std::any_of(homes.begin(), homes.end(), [&](const std::string& h) {
      return SamePath(opts_.sys.goos, h, s.codex_home);
    });
    if (!known) homes.push_back(s.codex_home);
  }
  // Taken once, so all homes are judged by the same moment: at 10:00 with a limit of five minutes,
  // the cutoff is 09:55.
  const int64_t cutoff_ms = opts_.now().Add(-max_age).UnixMilli();

  int64_t total = 0;
  std::vector<base::Error> errors;
  for (const std::string& home : homes) {
    try {
      total += SweepHome(ctx, home, live, cutoff_ms);
    } catch (const base::Error& e) {
      errors.push_back(e);
    }
  }
  if (errors.empty()) return total;
  std::string text;
  for (const base::Error& e : errors) {
    if (!text.empty()) text += '\n';
    text += e.message();
  }
  // Homes that succeeded keep their deletions, though their count is lost to the caller. Only the
  // first error becomes the cause; the others survive as text.
  throw base::Error::WithCause(std::move(text), errors.front());
}

int64_t Deliverer::SweepHome(const base::Context& ctx, const std::string& home,
                             const std::set<std::string>& live, int64_t cutoff_ms) const {
  const std::string path = base::JoinPath(home, kQueueDatabase);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  ctx.Check();

  std::unique_ptr<SQLite::Database> db;
  std::set<std::string> columns;
  try {
    db = OpenDatabase(path, OpenMode::kReadWrite);
    columns = TableColumns(ctx, *db, kQueueTable);
  } catch (const base::Error& e) {
    throw base::Error::wrap("codex: " + path, e);
  }
  if (const std::string missing = FirstMissingColumn(columns); !missing.empty()) {
    // No columns at all means the table does not exist, which is passed over in silence; a table
    // lacking some columns is worth a warning.
    if (!columns.empty()) {
      opts_.log.Warn("codex: queue table has an unknown layout; not sweeping",
                     {{"db", path}, {"missing", missing}});
    }
    return 0;
  }

  int64_t count = 0;
  // Declared after db and so destroyed before it, while the connection it refers to still exists.
  InterruptOnDone interrupt(ctx, *db);
  try {
    // Taken at once, so that the agent cannot queue or take rows between the read and the deletes.
    SQLite::Transaction tx(*db, SQLite::TransactionBehavior::IMMEDIATE);
    // Ids are gathered first and deleted after the inner scope has ended the SELECT, so no row is
    // removed under an open cursor.
    std::vector<std::string> take;
    {
      SQLite::Statement q(*db,
                          "SELECT id, thread_id, payload_json, created_at_ms FROM queued_items "
                          "WHERE instr(payload_json, ?) > 0");
      q.bind(1, std::string(kMarkerText));
      while (q.executeStep()) {
        std::string id = q.getColumn(0).getString();
        const std::string thread = base::LowerAscii(q.getColumn(1).getString());
        const std::string payload = q.getColumn(2).getString();
        const int64_t created_ms = q.getColumn(3).getInt64();
        if (!IsQueuedPing(payload)) continue;
        // A ping stays only if its thread is live and it is no older than the cutoff; one created
        // exactly at the cutoff stays.
        if (live.contains(thread) && created_ms >= cutoff_ms) continue;
        take.push_back(std::move(id));
      }
    }
    SQLite::Statement del(*db, "DELETE FROM queued_items WHERE id = ?");
    for (const std::string& id : take) {
      del.bind(1, id);
      count += del.exec();
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      del.reset();
      del.clearBindings();
    }
    // An exception before this point rolls the transaction back as it is destroyed, so either all
    // the chosen rows go or none.
    tx.commit();
  } catch (const SQLite::Exception& e) {
    throw SqliteError(e, ctx);
  }
  if (count > 0) opts_.log.Info("codex: withdrew queued keepalive pings", {{"db", path}, {"rows", count}});
  return count;
}

}  // namespace emberline::codex
