/*
 * Turns the lines of a growing transcript into activities and a running summary, built in private
 * state and copied out at the end of a poll. Poll drives the tailer, which hands over lines; Line
 * filters and decodes one without the lock, then Apply takes mu_ and updates the state. Within
 * Apply the order matters: Place sets parent_ and at_, the handler for the record's type reads
 * them, and Note stores the outcome under the record's uuid for its followers. Views into a record
 * die with its line, so whatever is kept is copied.
 */
#include "claude/transcript.h"

#include <algorithm>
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

// Bounds how long an unanswered request counts as running, so a process that ended in mid-call
// does not leave Calling true for good.
constexpr base::Duration kCallingWindow = std::chrono::minutes(30);

using internal::KeyIs;
using internal::ReadBool;
using internal::ReadInt;
using internal::ReadObject;
using internal::ReadString;
using internal::ReadStringOrNone;

}  // namespace

// The fields of one transcript line that the follower reads. Texts point into the parser's buffers and
// are valid until the next line.
struct Transcript::Record {
  // kNone stands for a content that is absent or null. UserText reads it like kInvalid, as no
  // text.
  enum class Content { kNone, kString, kBlocks, kInvalid };

  std::string_view type;
  std::string_view subtype;
  std::string_view timestamp;
  std::string_view session_id;
  std::string_view uuid;
  std::string_view parent_uuid;          // the record this one follows
  std::string_view logical_parent_uuid;  // for a compaction boundary, which follows none: the one before it
  bool is_sidechain = false;
  bool is_meta = false;
  bool is_compact_summary = false;
  std::string_view custom_title;
  std::string_view ai_title;
  bool content_is_string = false;  // the record's own "content", for recaps
  std::string_view content;

  // Tells a record without an origin from one whose kind is empty: OnUser judges a human turn by
  // its text only when this is false.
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
  // The unsplit write count, which OnAssistant uses only when the two lifetimes below come to
  // zero.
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
  // Unknown keys return true, so a field the follower does not use never fails the record. The
  // presence flag is what lets OnAssistant tell a call that reports no usage from one that reports
  // zeros.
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
        // Once a tool result is seen, further texts are not collected: UserText gives no text for
        // such a record, whatever stands in `texts`.
        if (type == words::kToolResultBlock) {
          rec.tool_result = true;
        } else if (type == words::kTextBlock && !rec.tool_result) {
          texts.push_back(text);
        }
      });
  if (!read) return false;
  // Texts gathered before a bad block stay in `texts`; they do no harm because UserText looks at
  // this kind first.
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

// Moves a time forward only, so records whose times run out of order, as when two processes append
// to one file, cannot set it back.
void Later(base::Time& field, base::Time t) {
  if (t > field) field = t;
}

// The cache lifetime that a call's writes tell: an hour when it wrote any one-hour cache, else five
// minutes when it wrote any, else unchanged.
void TakeWrite(const model::Usage& usage, base::Duration& ttl) {
  if (usage.cache_write_1h > 0) {
    ttl = base::kHour;
  } else if (usage.cache_write_5m > 0) {
    ttl = 5 * base::kMinute;
  }
}

// Takes a call's earlier figures out of the totals so that OnAssistant can add newer ones in their
// place. With a total output of 500, of which the call gave 20, a later record saying 80 leads to
// 500 - 20 + 80 = 560.
model::Usage Subtract(model::Usage a, const model::Usage& b) {
  a.input = model::SubtractCounts(a.input, b.input);
  a.output = model::SubtractCounts(a.output, b.output);
  a.cache_read = model::SubtractCounts(a.cache_read, b.cache_read);
  a.cache_write_5m = model::SubtractCounts(a.cache_write_5m, b.cache_write_5m);
  a.cache_write_1h = model::SubtractCounts(a.cache_write_1h, b.cache_write_1h);
  return a;
}

}  // namespace

// A response with the same time as the request counts as its answer. For a request at 12:00 with
// no later response, this holds at 12:29 and no longer at 12:30.
bool Summary::Calling(base::Time now) const noexcept {
  return last_request > last_response && now.Sub(last_request) < kCallingWindow;
}

// The pointer leads into this summary's own `lines`, so the copy got from Published must outlive
// it.
const Line* Summary::LineOf(int64_t id) const noexcept {
  for (const Line& line : lines) {
    if (line.id == id) return &line;
  }
  return nullptr;
}

