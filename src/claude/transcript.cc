#include "claude/transcript.h"

#include <utility>

#include "base/error.h"
#include "base/format.h"
#include "claude/claude_code.h"
#include "claude/json_scan.h"
#include "model/ping.h"

namespace emberline::claude {

namespace ondemand = simdjson::ondemand;
using ondemand::json_type;

namespace {

constexpr base::Duration kCallingWindow = std::chrono::minutes(30);

using internal::KeyIs;
using internal::ReadBool;
using internal::ReadInt;
using internal::ReadObject;
using internal::ReadString;

}  // namespace

// The fields of one transcript line that the follower reads. Texts point into the parser's buffers and
// are valid until the next line.
struct Transcript::Record {
  enum class Content { kNone, kString, kBlocks, kInvalid };

  std::string_view type;
  std::string_view subtype;
  std::string_view timestamp;
  std::string_view session_id;
  std::string_view uuid;
  std::string_view parent_uuid;  // the record this one follows
  bool is_sidechain = false;
  bool is_meta = false;
  bool is_compact_summary = false;
  std::string_view custom_title;
  std::string_view ai_title;
  bool content_is_string = false;  // the record's own "content", for recaps
  std::string_view content;

  bool has_origin = false;
  std::string_view origin_kind;
  std::string_view origin_name;
  std::string_view origin_body;

