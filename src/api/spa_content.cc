/*
 * Answers HTTP requests for one block of bytes held in memory. ServeContentInPlace runs the steps
 * in a fixed order: it fills in the media type and modification date, lets Preconditions settle
 * the request with a 304 or 412, parses whatever Range header survived that, and then picks a
 * full, single-part or multipart answer. ServeContent wraps it and copies the part it gives back
 * into the response body. ChooseEncoding is separate: a caller picks a stored copy with it and
 * passes that copy's bytes and coding in. Nothing is kept between calls, so what they share
 * travels in the request, the response and the arguments.
 */
#include "api/spa_content.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/random.h"

namespace emberline::api {
namespace {

// A slice of the content as offset and byte count, unlike the header's inclusive last position.
// ParseRanges stores only slices that have at least one byte and end within the content.
struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

// kNone means the condition is absent or cannot be used, which is not the same as failing: callers
// then go on to the next, weaker condition.
enum class Cond { kNone, kTrue, kFalse };

bool StartsWithFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && base::EqualFold(text.substr(0, prefix.size()), prefix);
}

// The text must be a number from end to end: "12x" leaves characters unread and fails, as do an
// empty string, a negative number and a value too large for int64_t.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

/// The ranges of a "bytes=" header for content of that size; nullopt with `no_overlap` unset means a
/// malformed header, with it set that no range overlaps the content.
std::optional<std::vector<ByteRange>> ParseRanges(std::string_view header, int64_t size, bool& no_overlap) {
  no_overlap = false;
  std::vector<ByteRange> ranges;
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = header.substr(kPrefix.size());
  bool overlap_missed = false;
  while (true) {
    // Without a comma the position is npos, so the substr below takes everything that is left, and
    // the loop ends after this element.
    size_t comma = rest.find(',');
    std::string_view spec = base::TrimSpace(rest.substr(0, comma));
    if (!spec.empty()) {
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      std::string_view start = base::TrimSpace(spec.substr(0, dash));
      std::string_view end = base::TrimSpace(spec.substr(dash + 1));
      ByteRange r;
      if (start.empty()) {
        // A suffix: the last `end` bytes.
        if (end.empty() || end[0] == '-') return std::nullopt;
        auto n = ParseDecimal(end);
        if (!n) return std::nullopt;
        // A suffix longer than the content is cut to all of it: "-20" of 10 bytes gives count 10,
        // start 0 and length 10.
        int64_t count = std::min(*n, size);
        r.start = size - count;
        r.length = size - r.start;
        if (r.length == 0) {
          overlap_missed = true;  // "-0", or a suffix of empty content
        } else {
          ranges.push_back(r);
        }
      } else {
        auto first = ParseDecimal(start);
        if (!first) return std::nullopt;
        // This is tested before the end position is read, so "20-5" on 10 bytes counts as a miss
        // and not as malformed.
        if (*first >= size) {
          // Begins after the content: overlaps nothing.
          overlap_missed = true;
        } else {
          r.start = *first;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            auto last = ParseDecimal(end);
            if (!last || r.start > *last) return std::nullopt;
            // The last position is inclusive and is capped at the final byte: "8-100" of 10 bytes
            // gives min(100, 9) - 8 + 1 = 2.
            r.length = std::min(*last, size - 1) - r.start + 1;
          }
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // One usable range is enough to ignore the misses. A header with no elements, such as "bytes=",
  // has neither and returns an empty list, which the caller answers with the whole content.
  if (overlap_missed && ranges.empty()) {
    no_overlap = true;
    return std::nullopt;
  }
  return ranges;
}

/// Skips one entity tag ("..." or W/"...") at the front; empty when there is none.
std::string_view ScanEtag(std::string_view& text) {
  // The caller's view loses its outer blanks even when no tag is found, but moves past a tag only
  // on success, so repeated calls walk along a list.
  text = base::TrimSpace(text);
  size_t start = 0;
  if (text.substr(0, 2) == "W/") start = 2;
  if (text.size() <= start || text[start] != '"') return {};
  for (size_t i = start + 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      std::string_view tag = text.substr(0, i + 1);
      text = text.substr(i + 1);
      return tag;
    }
    // Allowed inside the quotes are 0x21, 0x23 to 0x7e and every byte from 0x80 up. The cast
    // matters where char is signed: such high bytes are negative there and would fail the range
    // test.
    if (c != 0x21 && (c < 0x23 || c > 0x7e) && static_cast<unsigned char>(c) < 0x80) return {};
  }
  return {};
}

/// An If-Match or If-None-Match list against content without an entity tag: only "*" matches.
Cond MatchList(std::string_view list) {
  // An empty value means that no condition was sent, whereas a value of only blanks or commas is a
  // condition that matches nothing and ends as kFalse.
  if (list.empty()) return Cond::kNone;
  while (true) {
    list = base::TrimSpace(list);
    if (list.empty()) break;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return Cond::kTrue;
    // A well-formed tag is stepped over, since it cannot match. A malformed one ends the scan, so
    // a "*" after it is not seen.
    if (ScanEtag(list).empty()) break;
  }
  return Cond::kFalse;
}

/// The weight of one Accept-Encoding element's parameters ("q=0.5"): 1 when none is given, nullopt
/// when it cannot be read.
std::optional<double> Weight(std::string_view params) {
  // Parameters other than q are skipped and the first q decides: "level=1;q=0.5" gives 0.5.
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view param = base::TrimSpace(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
    std::string_view value = param.substr(2);
    double q = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), q);
    if (ec != std::errc() || end != value.data() + value.size() || q < 0 || q > 1) return std::nullopt;
    return q;
  }
  return 1.0;
}

bool HasModTime(const base::Time& t) { return !t.IsZero() && !(t.Unix() == 0 && t.Nanosecond() == 0); }

// The view points into the request's own storage, so it must not outlive the request. An absent
// field reads as empty.
std::string_view Header(const Request& req, http::field f) {
  auto it = req.find(f);
  return it == req.end() ? std::string_view() : std::string_view(it->value());
}

/// Date conditions compare whole seconds, as HTTP dates carry no fraction.
int64_t Seconds(const base::Time& t) { return t.Unix(); }

Cond IfUnmodifiedSince(const Request& req, const base::Time& mod) {
  std::string_view v = Header(req, http::field::if_unmodified_since);
  if (v.empty() || !HasModTime(mod)) return Cond::kNone;
  base::Time t = ParseHttpDate(v);
  if (t.IsZero()) return Cond::kNone;
  // Equal seconds count as unmodified, so a client that sends back the Last-Modified value it was
  // given passes.
  return Seconds(mod) <= t.Unix() ? Cond::kTrue : Cond::kFalse;
}

// The reverse of IfUnmodifiedSince: kFalse means the client's copy is still current and leads to a
// 304. It applies to GET and HEAD only.
Cond IfModifiedSince(const Request& req, const base::Time& mod) {
  if (!IsGetOrHead(req)) return Cond::kNone;
  std::string_view v = Header(req, http::field::if_modified_since);
  if (v.empty() || !HasModTime(mod)) return Cond::kNone;
  base::Time t = ParseHttpDate(v);
  if (t.IsZero()) return Cond::kNone;
  return Seconds(mod) <= t.Unix() ? Cond::kFalse : Cond::kTrue;
}

Cond IfRange(const Request& req, const base::Time& mod) {
  if (!IsGetOrHead(req)) return Cond::kNone;
  std::string_view v = Header(req, http::field::if_range);
  if (v.empty()) return Cond::kNone;
  // ScanEtag changes the view it is given, so it works on a copy and `v` stays whole for the date
  // parse below.
  std::string_view scan = v;
  if (!ScanEtag(scan).empty()) return Cond::kFalse;  // no entity tag of ours can match
  if (!HasModTime(mod)) return Cond::kFalse;
  base::Time t = ParseHttpDate(v);
  if (t.IsZero()) return Cond::kFalse;
  // Equality is required, not "no later than": a part may be joined only to the very version the
  // client holds. An unreadable date also fails, unlike in the other date conditions, where it is
  // ignored.
  return t.Unix() == mod.Unix() ? Cond::kTrue : Cond::kFalse;
}

// Headers set earlier, such as Last-Modified, stay; only those that describe a body are removed.
void NotModified(Response& res) {
  res.result(http::status::not_modified);
  res.erase(http::field::content_type);
  res.erase(http::field::content_length);
  res.body().clear();
}

/// Checks the preconditions; true when it has answered (304 or 412). `range` is cleared when If-Range
/// says the client's copy is stale.
bool Preconditions(const Request& req, Response& res, const base::Time& mod, std::string_view& range) {
  // The date conditions are fallbacks: If-Unmodified-Since is read only when there is no If-Match,
  // and If-Modified-Since below only when there is no If-None-Match.
  Cond c = MatchList(ListField(req, http::field::if_match));
  if (c == Cond::kNone) c = IfUnmodifiedSince(req, mod);
  if (c == Cond::kFalse) {
    res.result(http::status::precondition_failed);
    res.body().clear();
    return true;
  }
  switch (MatchList(ListField(req, http::field::if_none_match))) {
    case Cond::kTrue:
      // "*" matches: the resource exists.
      if (IsGetOrHead(req)) {
        NotModified(res);
      } else {
        res.result(http::status::precondition_failed);
        res.body().clear();
      }
      return true;
    case Cond::kNone:
      if (IfModifiedSince(req, mod) == Cond::kFalse) {
        NotModified(res);
        return true;
      }
      break;
    case Cond::kFalse:
      break;
  }
  range = Header(req, http::field::range);
  // Clearing the range does not fail the request; it makes the caller send the whole content with
  // a 200.
  if (!range.empty() && IfRange(req, mod) == Cond::kFalse) range = {};
  return false;
}

// Turns the byte count back into an inclusive last position: start 2 with length 3 of 10 gives
// "bytes 2-4/10". An empty range would come out with its end before its start.
std::string ContentRange(const ByteRange& r, int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

// Indexed by tm_wday and tm_mon, so the order is fixed. The names stay English whatever the
// locale, and as views of whole literals they end in a null byte, which "%s" in FormatHttpDate
// needs.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

const Encoding* ChooseEncoding(std::string_view accept_encoding, std::span<const Encoding> copies) {
  if (accept_encoding.empty() || copies.empty()) return nullptr;
  // The weight each copy's coding is given by name, and the weight of "*"; unnamed is negative.
  std::vector<double> named(copies.size(), -1);
  double any = -1;
  while (!accept_encoding.empty()) {
    size_t comma = accept_encoding.find(',');
    std::string_view element = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    size_t semi = element.find(';');
    std::string_view coding = base::TrimSpace(element.substr(0, semi));
    if (coding.empty()) continue;
    auto q = Weight(semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1));
    if (!q) continue;  // an unreadable weight: the element says nothing
    // Renamed before the comparisons, so that both spellings add to the same weight.
    if (base::EqualFold(coding, "x-gzip")) coding = "gzip";
    if (coding == "*") {
      any = std::max(any, *q);
      continue;
    }
    for (size_t i = 0; i < copies.size(); ++i) {
      // A coding named twice keeps its highest weight: "gzip;q=0, gzip" gives 1.
      if (base::EqualFold(copies[i].coding, coding)) named[i] = std::max(named[i], *q);
    }
  }
  const Encoding* best = nullptr;
  double best_q = 0;
  for (size_t i = 0; i < copies.size(); ++i) {
    // A weight given by name beats "*", even when it is 0: for "br;q=0, *" br stays at 0 and gzip
    // takes 1. With neither, the weight is 0.
    double q = named[i] >= 0 ? named[i] : std::max(any, 0.0);
    // Strictly greater, so a later copy with an equal weight does not replace an earlier one, and
    // a weight of 0 is not chosen.
    if (q > best_q) {
      best = &copies[i];
      best_q = q;
    }
  }
  return best;
}

bool IsGetOrHead(const Request& req) {
  return req.method() == http::verb::get || req.method() == http::verb::head;
}

// Only the last path segment is searched, so a dot in a directory name ("v1.2/readme") gives no
// extension. The final dot counts, and it is kept because the table's keys include it:
// "app.min.js" looks up ".js".
std::string TypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view base_name = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = base::LowerAscii(base_name.substr(dot));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kTypes = {{
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  }};
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return {};
}