// Zero when the transcript has shown neither.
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

// opt_ is const and declared before tailer_, so the defaults must be filled here, and the tailer
// gets the checked path and limits.
Transcript::Transcript(TranscriptOptions options)
    : opt_(WithDefaults(std::move(options))), tailer_(opt_.path, *this, opt_.tail) {}

// The tailer is polled without mu_ held: it calls back into Line and Reset, which lock mu_
// themselves, and a std::mutex cannot be locked twice by one thread.
Transcript::PollResult Transcript::Poll() {
  tail::PollResult polled = tailer_.Poll();
  PollResult result;
  if (polled.loading) {
    result.loading = true;
    return result;
  }
  // The log and the summary are published under one lock. While a background read runs, this point
  // is not reached and readers keep the previous state of both.
  std::lock_guard lock(mu_);
  opt_.log->Publish();
  pub_ = cur_;
  pub_.lines.clear();
  for (const HeldLine& held : lines_) pub_.lines.push_back(held.line);
  // lines_ is in slot order, and Part may give an early slot to a newer line: slots holding ids 5,
  // 2, 3, 4 are published as 2, 3, 4, 5.
  std::sort(pub_.lines.begin(), pub_.lines.end(),
            [](const claude::Line& a, const claude::Line& b) { return a.id < b.id; });
  // newest_ is an index into lines_, not into the sorted copy, so it is turned into an id here.
  pub_.newest_line = newest_ != kNoLine ? lines_[newest_].line.id : 0;
  result.error = std::move(polled.error);
  return result;
}

// Returns a copy. A poll may finish between this call and one to Activity, so the two can tell of
// different moments.
Summary Transcript::Published() const {
  std::lock_guard lock(mu_);
  return pub_;
}

std::vector<model::Activity> Transcript::Activity(int64_t after) const {
  std::lock_guard lock(mu_);
  return opt_.log->Since(after);
}

bool Transcript::Decode(std::string_view line, Record& rec) {
  // The views left from the previous line point into buffers that are no longer valid.
  texts_.clear();
  ondemand::document doc;
  // The reading thread's parser, reading the line in place inside the file follower's buffer.
  if (tail::ThreadParser().IterateInPlace(line, doc) != simdjson::SUCCESS) return false;
  return internal::ReadDocument(doc, [&](std::string_view key, ondemand::value& v) {
    bool ok = true;
    // Choosing by length first leaves at most four names to compare. A new key must go under the
    // case of its own length, as "isCompactSummary" does under 16.
    switch (key.size()) {
      case 4:
        if (KeyIs(key, "type")) {
          ok = ReadString(v, rec.type);
        } else if (KeyIs(key, "uuid")) {
          // An id the follower cannot read costs the record its place in a chain, not its usage.
          ok = ReadStringOrNone(v, rec.uuid);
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
          // A content of another shape is passed over without failing the record; only a recap's
          // string is wanted.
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
        if (KeyIs(key, "parentUuid")) ok = ReadStringOrNone(v, rec.parent_uuid);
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
      case 17:
        if (KeyIs(key, "logicalParentUuid")) ok = ReadStringOrNone(v, rec.logical_parent_uuid);
        break;
      default:
        break;
    }
    return ok;
  });
}

// The byte filter spares the parser lines of no interest. Unreadable and sidechain records are
// dropped whole: they book no usage and get no link, so a record that follows one goes by file
// order.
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
  // The first session id is merely adopted; a change of id starts a fresh exchange. This comes
  // before the handlers, so the reset stands in the log ahead of the new session's first activity.
  if (!rec.session_id.empty() && (user || assistant)) {
    if (session_id_.empty()) {
      session_id_ = rec.session_id;
    } else if (session_id_ != rec.session_id) {
      session_id_ = rec.session_id;
      ResetHere(at);
    }
  }
  const bool system = rec.type == words::kSystem;
  const bool attachment = rec.type == words::kAttachment;
  // Records of other types update cur_ at most: they join no line and do not move newest_.
  const bool chained = user || assistant || system || attachment;
  if (chained) Place(rec, at);
  int64_t serial = 0;
  if (user) {
    serial = OnUser(rec, at);
  } else if (assistant) {
    serial = OnAssistant(rec, at);
  } else if (system) {
    serial = OnSystem(rec, at);
  } else if (attachment) {
    // An attachment continues its predecessor's exchange and, like a user record, can be what the
    // next call was sent with.
    serial = ExchangeOf();
    Later(trigger_, at);
  } else if (rec.type == words::kApiRequest) {
    Later(cur_.last_request, at);
  } else if (rec.type == words::kCustomTitle) {
    if (!rec.custom_title.empty()) cur_.custom_title = rec.custom_title;
  } else if (rec.type == words::kAiTitle) {
    if (!rec.ai_title.empty()) cur_.ai_title = rec.ai_title;
  }
  // Comes after the handler because the link also carries the line's newest call, which
  // OnAssistant may just have set.
  if (chained) Note(rec, serial);
}

