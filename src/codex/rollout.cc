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

Type KindOf(std::string_view type) {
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

// A usage object as the agent writes it.
struct RawUsage {
  int64_t input_tokens = 0;
  int64_t cached_input_tokens = 0;
  int64_t cache_write_input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t total_tokens = 0;
};

// The payload of a "session_meta"; one that is no object, or whose texts are not text, clears `valid`.
// False for a broken line.
bool ReadMeta(ondemand::value payload, Meta& out, bool& valid) {
  ondemand::object p;
  bool present = false;
  if (!OpenObject(payload, p, present, valid)) return false;
  if (!present) {
    valid = false;
    return true;
  }
  std::string_view stamp;
  const bool read = ForEachField(p, [&](std::string_view key, ondemand::value v) {
    if (key == "id") return ReadText(v, out.id, valid);
    if (key == "cwd") return ReadText(v, out.cwd, valid);
    if (key == "timestamp") return ReadText(v, stamp, valid);
    if (key != "source") return true;
    ondemand::json_type type;
    if (!JsonTypeOf(v, type)) return false;
    out.source_object = type == ondemand::json_type::object;
    return true;
  });
  out.start = tail::ParseLineTime(stamp);
  return read;
}

// The top-level members of a rollout line. Views are valid until the parser's next line.
struct LineHead {
  base::Time t;
  std::string_view type;
  bool has_payload = false;
};

// Reads the top-level members of a line in one pass. The payload goes to `on_payload(type, value)`
// (false for a broken line) once the type is known: at once when "type" comes first, as the agent
// writes it, else after the pass. False when the line is broken or its time or type is not text.
template <class OnPayload>
bool ReadLine(ondemand::document& doc, LineHead& out, OnPayload&& on_payload) {
  ondemand::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return false;
  std::string_view stamp;
  bool valid = true;
  bool typed = false;
  bool payload_first = false;
  const bool read = ForEachField(obj, [&](std::string_view key, ondemand::value v) {
    if (key == "timestamp") return ReadText(v, stamp, valid);
    if (key == "type") {
      typed = true;
      return ReadText(v, out.type, valid);
    }
    if (key != "payload" || out.has_payload) return true;
    out.has_payload = true;
    if (typed) return on_payload(out.type, v);
    payload_first = true;
    return true;
  });
  if (!read || !valid) return false;
  out.t = tail::ParseLineTime(stamp);
  return !payload_first ||
         ReadAgain(obj, "payload", [&](ondemand::value payload) { return on_payload(out.type, payload); });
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
      log_(std::move(log)),
      seen_(kSeenMax),
      tl_(path_, *this, options.tail) {
  if (log_ == nullptr) throw base::Error("codex: a rollout follower needs an activity log");
}

Rollout::~Rollout() = default;  // the Tailer, the last member, goes first

RolloutPoll Rollout::Poll() {
  tail::PollResult r = tl_.Poll();
  if (r.loading) return {.loading = true, .error = std::nullopt};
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

// A usage object, or null; `present` is set for an object. False for a broken line.
bool ReadUsage(ondemand::value value, RawUsage& out, bool& present, bool& valid) {
  ondemand::object obj;
  if (!OpenObject(value, obj, present, valid)) return false;
  if (!present) return true;
  return ForEachField(obj, [&](std::string_view key, ondemand::value v) {
    int64_t* dst = Slot(out, key);
    return dst == nullptr || ReadCount(v, *dst, valid);
  });
}

// The "info" of a "token_count": the cumulative and the latest usage. False for a broken line.
bool ReadInfo(ondemand::value value, RawUsage& total, RawUsage& last, bool& has_both, bool& valid) {
  ondemand::object info;
  bool present = false;
  if (!OpenObject(value, info, present, valid)) return false;
  if (!present) return true;
  bool has_total = false;
  bool has_last = false;
  const bool read = ForEachField(info, [&](std::string_view key, ondemand::value v) {
    if (key == "total_token_usage") return ReadUsage(v, total, has_total, valid);
    if (key == "last_token_usage") return ReadUsage(v, last, has_last, valid);
    return true;
  });
  has_both = has_total && has_last;
  return read;
}

// The user's own texts of a message's content: "input_text" and "text" elements that are not injected
// context. A null content has none; a content that is no list of objects with text members clears
// `valid`. False for a broken line.
bool ReadUserTexts(ondemand::value content, std::vector<std::string_view>& out, bool& valid) {
  bool present = false;
  if (!OfType(content, ondemand::json_type::array, present, valid)) return false;
  if (!present) return true;
  ondemand::array elements;
  if (content.get_array().get(elements) != simdjson::SUCCESS) return false;
  for (auto item : elements) {
    ondemand::value element;
    if (item.get(element) != simdjson::SUCCESS) return false;
    ondemand::object el;
    bool present = false;
    if (!OpenObject(element, el, present, valid)) return false;
    if (!present) {
      valid = false;  // a null element is no element either
      continue;
    }
    std::string_view el_type;
    std::string_view text;
    const bool read = ForEachField(el, [&](std::string_view key, ondemand::value v) {
      if (key == "type") return ReadText(v, el_type, valid);
      if (key == "text") return ReadText(v, text, valid);
      return true;
    });
    if (!read) return false;
    if ((el_type == "input_text" || el_type == "text") && !IsInjected(text)) out.push_back(text);
  }
  return true;
}

// A member that may come before the member that tells whether it is needed: read during the pass over
// its object when that is known by then, else read again once the pass is over.
struct Deferred {
  bool pending = false;

  template <class Read>
  bool Now(bool needed, ondemand::value v, Read&& read) {
    if (needed) return read(v);
    pending = true;
    return true;
  }
  template <class Read>
  bool After(ondemand::object& obj, std::string_view key, bool needed, Read&& read) {
    return !pending || !needed || ReadAgain(obj, key, read);
  }
};

// The payload of a record of the type; a payload of another shape leaves payload_ok false. False for a
// broken line. A template over Rollout::Record, which is private to the class.
template <class Rec>
bool ReadPayload(Type type, ondemand::value payload, Rec& rec) {
  if (type == Type::kOther || type == Type::kCompacted) return true;
  bool valid = true;
  if (type == Type::kSessionMeta) {
    if (!ReadMeta(payload, rec.meta, valid)) return false;
    rec.payload_ok = valid;
    return true;
  }
  ondemand::object p;
  bool present = false;
  if (!OpenObject(payload, p, present, valid)) return false;
  if (!present) return true;
  switch (type) {
    case Type::kTurnContext: {
      if (!ForEachField(p, [&](std::string_view key, ondemand::value v) {
            return key != "model" || ReadText(v, rec.model, valid);
          })) {
        return false;
      }
      break;
    }
    case Type::kResponseItem: {
      // The role matters only to a message, the content only to a user's message.
      bool role_valid = true;
      bool content_valid = true;
      Deferred content;
      const auto user_message = [&] { return rec.item_type == "message" && rec.role == "user"; };
      const auto read_content = [&](ondemand::value v) { return ReadUserTexts(v, rec.texts, content_valid); };
      if (!ForEachField(p,
                        [&](std::string_view key, ondemand::value v) {
                          if (key == "type") return ReadText(v, rec.item_type, valid);
                          if (key == "role") return ReadText(v, rec.role, role_valid);
                          if (key == "content") return content.Now(user_message(), v, read_content);
                          return true;
                        }) ||
          !content.After(p, "content", user_message(), read_content)) {
        return false;
      }
      if (rec.item_type == "message") valid = valid && role_valid && (rec.role != "user" || content_valid);
      break;
    }
    case Type::kEventMsg: {
      Deferred info;
      const auto counts = [&] { return rec.event == "token_count"; };
      const auto read_info = [&](ondemand::value v) {
        return ReadInfo(v, rec.total, rec.last, rec.has_counts, valid);
      };
      if (!ForEachField(p,
                        [&](std::string_view key, ondemand::value v) {
                          if (key == "type") return ReadText(v, rec.event, valid);
                          if (key == "info") return info.Now(counts(), v, read_info);
                          return true;
                        }) ||
          !info.After(p, "info", counts(), read_info)) {
        return false;
      }
      break;
    }
    case Type::kTokenUsageRecord: {
      if (!ForEachField(p, [&](std::string_view key, ondemand::value v) {
            if (key == "response_id") return ReadText(v, rec.response_id, valid);
            if (key == "usage") return ReadUsage(v, rec.usage, rec.has_usage, valid);
            return true;
          })) {
        return false;
      }
      break;
    }
    default:
      break;
  }
  rec.payload_ok = valid;
  return true;
}

}  // namespace

bool Rollout::ParseRecord(std::string_view line, Record& rec) {
  line = base::TrimSpace(line);
  if (line.empty()) return false;
  ondemand::document doc;
  // The reading thread's parser, reading the line in place inside the file follower's buffer.
  if (tail::ThreadParser().IterateInPlace(line, doc) != simdjson::SUCCESS) return false;
  LineHead head;
  const bool read = ReadLine(doc, head, [&](std::string_view type, ondemand::value payload) {
    return ReadPayload(KindOf(type), payload, rec);
  });
  if (!read) return false;
  rec.t = head.t;
  rec.type = KindOf(head.type);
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
  LineHead head;
  Meta meta;
  bool meta_valid = false;
  const bool read = ReadLine(doc, head, [&](std::string_view type, ondemand::value payload) {
    if (type != "session_meta") return true;
    meta_valid = true;
    return ReadMeta(payload, meta, meta_valid);
  });
  if (!read || head.type != "session_meta" || !meta_valid) return std::nullopt;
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