// Signatures are tried before the scan for control bytes, because a PNG header holds bytes that
// the scan would call binary. HTML and XML may follow leading blanks; the others must start at the
// first byte.
std::string SniffContentType(std::string_view data) {
  data = data.substr(0, 512);
  std::string_view text = data;
  while (!text.empty() && (base::IsAsciiSpace(text.front()))) text.remove_prefix(1);
  static constexpr std::array<std::string_view, 17> kHtml = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (std::string_view tag : kHtml) {
    // The tag must end there: a blank or ">" follows.
    if (StartsWithFold(text, tag) && text.size() > tag.size() &&
        (text[tag.size()] == ' ' || text[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  if (data.substr(0, 5) == "%PDF-") return "application/pdf";
  if (data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (data.substr(0, 6) == "GIF87a" || data.substr(0, 6) == "GIF89a") return "image/gif";
  if (data.substr(0, 3) == "\xff\xd8\xff") return "image/jpeg";
  // Bytes 4 to 7 hold the RIFF size, which differs from file to file, so they are stepped over.
  if (data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WEBP") return "image/webp";
  for (char c : data) {
    auto b = static_cast<unsigned char>(c);
    // Tab, line feed, form feed, carriage return and escape pass, and so do bytes from 0x80 up,
    // which lets UTF-8 count as text. Empty data has no byte to object to and is plain text.
    if (b <= 0x08 || b == 0x0b || (b >= 0x0e && b <= 0x1a) || (b >= 0x1c && b <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

bool IsHtmlType(std::string_view content_type) {
  std::string_view media = base::TrimSpace(content_type.substr(0, content_type.find(';')));
  return base::EqualFold(media, "text/html");
}

base::Time ParseHttpDate(std::string_view text) {
  // strptime reads up to a null byte, which a view need not have.
  std::string s(text);
  static constexpr std::array<const char*, 3> kForms = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  for (const char* form : kForms) {
    // Cleared for each form, since a failed attempt may leave some fields filled in.
    struct tm tm = {};
    const char* end = strptime(s.c_str(), form, &tm);
    // The form must use up the whole text, so trailing characters reject it. timegm reads the
    // fields as UTC, where mktime would apply the local zone.
    if (end != nullptr && *end == '\0') return base::Time::FromUnix(timegm(&tm));
  }
  return {};
}

std::string FormatHttpDate(const base::Time& t) {
  time_t secs = t.Unix();
  struct tm tm = {};
  gmtime_r(&secs, &tm);
  char buf[40];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday].data(), tm.tm_mday,
           kMonths[tm.tm_mon].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Replaces any media type set earlier. prepare_payload comes last because it derives
// Content-Length from the finished body.
void PlainError(Response& res, http::status status, std::string_view message) {
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body().assign(message);
  res.body() += '\n';
  res.prepare_payload();
}

// A returned view points into `content`, not into `res`, so the bytes must stay alive until the
// caller has written them.
std::optional<std::string_view> ServeContentInPlace(const Request& req, Response& res, std::string_view name,
                                                    const base::Time& mod_time, std::string_view content,
                                                    std::string_view coding) {
  if (res.find(http::field::content_type) == res.end()) {
    std::string type = TypeByExtension(name);
    if (type.empty()) type = SniffContentType(content);
    res.set(http::field::content_type, type);
  }
  // Set before the preconditions are checked, so that a 304 carries the date too.
  if (HasModTime(mod_time)) res.set(http::field::last_modified, FormatHttpDate(mod_time));

  std::string_view range_header;
  if (Preconditions(req, res, mod_time, range_header)) return std::nullopt;

  const auto size = static_cast<int64_t>(content.size());
  std::vector<ByteRange> ranges;
  if (!range_header.empty()) {
    bool no_overlap = false;
    auto parsed = ParseRanges(range_header, size, no_overlap);
    if (!parsed) {
      if (no_overlap) res.set(http::field::content_range, "bytes */" + std::to_string(size));
      PlainError(res, http::status::range_not_satisfiable,
                 no_overlap ? "invalid range: failed to overlap" : "invalid range");
      return std::nullopt;
    }
    int64_t total = 0;
    // Every range has been cut to the content, so only repeated or overlapping ones can exceed its
    // size: "0-,0-" on 10 bytes adds up to 20.
    for (const ByteRange& r : *parsed) total += r.length;
    // Ranges that add up to more than the content are answered with all of it.
    if (total <= size) ranges = std::move(*parsed);
  }

  res.set(http::field::accept_ranges, "bytes");
  std::string& body = res.body();
  std::optional<std::string_view> in_place;
  if (ranges.size() == 1) {
    res.result(http::status::partial_content);
    res.set(http::field::content_range, ContentRange(ranges[0], size));
    in_place = content.substr(ranges[0].start, ranges[0].length);
  } else if (ranges.size() > 1) {
    std::string boundary = base::RandomHex(30);
    // Copied out before the header is replaced by the multipart type below, because each part has
    // to name the content's own type.
    std::string type(res[http::field::content_type]);
    res.result(http::status::partial_content);
    body.clear();
    for (size_t i = 0; i < ranges.size(); ++i) {
      // The line break before a later delimiter ends the previous part and is not one of its
      // bytes; the first delimiter has nothing to end.
      body += i == 0 ? "--" : "\r\n--";
      body += boundary;
      body +=
          "\r\nContent-Range: " + ContentRange(ranges[i], size) + "\r\nContent-Type: " + type + "\r\n\r\n";
      body.append(content.substr(ranges[i].start, ranges[i].length));
    }
    body += "\r\n--" + boundary + "--\r\n";
    res.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
  } else {
    res.result(http::status::ok);
    in_place = content;
  }
  // Errors and 304 answers have returned by now, so their text is not labelled with a coding.
  if (!coding.empty()) res.set(http::field::content_encoding, coding);
  if (in_place) body.clear();
  // For a part given back, this length describes bytes that are not in `res`; the caller has to
  // send exactly that view as the body.
  res.content_length(in_place ? in_place->size() : body.size());
  return in_place;
}

void ServeContent(const Request& req, Response& res, std::string_view name, const base::Time& mod_time,
                  std::string_view content, std::string_view coding) {
  if (const auto in_place = ServeContentInPlace(req, res, name, mod_time, content, coding)) {
    res.body().assign(*in_place);
  }
}

}  // namespace emberline::api