int64_t Transcript::OnSystem(const Record& rec, base::Time at) {
  if (rec.subtype == words::kTurnDuration) {
    cur_.tool_pending = false;
    Later(lines_[at_].line.turn_end, at);
  } else if (rec.subtype == words::kCompactBoundary) {
    // A fresh exchange, as after a clear or compact command: the boundary names no record it follows, so
    // the file's ping state would otherwise pass to the calls that follow it, whichever process makes them.
    ResetHere(at);
    return 0;
  } else if (rec.subtype == words::kAwaySummary && rec.content_is_string) {
    // Trimmed on both sides of the footer check: trailing space would hide the footer, and
    // removing it can leave space before it. A recap that ends up empty keeps the previous one.
    std::string_view text = base::TrimSpace(rec.content);
    if (text.ends_with(words::kRecapFooter)) text.remove_suffix(words::kRecapFooter.size());
    text = base::TrimSpace(text);
    if (!text.empty()) cur_.away_summary = text;
  }
  return ExchangeOf();
}

int64_t Transcript::OnAssistant(const Record& rec, base::Time at) {
  const int64_t exchange = ExchangeOf();
  if (!rec.has_message) return exchange;
  // Set before the checks below, so a message that books no call still ends the wait that Calling
  // reports.
  Later(cur_.last_response, at);
  if (rec.model == words::kSyntheticModel || !rec.has_usage) return exchange;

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
  // Set ahead of the repeat check, so a further record of a counted call can still change the tool
  // state by its stop reason.
  cur_.tool_pending = rec.stop_reason == words::kToolUseStop;
  claude::Line& line = lines_[at_].line;
  if (!rec.model.empty()) {
    cur_.last_model = rec.model;
    line.last_model = rec.model;
  }
  TakeWrite(usage, cur_.ttl);
  TakeWrite(usage, line.ttl);

  if (!rec.id.empty()) {
    // The newer figures replace the older instead of adding to them. When the log gives no old
    // usage back, the totals stay as they are, and the record still returns below rather than
    // being booked twice.
    if (const std::optional<int64_t> seq = seen_.Get(rec.id)) {
      // A further record of a call already counted (each content block is its own record).
      if (const std::optional<model::Usage> old = opt_.log->UpdateUsage(*seq, usage, cur_.tool_pending)) {
        cur_.totals = Subtract(cur_.totals, *old);
        cur_.totals.Add(usage);
        if (*seq == last_call_) cur_.last_usage = usage;
        // Several lines can hold the same call, since a line that parts takes over the call of the
        // record it goes on from.
        for (HeldLine& held : lines_) {
          if (held.call == *seq) held.line.last_usage = usage;
        }
      }
      Later(prev_call_at_, at);
      return exchange;
    }
  }

  // The request is taken to have gone out with the later of the last user or attachment record and the
  // previous call, never after its response.
  base::Time sent = trigger_;
  // With a trigger at 10:00:05, a previous call at 10:00:09 and this record at 10:00:20, the send
  // time is 10:00:09. A trigger at 10:00:25 would be cut to 10:00:20.
  if (trigger_.IsZero() || trigger_ < prev_call_at_) sent = prev_call_at_;
  if (!at.IsZero() && sent > at) sent = at;

  // The call answers the ping whose exchange it continues; another process's call of the same
  // conversation is the user's, whatever pings came between.
  std::optional<std::string> answers = PingIdOf(exchange);
  if (exchange > 0 && !answers && in_ping_) answers = ping_id_;
  model::Activity act;
  act.at = at;
  act.sent = sent;
  // What counts is whether there is an id at all, not whether it is empty: calls that answer a
  // ping without a readable id are replies too.
  act.kind = answers ? model::ActivityKind::kPingReply : model::ActivityKind::kAssistant;
  act.model = rec.model;
  act.usage = usage;
  if (answers) act.ping_id = std::move(*answers);
  act.working = cur_.tool_pending;
  cur_.totals.Add(usage);
  cur_.last_usage = usage;
  line.last_usage = usage;
  // The anchor is read before `act` is moved into the log.
  Later(cur_.last_call, act.Anchor());
  Later(line.last_call, act.Anchor());
  opt_.log->Add(std::move(act));
  // Read right after Add and under the same lock, so it is this call's number. The line, the
  // seen-set and later links use it to find the activity again.
  last_call_ = opt_.log->Seq();
  lines_[at_].call = last_call_;
  if (!rec.id.empty()) seen_.Put(rec.id, last_call_);
  // The trigger is used up: without a new user or attachment record, the next call is dated from
  // prev_call_at_.
  trigger_ = {};
  Later(prev_call_at_, at);
  return exchange;
}