  bool has_message = false;
  std::string_view id;
  std::string_view model;
  std::string_view stop_reason;
  bool has_usage = false;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read = 0;
  int64_t cache_creation = 0;
  bool has_cache_split = false;
  int64_t ephemeral_5m = 0;
  int64_t ephemeral_1h = 0;
  Content message_content = Content::kNone;
  std::string_view message_text;  // for kString
  bool tool_result = false;       // for kBlocks: a tool_result block is among them
};

namespace {

// The readers of a record's parts are templates over Transcript::Record, which is private to the class.

// The usage object of a message.
template <class Rec>
bool ReadUsage(ondemand::value& v, Rec& rec) {
  return ReadObject(v, rec.has_usage, [&rec](std::string_view key, ondemand::value& fv) {
    if (KeyIs(key, "input_tokens")) return ReadInt(fv, rec.input_tokens);
    if (KeyIs(key, "output_tokens")) return ReadInt(fv, rec.output_tokens);
    if (KeyIs(key, "cache_read_input_tokens")) return ReadInt(fv, rec.cache_read);
    if (KeyIs(key, "cache_creation_input_tokens")) return ReadInt(fv, rec.cache_creation);
    if (KeyIs(key, "cache_creation")) {
      return ReadObject(fv, rec.has_cache_split, [&rec](std::string_view k, ondemand::value& cv) {
        if (KeyIs(k, "ephemeral_5m_input_tokens")) return ReadInt(cv, rec.ephemeral_5m);
        if (KeyIs(k, "ephemeral_1h_input_tokens")) return ReadInt(cv, rec.ephemeral_1h);
        return true;
      });
    }
    return true;
  });
}

// The content of a message: a string, or a list of blocks of which only "text" blocks (their texts go
// to `texts`) and "tool_result" blocks matter. A content of any other shape, or a block that is not an
// object or carries a "type" or "text" that is not text, makes it kInvalid: it reads as no text. Only a
// broken document fails the record.
template <class Rec>
bool ReadContent(ondemand::value& v, Rec& rec, std::vector<std::string_view>& texts) {
  using Content = typename Rec::Content;
  json_type t{};
  if (v.type().get(t) != simdjson::SUCCESS) return false;
  if (t == json_type::null) return true;
  if (t == json_type::string) {
    rec.message_content = Content::kString;
    return ReadString(v, rec.message_text);
  }
  if (t != json_type::array) {
    rec.message_content = Content::kInvalid;
    return true;
  }
  ondemand::array blocks;
  if (v.get_array().get(blocks) != simdjson::SUCCESS) return false;
  bool valid = true;
  const bool read =
      internal::ForEachBlock(blocks, "text", valid, [&](std::string_view type, std::string_view text) {
        if (type == words::kToolResultBlock) {
          rec.tool_result = true;
        } else if (type == words::kTextBlock && !rec.tool_result) {
          texts.push_back(text);
        }
      });
  if (!read) return false;
  rec.message_content = valid ? Content::kBlocks : Content::kInvalid;
  return true;
}

template <class Rec>
bool ReadMessage(ondemand::value& v, Rec& rec, std::vector<std::string_view>& texts) {
  return ReadObject(v, rec.has_message, [&](std::string_view key, ondemand::value& fv) {
    if (KeyIs(key, "id")) return ReadString(fv, rec.id);
    if (KeyIs(key, "model")) return ReadString(fv, rec.model);
    if (KeyIs(key, "stop_reason")) return ReadString(fv, rec.stop_reason);
    if (KeyIs(key, "usage")) return ReadUsage(fv, rec);
    if (KeyIs(key, "content")) return ReadContent(fv, rec, texts);
    return true;
  });
}

template <class Rec>
bool ReadOrigin(ondemand::value& v, Rec& rec) {
  return ReadObject(v, rec.has_origin, [&rec](std::string_view key, ondemand::value& fv) {
    if (KeyIs(key, "kind")) return ReadString(fv, rec.origin_kind);
    if (KeyIs(key, "name")) return ReadString(fv, rec.origin_name);
    if (KeyIs(key, "body")) return ReadString(fv, rec.origin_body);
    return true;
  });
}

void Later(base::Time& field, base::Time t) {
  if (t > field) field = t;
}

model::Usage Subtract(model::Usage a, const model::Usage& b) {
  a.input = model::SubtractCounts(a.input, b.input);
  a.output = model::SubtractCounts(a.output, b.output);
  a.cache_read = model::SubtractCounts(a.cache_read, b.cache_read);
  a.cache_write_5m = model::SubtractCounts(a.cache_write_5m, b.cache_write_5m);
  a.cache_write_1h = model::SubtractCounts(a.cache_write_1h, b.cache_write_1h);
  return a;
}

}  // namespace

bool Summary::Calling(base::Time now) const noexcept {
  return last_request > last_response && now.Sub(last_request) < kCallingWindow;
}

base::Time Summary::QuietSince() const noexcept {
  return last_request > last_response ? last_request : last_response;
}

TranscriptOptions WithDefaults(TranscriptOptions options) {
  if (options.path.empty()) throw base::Error("claude: transcript path is empty");
  if (options.peer_name.empty()) options.peer_name = kDefaultPeerName;
  if (options.default_write_ttl <= base::Duration::zero()) options.default_write_ttl = base::kHour;
  if (!options.log) options.log = std::make_shared<tail::ActivityLog>();
  if (!options.now) options.now = [] { return base::Time::Now(); };
  return options;
}

Transcript::Transcript(TranscriptOptions options)
    : opt_(WithDefaults(std::move(options))), tailer_(opt_.path, *this, opt_.tail) {}

Transcript::PollResult Transcript::Poll() {
  tail::PollResult polled = tailer_.Poll();
  PollResult result;
  if (polled.loading) {
    result.loading = true;
    return result;
  }
  std::lock_guard lock(mu_);
  opt_.log->Publish();
  pub_ = cur_;
  result.error = std::move(polled.error);
  return result;
}

Summary Transcript::Published() const {
  std::lock_guard lock(mu_);
  return pub_;
}

std::vector<model::Activity> Transcript::Activity(int64_t after) const {
  std::lock_guard lock(mu_);
  return opt_.log->Since(after);
}

bool Transcript::Decode(std::string_view line, Record& rec) {
  texts_.clear();
  ondemand::document doc;
  // The reading thread's parser, reading the line in place inside the file follower's buffer.
  if (tail::ThreadParser().IterateInPlace(line, doc) != simdjson::SUCCESS) return false;
  return internal::ReadDocument(doc, [&](std::string_view key, ondemand::value& v) {
    bool ok = true;
    switch (key.size()) {
      case 4:
        if (KeyIs(key, "type")) {
          ok = ReadString(v, rec.type);
        } else if (KeyIs(key, "uuid")) {
          ok = ReadString(v, rec.uuid);
        }
        break;
      case 6:
        if (KeyIs(key, "isMeta")) {
          ok = ReadBool(v, rec.is_meta);
        } else if (KeyIs(key, "origin")) {
          ok = ReadOrigin(v, rec);
        }
        break;
      case 7:
        if (KeyIs(key, "message")) {
          ok = ReadMessage(v, rec, texts_);
        } else if (KeyIs(key, "subtype")) {
          ok = ReadString(v, rec.subtype);
        } else if (KeyIs(key, "aiTitle")) {
          ok = ReadString(v, rec.ai_title);
        } else if (KeyIs(key, "content")) {
          json_type t{};
          ok = v.type().get(t) == simdjson::SUCCESS;
          rec.content_is_string = ok && t == json_type::string;
          if (rec.content_is_string) ok = ReadString(v, rec.content);
        }
        break;
      case 9:
        if (KeyIs(key, "timestamp")) {
          ok = ReadString(v, rec.timestamp);
        } else if (KeyIs(key, "sessionId")) {
          ok = ReadString(v, rec.session_id);
        }
        break;
      case 10:
        if (KeyIs(key, "parentUuid")) ok = ReadString(v, rec.parent_uuid);
        break;
      case 11:
        if (KeyIs(key, "isSidechain")) {
          ok = ReadBool(v, rec.is_sidechain);
        } else if (KeyIs(key, "customTitle")) {
          ok = ReadString(v, rec.custom_title);
        }
        break;
      case 16:
        if (KeyIs(key, "isCompactSummary")) ok = ReadBool(v, rec.is_compact_summary);
        break;
      default:
        break;
    }
    return ok;
  });
}

void Transcript::Line(std::string_view line) {
  line = base::TrimSpace(line);
  if (line.empty() || !internal::KeepTranscriptLine(line)) return;
  Record rec;
  if (Decode(line, rec) && !rec.is_sidechain) Apply(rec);
}

void Transcript::Apply(const Record& rec) {
  const base::Time at = tail::ParseLineTime(rec.timestamp);
  std::lock_guard lock(mu_);
  const bool user = rec.type == words::kUser;
  const bool assistant = rec.type == words::kAssistant;
  if (!rec.session_id.empty() && (user || assistant)) {
    if (session_id_.empty()) {
      session_id_ = rec.session_id;
    } else if (session_id_ != rec.session_id) {
      session_id_ = rec.session_id;
      ResetHere(at);
    }
  }
  if (user) {
    OnUser(rec, at);
  } else if (assistant) {
    OnAssistant(rec, at);
  } else if (rec.type == words::kSystem) {
    Note(rec, ExchangeOf(rec));
    OnSystem(rec, at);
  } else if (rec.type == words::kAttachment) {
    Note(rec, ExchangeOf(rec));
    Later(trigger_, at);
  } else if (rec.type == words::kApiRequest) {
    Later(cur_.last_request, at);
  } else if (rec.type == words::kCustomTitle) {
    if (!rec.custom_title.empty()) cur_.custom_title = rec.custom_title;
  } else if (rec.type == words::kAiTitle) {
    if (!rec.ai_title.empty()) cur_.ai_title = rec.ai_title;
  }
}

void Transcript::OnSystem(const Record& rec, base::Time at) {
  if (rec.subtype == words::kTurnDuration) {
    cur_.tool_pending = false;
  } else if (rec.subtype == words::kCompactBoundary) {
    ResetHere(at);
  } else if (rec.subtype == words::kAwaySummary && rec.content_is_string) {
    std::string_view text = base::TrimSpace(rec.content);
    if (text.ends_with(words::kRecapFooter)) text.remove_suffix(words::kRecapFooter.size());
    text = base::TrimSpace(text);
    if (!text.empty()) cur_.away_summary = text;
  }
}

void Transcript::OnAssistant(const Record& rec, base::Time at) {
  const int64_t exchange = ExchangeOf(rec);
  Note(rec, exchange);
  if (!rec.has_message) return;
  Later(cur_.last_response, at);
  if (rec.model == words::kSyntheticModel || !rec.has_usage) return;

  model::Usage usage;
  usage.input = rec.input_tokens;
  usage.output = rec.output_tokens;
  usage.cache_read = rec.cache_read;
  usage.cache_write_5m = rec.ephemeral_5m;
  usage.cache_write_1h = rec.ephemeral_1h;
  if (usage.CacheWrite() == 0 && rec.cache_creation > 0) {
    // The write is not split: book it whole under the lifetime the agent is taken to request.
    if (opt_.default_write_ttl > 5 * base::kMinute) {
      usage.cache_write_1h = rec.cache_creation;
    } else {
      usage.cache_write_5m = rec.cache_creation;
    }
  }
  cur_.tool_pending = rec.stop_reason == words::kToolUseStop;
  if (!rec.model.empty()) cur_.last_model = rec.model;
  if (usage.cache_write_1h > 0) {
    cur_.ttl = base::kHour;
  } else if (usage.cache_write_5m > 0) {
    cur_.ttl = 5 * base::kMinute;
  }

  if (!rec.id.empty()) {
    if (const std::optional<int64_t> seq = seen_.Get(rec.id)) {
      // A further record of a call already counted (each content block is its own record).
      if (const std::optional<model::Usage> old = opt_.log->UpdateUsage(*seq, usage, cur_.tool_pending)) {
        cur_.totals = Subtract(cur_.totals, *old);
        cur_.totals.Add(usage);
        if (*seq == last_call_) cur_.last_usage = usage;
      }
      Later(prev_call_at_, at);
      return;
    }
  }

  // The request is taken to have gone out with the later of the last user or attachment record and the
  // previous call, never after its response.
  base::Time sent = trigger_;
  if (trigger_.IsZero() || trigger_ < prev_call_at_) sent = prev_call_at_;
  if (!at.IsZero() && sent > at) sent = at;

  // The call answers the ping whose exchange it continues; another process's call of the same
  // conversation is the user's, whatever pings came between.
  std::optional<std::string> answers = PingIdOf(exchange);
  if (exchange > 0 && !answers && in_ping_) answers = ping_id_;
  model::Activity act;
  act.at = at;
  act.sent = sent;
  act.kind = answers ? model::ActivityKind::kPingReply : model::ActivityKind::kAssistant;
  act.model = rec.model;
  act.usage = usage;
  if (answers) act.ping_id = std::move(*answers);
  act.working = cur_.tool_pending;
  cur_.totals.Add(usage);
  cur_.last_usage = usage;
  Later(cur_.last_call, act.Anchor());
  opt_.log->Add(std::move(act));
  last_call_ = opt_.log->Seq();
  if (!rec.id.empty()) seen_.Put(rec.id, last_call_);
  trigger_ = {};
  Later(prev_call_at_, at);
}

std::pair<std::string_view, bool> Transcript::UserText(const Record& rec) {
  if (!rec.has_message) return {{}, false};
  switch (rec.message_content) {
    case Record::Content::kString:
      return {rec.message_text, false};
    case Record::Content::kBlocks:
      if (rec.tool_result) return {{}, true};
      if (texts_.size() == 1) return {texts_.front(), false};
      joined_.clear();
      for (std::string_view text : texts_) {
        if (!joined_.empty()) joined_ += '\n';
        joined_ += text;
      }
      return {joined_, false};
    case Record::Content::kNone:
    case Record::Content::kInvalid:
      break;
  }
  return {{}, false};
}

std::optional<std::string> Transcript::PingOf(const Record& rec, std::string_view text) const {
  if (rec.has_origin && rec.origin_kind == words::kOriginPeer) {
    model::ParsedPing ping = model::ParsePing(rec.origin_body);
    if (!ping.found) ping = model::ParsePing(text);
    if (rec.origin_name == opt_.peer_name) return std::move(ping.id);
    if (ping.found && model::BeginsWithMarker(rec.origin_body)) return std::move(ping.id);
    return std::nullopt;
  }
  if (rec.has_origin && rec.origin_kind != words::kOriginHuman) return std::nullopt;
  if (!model::BeginsWithMarker(text)) return std::nullopt;
  model::ParsedPing ping = model::ParsePing(text);
  if (!ping.found) return std::nullopt;
  return std::move(ping.id);
}

void Transcript::OnUser(const Record& rec, base::Time at) {
  Later(trigger_, at);
  const auto [text, tool_result] = UserText(rec);
  if (tool_result || rec.is_compact_summary) {
    Note(rec, ExchangeOf(rec));
    return;
  }
  if (internal::Contains(text, words::kClearCommand) || internal::Contains(text, words::kCompactCommand)) {
    ResetHere(at);
    Note(rec, 0);
    return;
  }
  if (std::optional<std::string> id = PingOf(rec, text)) {
    in_ping_ = true;
    ping_id_ = *id;
    ping_serial_ = ++pings_;
    ping_ids_[static_cast<size_t>(ping_serial_) % kPingsKept] = *id;
    Note(rec, ping_serial_);
    Append(model::ActivityKind::kPing, at, std::move(*id));
    return;
  }
  if (!rec.has_origin && rec.is_meta) {
    Note(rec, ExchangeOf(rec));
    return;
  }
  in_ping_ = false;
  ping_id_.clear();
  Note(rec, 0);
  bool human = false;
  if (rec.has_origin) {
    human = rec.origin_kind == words::kOriginHuman && !rec.is_meta;
  } else {
    human = !text.empty() && !base::TrimSpace(text).starts_with('<');
  }
  if (human) {
    Later(cur_.last_human, at);
    Append(model::ActivityKind::kHuman, at);
  }
}

int64_t Transcript::ExchangeOf(const Record& rec) const {
  if (!rec.parent_uuid.empty()) {
    if (const std::optional<int64_t> serial = lineage_.Get(rec.parent_uuid)) return *serial;
  }
  return in_ping_ ? ping_serial_ : 0;
}

void Transcript::Note(const Record& rec, int64_t serial) {
  if (!rec.uuid.empty()) lineage_.Put(rec.uuid, serial);
}

std::optional<std::string> Transcript::PingIdOf(int64_t serial) const {
  if (serial <= 0 || serial > pings_ || pings_ - serial >= static_cast<int64_t>(kPingsKept))
    return std::nullopt;
  return ping_ids_[static_cast<size_t>(serial) % kPingsKept];
}

void Transcript::ResetHere(base::Time at) {
  in_ping_ = false;
  ping_id_.clear();
  cur_.tool_pending = false;
  Append(model::ActivityKind::kReset, at);
}

void Transcript::Append(model::ActivityKind kind, base::Time at, std::string ping_id) {
  model::Activity act;
  act.at = at;
  act.kind = kind;
  act.ping_id = std::move(ping_id);
  opt_.log->Add(std::move(act));
}

void Transcript::Reset() {
  std::lock_guard lock(mu_);
  cur_ = Summary{};
  seen_.Clear();
  session_id_.clear();
  trigger_ = {};
  prev_call_at_ = {};
  last_call_ = -1;
  in_ping_ = false;
  ping_id_.clear();
  lineage_.Clear();
  Append(model::ActivityKind::kReset, opt_.now());
}

}  // namespace emberline::claude
