#include "codex/rollout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "codex/json_line.h"
#include "model/ping.h"
#include "tail/json_line.h"

namespace emberline::codex {
namespace {

// A "session_meta" of another conversation this soon after the rollout's own one starts a replay: records
// of that earlier conversation, copied into this rollout, which must not count as this thread's own.
constexpr base::Duration kReplayWindow = std::chrono::seconds(2);
// Response ids remembered for recognising a usage record written twice.
constexpr int kSeenMax = 50000;
// ReadHeader reads at most this much of a file, through a buffer of kHeaderChunk bytes.
constexpr size_t kHeaderLimit = size_t{4} << 20;
constexpr size_t kHeaderChunk = size_t{64} << 10;

// Context the agent puts into user messages on its own.
constexpr std::array<std::string_view, 8> kInjectedPrefixes = {
    "# AGENTS.md instructions", "<environment_context", "<user_instructions", "<permissions instructions",
    "<skills_instructions",     "<collaboration_mode",  "<turn_aborted",      "<developer_instructions",
};

enum class Type {
  kOther,
  kCompacted,
  kEventMsg,
  kSessionMeta,
  kTurnContext,
  kResponseItem,
  kTokenUsageRecord
};

Type TypeOf(std::string_view type) {
  if (type == "compacted") return Type::kCompacted;
  if (type == "event_msg") return Type::kEventMsg;
  if (type == "session_meta") return Type::kSessionMeta;
  if (type == "turn_context") return Type::kTurnContext;
  if (type == "response_item") return Type::kResponseItem;
  if (type == "token_usage_record") return Type::kTokenUsageRecord;
  return Type::kOther;
}

// The payload of a "session_meta" record.
struct Meta {
  std::string_view id;
  std::string_view cwd;
  base::Time start;            // zero when missing or unreadable
  bool source_object = false;  // "source" is a JSON object: a subagent's thread
};

bool ReadMeta(ondemand::value payload, Meta& out) {
  ondemand::object p;
  if (payload.get_object().get(p) != simdjson::SUCCESS) return false;
  std::string_view stamp;
  if (!TextMember(p, "id", out.id) || !TextMember(p, "cwd", out.cwd) || !TextMember(p, "timestamp", stamp)) {
    return false;
  }
  out.start = ParseTime(stamp);
  ondemand::value source;
  const auto err = p.find_field_unordered("source").get(source);
  if (err == simdjson::NO_SUCH_FIELD) return true;
  if (err != simdjson::SUCCESS) return false;
  ondemand::json_type type;
  if (source.type().get(type) != simdjson::SUCCESS) return false;
  out.source_object = type == ondemand::json_type::object;
  return true;
}

// A usage object as the agent writes it.
struct RawUsage {
  int64_t input_tokens = 0;
  int64_t cached_input_tokens = 0;
  int64_t cache_write_input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t total_tokens = 0;
};

// The top-level members of a rollout line. Views are valid until the parser's next line.
struct LineHead {
  base::Time t;
  std::string_view type;
  ondemand::value payload;
  bool has_payload = false;
};

bool ReadHead(ondemand::document& doc, ondemand::object& obj, LineHead& out) {
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return false;
  std::string_view stamp;
  if (!TextMember(obj, "timestamp", stamp) || !TextMember(obj, "type", out.type)) return false;
  out.t = ParseTime(stamp);
  const auto err = obj.find_field_unordered("payload").get(out.payload);
  if (err == simdjson::NO_SUCH_FIELD) return true;
  if (err != simdjson::SUCCESS) return false;
  out.has_payload = true;
  return true;
}

// A member that is missing or null counts as absent.
bool Present(ondemand::object& object, std::string_view key, ondemand::value& out, bool& present) {
  present = false;
  const auto err = object.find_field_unordered(key).get(out);
  if (err == simdjson::NO_SUCH_FIELD) return true;
  if (err != simdjson::SUCCESS) return false;
  ondemand::json_type type;
  if (out.type().get(type) != simdjson::SUCCESS) return false;
  if (type == ondemand::json_type::null) {
    bool null = false;
    return out.is_null().get(null) == simdjson::SUCCESS && null;
  }
  present = true;
  return true;
}

model::Activity Act(base::Time at, model::ActivityKind kind) {
  model::Activity act;
  act.at = at;
  act.kind = kind;
  return act;
}

__extension__ typedef __int128 Int128;

int64_t Clamp(Int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// The agent counts cached and cache-written tokens inside its input tokens.
model::Usage SplitUsage(const RawUsage& raw) {
  model::Usage u;
  u.input = std::max<int64_t>(
      0, Clamp(Int128{raw.input_tokens} - raw.cached_input_tokens - raw.cache_write_input_tokens));
  u.output = raw.output_tokens;
  u.cache_read = raw.cached_input_tokens;
  u.cache_write_5m = raw.cache_write_input_tokens;
  return u;
}

}  // namespace

// What one line holds, read before the follower's lock is taken. Views point into the parser's document.
struct Rollout::Record {
  base::Time t;
  Type type = Type::kOther;
  bool payload_ok = false;  // the payload has the form its type needs
  // "session_meta"
  Meta meta;
  // "turn_context"
  std::string_view model;
  // "response_item"
  std::string_view item_type;
  std::string_view role;
  std::vector<std::string_view> texts;  // of a user message: its text elements, injected context left out
  // "event_msg"
  std::string_view event;
  bool has_counts = false;  // a "token_count" with both usages
  RawUsage total;
  RawUsage last;
  // "token_usage_record"
  std::string_view response_id;
  bool has_usage = false;
  RawUsage usage;
};

Rollout::Rollout(std::string path, std::shared_ptr<tail::ActivityLog> log, RolloutOptions options)
    : path_(std::move(path)),
      now_(options.now ? std::move(options.now) : std::function<base::Time()>(&base::Time::Now)),
      parser_(std::make_unique<tail::LineParser>()),
      log_(std::move(log)),
      seen_(kSeenMax),
      tl_(path_, *this, options.tail) {
  if (log_ == nullptr) throw base::Error("codex: a rollout follower needs an activity log");
}

Rollout::~Rollout() { tl_.Wait(); }

RolloutPoll Rollout::Poll() {
  tail::PollResult r = tl_.Poll();
  if (r.loading) return {.loading = true, .error = std::nullopt};
  // No read runs now, so nothing calls Line: give back what a long line made the parser grow to.
  parser_->Shrink();
  std::lock_guard lock(mu_);
  log_->Publish();
  pub_ = cur_;
  return {.loading = false, .error = std::move(r.error)};
}

Summary Rollout::Published() const {
  std::lock_guard lock(mu_);
  return pub_;
}

std::vector<model::Activity> Rollout::Activity(int64_t after) const {
  std::lock_guard lock(mu_);
  return log_->Since(after);
}

void Rollout::Line(std::string_view line) {
  Record rec;
  if (!ParseRecord(line, rec)) return;
  std::lock_guard lock(mu_);
  Apply(rec);
}

void Rollout::Reset() {
  const base::Time now = now_();
  std::lock_guard lock(mu_);
  cur_ = Summary{};
  seen_.Clear();
  meta_id_.clear();
  meta_stamp_ = {};
  replaying_ = false;
  in_ping_ = false;
  ping_id_.clear();
  trigger_ = {};
  prev_call_at_ = {};
  saw_usage_record_ = false;
  last_total_ = 0;
  log_->Add(Act(now, model::ActivityKind::kReset));
}

// --- reading a line

namespace {

// Where a usage member goes; null for members that are not used.
int64_t* Slot(RawUsage& u, std::string_view key) {
  if (key == "input_tokens") return &u.input_tokens;
  if (key == "cached_input_tokens") return &u.cached_input_tokens;
  if (key == "cache_write_input_tokens") return &u.cache_write_input_tokens;
  if (key == "output_tokens") return &u.output_tokens;
  if (key == "total_tokens") return &u.total_tokens;
  return nullptr;
}

bool ReadUsage(ondemand::value value, RawUsage& out) {
  ondemand::object obj;
  if (value.get_object().get(obj) != simdjson::SUCCESS) return false;
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    int64_t* dst = Slot(out, key);
    if (dst == nullptr) continue;
    ondemand::value v;
    if (field.value().get(v) != simdjson::SUCCESS) return false;
    ondemand::json_type type;
    if (v.type().get(type) != simdjson::SUCCESS) return false;
    if (type == ondemand::json_type::null) {
      bool null = false;
      if (v.is_null().get(null) != simdjson::SUCCESS || !null) return false;
      continue;
    }
    if (v.get_int64().get(*dst) != simdjson::SUCCESS) return false;
  }
  return true;
}

// The user's own texts of a message's content: "input_text" and "text" elements that are not injected
// context. A missing or null content has none.
bool ReadUserTexts(ondemand::object& payload, std::vector<std::string_view>& out) {
  ondemand::value content;
  bool present = false;
  if (!Present(payload, "content", content, present)) return false;
  if (!present) return true;
  ondemand::array elements;
  if (content.get_array().get(elements) != simdjson::SUCCESS) return false;
  for (auto element : elements) {
    ondemand::object el;
    if (element.get_object().get(el) != simdjson::SUCCESS) return false;
    std::string_view type;
    std::string_view text;
    if (!TextMember(el, "type", type) || !TextMember(el, "text", text)) return false;
    if ((type == "input_text" || type == "text") && !IsInjected(text)) out.push_back(text);
  }
  return true;
}

}  // namespace

bool Rollout::ParseRecord(std::string_view line, Record& rec) {
  line = base::TrimSpace(line);
  if (line.empty()) return false;
  ondemand::document doc;
  if (parser_->Iterate(line, doc) != simdjson::SUCCESS) return false;
  ondemand::object obj;
  LineHead head;
  if (!ReadHead(doc, obj, head)) return false;
  rec.t = head.t;
  rec.type = TypeOf(head.type);
  if (!head.has_payload) return true;
  ondemand::value payload = head.payload;
  ondemand::object p;
  switch (rec.type) {
    case Type::kOther:
    case Type::kCompacted:
      return true;
    case Type::kSessionMeta:
      rec.payload_ok = ReadMeta(payload, rec.meta);
      return true;
    case Type::kTurnContext:
      rec.payload_ok = payload.get_object().get(p) == simdjson::SUCCESS && TextMember(p, "model", rec.model);
      return true;
    case Type::kResponseItem:
      if (payload.get_object().get(p) != simdjson::SUCCESS || !TextMember(p, "type", rec.item_type))
        return true;
      if (rec.item_type == "message") {
        if (!TextMember(p, "role", rec.role)) return true;
        if (rec.role == "user" && !ReadUserTexts(p, rec.texts)) return true;
      }
      rec.payload_ok = true;
      return true;
    case Type::kEventMsg: {
      if (payload.get_object().get(p) != simdjson::SUCCESS || !TextMember(p, "type", rec.event)) return true;
      if (rec.event == "token_count") {
        ondemand::value info_value;
        bool present = false;
        if (!Present(p, "info", info_value, present)) return true;
        if (present) {
          ondemand::object info;
          if (info_value.get_object().get(info) != simdjson::SUCCESS) return true;
          ondemand::value total;
          ondemand::value last;
          bool has_total = false;
          bool has_last = false;
          if (!Present(info, "total_token_usage", total, has_total) ||
              (has_total && !ReadUsage(total, rec.total))) {
            return true;
          }
          if (!Present(info, "last_token_usage", last, has_last) ||
              (has_last && !ReadUsage(last, rec.last))) {
            return true;
          }
          rec.has_counts = has_total && has_last;
        }
      }
      rec.payload_ok = true;
      return true;
    }
    case Type::kTokenUsageRecord: {
      if (payload.get_object().get(p) != simdjson::SUCCESS ||
          !TextMember(p, "response_id", rec.response_id)) {
        return true;
      }
      ondemand::value usage;
      if (!Present(p, "usage", usage, rec.has_usage)) return true;
      if (rec.has_usage && !ReadUsage(usage, rec.usage)) return true;
      rec.payload_ok = true;
      return true;
    }
  }
  return true;
}

// --- applying a record (mu_ held)

void Rollout::Apply(const Record& rec) {
  const base::Time t = rec.t;
  if (t.After(cur_.last_event)) cur_.last_event = t;
  if (replaying_ && t.Sub(meta_stamp_) > kReplayWindow) replaying_ = false;
  switch (rec.type) {
    case Type::kOther:
      return;
    case Type::kCompacted:
      if (!replaying_) ResetHere(t);
      return;
    case Type::kEventMsg:
      if (rec.payload_ok) Event(rec);
      return;
    case Type::kSessionMeta:
      if (rec.payload_ok) SessionMeta(rec);
      return;
    case Type::kTurnContext:
      if (rec.payload_ok && !rec.model.empty()) cur_.model = std::string(rec.model);
      return;
    case Type::kResponseItem:
      if (replaying_ || !rec.payload_ok) return;
      if (rec.item_type == "message" && rec.role == "user") {
        UserInput(rec);
      } else if (rec.item_type.ends_with("_output") && t.After(trigger_)) {
        trigger_ = t;
      }
      return;
    case Type::kTokenUsageRecord:
      if (replaying_ || !rec.payload_ok || !rec.has_usage) return;
      saw_usage_record_ = true;
      if (!rec.response_id.empty() && !seen_.Add(rec.response_id)) return;
      Call(t, SplitUsage(rec.usage), rec.usage.input_tokens);
      return;
  }
}

void Rollout::SessionMeta(const Record& rec) {
  const base::Time t = rec.t;
  std::string id = base::LowerAscii(rec.meta.id);
  if (meta_id_.empty()) {
    meta_id_ = std::move(id);
    meta_stamp_ = t;
    cur_.meta_cwd = std::string(rec.meta.cwd);
    cur_.meta_start = rec.meta.start.IsZero() ? t : rec.meta.start;
    cur_.subagent = rec.meta.source_object;
  } else if (id == meta_id_) {
    replaying_ = false;
    ResetHere(t);
  } else if (!meta_stamp_.IsZero() && t.Sub(meta_stamp_) <= kReplayWindow) {
    replaying_ = true;
  }
}

void Rollout::Event(const Record& rec) {
  const base::Time t = rec.t;
  if (rec.event == "task_started") {
    if (!cur_.busy || cur_.busy_since.IsZero()) {
      cur_.busy = true;
      cur_.busy_since = t;
    }
    if (t.After(trigger_)) trigger_ = t;
  } else if (rec.event == "task_complete" || rec.event == "turn_aborted") {
    if (cur_.busy || cur_.busy_since.IsZero()) {
      cur_.busy = false;
      cur_.busy_since = t;
    }
    in_ping_ = false;
    ping_id_.clear();
    if (model::Activity* last = log_->Last(); last != nullptr && last->usage.has_value())
      last->working = false;
  } else if (rec.event == "token_count") {
    // Cumulative counts stand in for per-call records only in rollouts that have none; a total that does
    // not rise is the same count written again.
    if (saw_usage_record_ || replaying_ || !rec.has_counts) return;
    if (rec.total.total_tokens <= last_total_) return;
    last_total_ = rec.total.total_tokens;
    Call(t, SplitUsage(rec.last), rec.last.input_tokens);
  }
}

void Rollout::UserInput(const Record& rec) {
  if (rec.texts.empty()) return;
  const base::Time t = rec.t;
  if (t.After(trigger_)) trigger_ = t;
  std::string joined;
  for (size_t i = 0; i < rec.texts.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += rec.texts[i];
  }
  const model::ParsedPing ping = model::ParsePing(joined);
  if (ping.found && model::BeginsWithMarker(joined)) {
    in_ping_ = true;
    ping_id_ = ping.id;
    model::Activity act = Act(t, model::ActivityKind::kPing);
    act.model = cur_.model;
    act.ping_id = ping.id;
    log_->Add(std::move(act));
    return;
  }
  in_ping_ = false;
  ping_id_.clear();
  if (t.After(cur_.last_human)) cur_.last_human = t;
  if (cur_.first_human.empty()) cur_.first_human = std::string(base::TrimSpace(joined));
  model::Activity act = Act(t, model::ActivityKind::kHuman);
  act.model = cur_.model;
  log_->Add(std::move(act));
}

void Rollout::Call(base::Time t, const model::Usage& u, int64_t input_tokens) {
  cur_.totals.Add(u);
  cur_.context_tokens = input_tokens;

  // The request went out when its trigger was written, but never before the previous call ended and
  // never after this one was recorded.
  base::Time sent = trigger_;
  if (sent.IsZero() || sent.Before(prev_call_at_)) sent = prev_call_at_;
  if (!t.IsZero() && sent.After(t)) sent = t;

  model::Activity act = Act(t, in_ping_ ? model::ActivityKind::kPingReply : model::ActivityKind::kAssistant);
  act.sent = sent;
  act.model = cur_.model;
  act.usage = u;
  if (in_ping_) act.ping_id = ping_id_;
  act.working = cur_.busy;
  const base::Time anchor = act.Anchor();
  log_->Add(std::move(act));
  if (anchor.After(cur_.last_call)) cur_.last_call = anchor;
  trigger_ = {};
  if (t.After(prev_call_at_)) prev_call_at_ = t;
}

void Rollout::ResetHere(base::Time t) {
  in_ping_ = false;
  ping_id_.clear();
  log_->Add(Act(t, model::ActivityKind::kReset));
}

// --- the first record of a file

std::optional<MetaHeader> ReadHeader(const std::string& path) {
  // Non-blocking, so that a FIFO at the path cannot hold the caller up; it is refused below.
  const base::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  const int fd = file.get();
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  // Up to the first line feed, the end of the file or the end of the part read, whichever comes first.
  // The end of the part read counts like the end of the file: a first line of exactly the limit is still
  // read whole, a longer one is cut and does not parse.
  std::string line;
  std::vector<char> buf(kHeaderChunk);
  while (line.size() < kHeaderLimit) {
    const ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), kHeaderLimit - line.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    const auto* nl = static_cast<const char*>(std::memchr(buf.data(), '\n', static_cast<size_t>(n)));
    if (nl != nullptr) {
      line.append(buf.data(), static_cast<size_t>(nl - buf.data()));
      break;
    }
    line.append(buf.data(), static_cast<size_t>(n));
  }

  const std::string_view text = base::TrimSpace(line);
  if (text.empty()) return std::nullopt;
  tail::LineParser parser;
  ondemand::document doc;
  if (parser.Iterate(text, doc) != simdjson::SUCCESS) return std::nullopt;
  ondemand::object obj;
  LineHead head;
  if (!ReadHead(doc, obj, head) || head.type != "session_meta" || !head.has_payload) return std::nullopt;
  Meta meta;
  if (!ReadMeta(head.payload, meta)) return std::nullopt;
  return MetaHeader{
      .id = base::LowerAscii(meta.id),
      .cwd = std::string(meta.cwd),
      .start = meta.start.IsZero() ? head.t : meta.start,
      .subagent = meta.source_object,
  };
}

bool IsInjected(std::string_view text) noexcept {
  const std::string_view trimmed = base::TrimSpace(text);
  for (std::string_view prefix : kInjectedPrefixes) {
    if (trimmed.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace emberline::codex