// The returned view points into the parser's buffers or joined_, so it is good only until the next
// line. A tool result takes precedence over any text beside it. Blocks "a" and "b" give "a\nb";
// leading empty blocks add no newline.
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

// From a peer with our name, a record is a ping even if no id can be parsed, and the id is then
// empty. Another peer's body must begin with the marker and parse. Without a peer origin, only a
// human or absent one qualifies, and the text must begin with the marker, so one mentioned further
// on does not count.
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

int64_t Transcript::OnUser(const Record& rec, base::Time at) {
  Later(trigger_, at);
  const auto [text, tool_result] = UserText(rec);
  // Checked before the commands, so tool output or a summary that merely quotes one does not reset
  // the exchange.
  if (tool_result || rec.is_compact_summary) return ExchangeOf();
  if (internal::Contains(text, words::kClearCommand) || internal::Contains(text, words::kCompactCommand)) {
    ResetHere(at);
    return 0;
  }
  if (std::optional<std::string> id = PingOf(rec, text)) {
    // The id is copied into both places before the last use moves it. The array is a ring by
    // serial: ping 9 goes to slot 9 % 8 = 1, over ping 1.
    in_ping_ = true;
    ping_id_ = *id;
    ping_serial_ = ++pings_;
    ping_ids_[static_cast<size_t>(ping_serial_) % kPingsKept] = *id;
    Append(model::ActivityKind::kPing, at, std::move(*id));
    return ping_serial_;
  }
  // A meta record without an origin is no turn of its own, so it leaves a running ping exchange
  // open.
  if (!rec.has_origin && rec.is_meta) return ExchangeOf();
  // Any other user record ends the ping's exchange, even one not counted as human below.
  in_ping_ = false;
  ping_id_.clear();
  bool human = false;
  if (rec.has_origin) {
    human = rec.origin_kind == words::kOriginHuman && !rec.is_meta;
  } else {
    // Text that opens with a tag is taken as generated: "fix the build" is a human turn,
    // "<note>..." is not.
    human = !text.empty() && !base::TrimSpace(text).starts_with('<');
  }
  if (human) {
    Later(cur_.last_human, at);
    Append(model::ActivityKind::kHuman, at);
  }
  return 0;
}

void Transcript::Place(const Record& rec, base::Time at) {
  using Ring = internal::BasicLineage<internal::Link>;
  const std::string_view parent = !rec.parent_uuid.empty() ? rec.parent_uuid : rec.logical_parent_uuid;
  parent_.reset();
  if (!parent.empty()) {
    // Links and line tips are stored by key, not by uuid text, so one key serves both lookups.
    const uint64_t key = Ring::KeyOf(parent);
    parent_ = lineage_.GetKey(key);
    // Gone from the ring while its line stood still: a process left idle while the other one wrote on.
    for (size_t i = 0; !parent_ && i < lines_.size(); ++i) {
      if (lines_[i].tip == key) parent_ = lines_[i].tip_link;
    }
  }
  size_t slot = newest_;
  if (parent_) {
    slot = SlotOf(parent_->line);
    // Depth grows by one with each noted record of a line, so equal depths mean the parent is the
    // line's newest. If the line stands at depth 7 and the parent at 5, the record parts from it.
    // It also parts when the parent's line is no longer held.
    if (slot == kNoLine || lines_[slot].tip_link.depth != parent_->depth) slot = Part(*parent_);
  } else if (slot == kNoLine) {
    slot = Part(internal::Link{});
  }
  at_ = slot;
  newest_ = slot;
  HeldLine& held = lines_[slot];
  // The running count by which Part finds the line used least recently.
  held.used = ++placed_;
  Later(held.line.moved, at);
}

size_t Transcript::Part(const internal::Link& from) {
  HeldLine fresh;
  fresh.line.id = ++lines_made_;
  // The old line supplies what the call below may not tell, such as a cache lifetime from an
  // earlier call. The copy overwrites the id, so it is set again; the end of a turn on the old
  // line is not one on this line.
  if (const size_t old = SlotOf(from.line); old != kNoLine) {
    fresh.line = lines_[old].line;
    fresh.line.id = lines_made_;
    fresh.line.turn_end = {};
  }
  // The facts as of the record it goes on from: those of the call that record names, while it is held.
  if (const model::Activity* call = from.call > 0 ? opt_.log->Get(from.call) : nullptr;
      call != nullptr && call->usage) {
    fresh.line.last_usage = *call->usage;
    fresh.line.last_call = call->Anchor();
    if (!call->model.empty()) fresh.line.last_model = call->model;
    TakeWrite(*call->usage, fresh.line.ttl);
  }
  fresh.line.moved = {};
  fresh.call = from.call;
  // Exchange, depth and call stay those of the parent, so the first record noted here gets the
  // parent's depth plus one; only the line id changes.
  fresh.tip_link = from;
  fresh.tip_link.line = fresh.line.id;
  if (lines_.size() < kLinesKept) {
    lines_.push_back(std::move(fresh));
    return lines_.size() - 1;
  }
  // With `used` at 12, 9, 15 and 14, slot 1 is replaced. Overwriting in place keeps the other
  // slots' indexes valid, and links to the replaced line's id simply find no slot from then on.
  const auto least = std::min_element(lines_.begin(), lines_.end(),
                                      [](const HeldLine& a, const HeldLine& b) { return a.used < b.used; });
  *least = std::move(fresh);
  return static_cast<size_t>(least - lines_.begin());
}

size_t Transcript::SlotOf(int64_t line) const noexcept {
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].line.id == line) return i;
  }
  return kNoLine;
}

// A known predecessor decides even when its exchange is 0 while a ping is open; that is how
// another process's call stays out of the ping's answers.
int64_t Transcript::ExchangeOf() const {
  if (parent_) return parent_->exchange;
  return in_ping_ ? ping_serial_ : 0;
}

void Transcript::Note(const Record& rec, int64_t serial) {
  // A record without a uuid cannot be named by a later one, so the line's tip stays at the last
  // record that can.
  if (rec.uuid.empty()) return;
  HeldLine& held = lines_[at_];
  const internal::Link link{serial, held.line.id, held.tip_link.depth + 1, held.call};
  held.tip = internal::BasicLineage<internal::Link>::KeyOf(rec.uuid);
  // The line's tip and the ring get the same link, which the depth comparison in Place relies on.
  held.tip_link = link;
  lineage_.PutKey(held.tip, link);
}

std::optional<std::string> Transcript::PingIdOf(int64_t serial) const {
  // After 10 pings, serials 3 to 10 are held: 10 - 3 = 7 is within the ring, 10 - 2 = 8 is not.
  if (serial <= 0 || serial > pings_ || pings_ - serial >= static_cast<int64_t>(kPingsKept))
    return std::nullopt;
  return ping_ids_[static_cast<size_t>(serial) % kPingsKept];
}

// Ends the exchange but keeps totals, lines and links, since the file goes on; Reset is the one
// that forgets them. The caller holds mu_.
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

// pub_ is left alone, so readers see the old summary until a poll completes. The seen-set must go
// along with the totals, or calls read again would be skipped. pings_ and lines_made_ run on, so
// no serial or line id is given twice.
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
  lines_.clear();
  newest_ = kNoLine;
  parent_.reset();
  at_ = kNoLine;
  Append(model::ActivityKind::kReset, opt_.now());
}

}  // namespace emberline::claude
