/*
 * Turns a model name and token counts into dollars, and works out how often to ping and how many
 * pings one cache re-write pays for. Load reads an optional price file, Decode makes rows of it,
 * and the Table constructor checks the rows and compiles their patterns. Lookup then walks the
 * rows in order and returns the first match, so row order carries meaning. Costs joins Lookup,
 * Interval and BreakEvenPings into one record. Prices are per million tokens, hence the divisions
 * by 1e6.
 */
#include "pricing/pricing.h"

#include <re2/re2.h>

#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"

namespace emberline::pricing {
namespace {

// WritePrice compares against this strictly, so a lifetime of exactly five minutes still gets the
// 5-minute price. Cost relies on that.
constexpr Duration kFiveMinutes = std::chrono::minutes(5);

Price Claude(std::string name, std::string match, double input, double output, double read, double write_5m,
             double write_1h) {
  return Price{std::move(name), std::move(match), input, output, read, write_5m, write_1h, nullptr};
}

// OpenAI rows have no cache-write prices, so cache writes are priced at the input price.
Price OpenAI(std::string name, std::string match, double input, double output, double read) {
  return Price{std::move(name), std::move(match), input, output, read, 0, 0, nullptr};
}

// Patterns match anywhere in the name and the first match wins, so a narrow row must stand before
// a broader one: "gpt-5\.1-codex-mini" before "gpt-5\.1". The tail ($|-\d{8}|[^-0-9]) lets
// "opus-4" match at the end of the name, before an eight-digit suffix or before a character that
// is neither a hyphen nor a digit. It does not match "opus-4-8", which has its own row.
std::vector<Price> BuiltIn() {
  return {
      Claude("Claude Fable 5.1", "fable-5-1", 10, 50, 0.25, 12.5, 20),
      Claude("Claude Mythos 5.1", "mythos-5-1", 10, 50, 0.25, 12.5, 20),
      Claude("Claude Fable 5", R"(fable-5($|-\d{8}|[^-0-9]))", 10, 50, 1, 12.5, 20),
      Claude("Claude Mythos 5", R"(mythos-5($|-\d{8}|[^-0-9]))", 10, 50, 1, 12.5, 20),
      Claude("Claude Opus 5.5", "opus-5-5", 4, 20, 0.2, 5, 8),
      Claude("Claude Opus 5", R"(opus-5($|-\d{8}|[^-0-9]))", 5, 25, 0.5, 6.25, 10),
      Claude("Claude Sonnet 5.5", "sonnet-5-5", 2, 10, 0.2, 2.5, 4),
      Claude("Claude Sonnet 5", R"(sonnet-5($|-\d{8}|[^-0-9]))", 2, 10, 0.2, 2.5, 4),
      Claude("Claude Haiku 5.5", "haiku-5-5", 0.1, 0.5, 0.01, 0.125, 0.2),
      Claude("Claude Opus 4.8", "opus-4-8", 5, 25, 0.5, 6.25, 10),
      Claude("Claude Opus 4.7", "opus-4-7", 5, 25, 0.5, 6.25, 10),
      Claude("Claude Opus 4.6", "opus-4-6", 5, 25, 0.5, 6.25, 10),
      Claude("Claude Opus 4.5", "opus-4-5", 5, 25, 0.5, 6.25, 10),
      Claude("Claude Opus 4.1", "opus-4-1", 15, 75, 1.5, 18.75, 30),
      Claude("Claude Opus 4", R"(opus-4($|-\d{8}|[^-0-9]))", 15, 75, 1.5, 18.75, 30),
      Claude("Claude Sonnet 4.6", "sonnet-4-6", 3, 15, 0.3, 3.75, 6),
      Claude("Claude Sonnet 4.5", "sonnet-4-5", 3, 15, 0.3, 3.75, 6),
      Claude("Claude Sonnet 4", R"(sonnet-4($|-\d{8}|[^-0-9]))", 3, 15, 0.3, 3.75, 6),
      Claude("Claude Haiku 4.5", "haiku-4-5", 1, 5, 0.1, 1.25, 2),
      Claude("Claude Sonnet 3.7", "3-7-sonnet", 3, 15, 0.3, 3.75, 6),
      Claude("Claude Haiku 3.5", "3-5-haiku", 0.8, 4, 0.08, 1, 1.6),
      OpenAI("GPT-6.1 Sol", R"(gpt-6\.1-sol)", 2.2, 11, 0.05),
      OpenAI("GPT-6 Astra", "gpt-6-astra", 11, 55, 1),
      OpenAI("GPT-6 Sol", "gpt-6-sol", 2.2, 11, 0.2),
      OpenAI("GPT-6 Luna", "gpt-6-luna", 0.11, 0.55, 0.01),
      OpenAI("GPT-5.6 Sol", R"(gpt-5\.6-sol)", 4.4, 22, 0.4),
      OpenAI("GPT-5.6 Terra", R"(gpt-5\.6-terra)", 2.2, 13.2, 0.2),
      OpenAI("GPT-5.6 Luna", R"(gpt-5\.6-luna)", 0.22, 1.32, 0.02),
      OpenAI("GPT-5.5", R"(gpt-5\.5)", 5.5, 33, 0.5),
      OpenAI("GPT-5.4", R"(gpt-5\.4)", 2.75, 16.5, 0.125),
      OpenAI("GPT-5.2", R"(gpt-5\.2)", 1.75, 14, 0.175),
      OpenAI("GPT-5.1 Codex mini", R"(gpt-5\.1-codex-mini)", 0.25, 2, 0.025),
      OpenAI("GPT-5.1", R"(gpt-5\.1)", 1.25, 10, 0.125),
      OpenAI("GPT-5 mini", "gpt-5-mini", 0.25, 2, 0.025),
      OpenAI("GPT-5 nano", "gpt-5-nano", 0.05, 0.4, 0.005),
      OpenAI("GPT-5", R"(gpt-5($|-codex|-\d{4}))", 1.25, 10, 0.125),
      OpenAI("GPT-OSS-120b", "gpt-oss-120b", 0.15, 0.6, 0.0075),
      OpenAI("GPT-OSS-20b", "gpt-oss-20b", 0.07, 0.15, 0.003),
  };
}

// Rejects NaN and infinity as well as negative amounts. Zero passes, since in the write prices it
// means that there is none.
bool ValidAmount(double v) { return std::isfinite(v) && v >= 0; }

void Compile(std::vector<Price>& prices) {
  for (Price& p : prices) {
    // An empty pattern would match every name and hide all rows after it.
    if (p.match.empty()) throw base::Error("price " + base::Quote(p.name) + " has no match pattern");
    if (!ValidAmount(p.input) || !ValidAmount(p.output) || !ValidAmount(p.read) || !ValidAmount(p.write_5m) ||
        !ValidAmount(p.write_1h)) {
      throw base::Error("price " + base::Quote(p.name) + " has an invalid amount");
    }
    re2::RE2::Options options;
    // A bad pattern is reported through the exception below, so RE2 need not log it too.
    options.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>(p.match, options);
    if (!re->ok()) {
      throw base::Error::WithCause("price " + base::Quote(p.name) + ": " + re->error(),
                                   base::Error(re->error()));
    }
    // Copies of the row, such as those Lookup returns, share this one compiled pattern.
    p.pattern = std::move(re);
  }
}

// A missing or null member leaves `out` as it was, so the default of Price stays; a value of
// another type throws.
void ReadString(const base::Json& row, std::string_view key, std::string& out) {
  const base::Json* v = base::FindMember(row, key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) {
    throw base::Error("json: cannot read " + std::string(v->type_name()) + " into \"" + std::string(key) +
                      "\"");
  }
  out = v->get<std::string>();
}

// Follows the same rule as ReadString. Negative numbers pass here and are refused later by
// Compile.
void ReadAmount(const base::Json& row, std::string_view key, double& out) {
  const base::Json* v = base::FindMember(row, key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_number()) {
    throw base::Error("json: cannot read " + std::string(v->type_name()) + " into \"" + std::string(key) +
                      "\"");
  }
  const double d = v->get<double>();
  // A literal too large for a double does not decode.
  if (!std::isfinite(d))
    throw base::Error("json: number " + v->dump() + " out of range for \"" + std::string(key) + "\"");
  out = d;
}

struct File {
  std::vector<Price> prices;
  bool replace = false;
};

File Decode(std::string_view text) {
  const base::Json doc = base::ParseJson(text);
  File file;
  // A null document counts as a file without rows, which leaves Load with the built-in ones.
  if (doc.is_null()) return file;
  if (!doc.is_object())
    throw base::Error("json: cannot read " + std::string(doc.type_name()) + " as a price file");
  if (const base::Json* replace = base::FindMember(doc, "replace"); replace && !replace->is_null()) {
    if (!replace->is_boolean())
      throw base::Error("json: cannot read " + std::string(replace->type_name()) + " into \"replace\"");
    file.replace = replace->get<bool>();
  }
  const base::Json* rows = base::FindMember(doc, "prices");
  if (rows == nullptr || rows->is_null()) return file;
  if (!rows->is_array())
    throw base::Error("json: cannot read " + std::string(rows->type_name()) + " into \"prices\"");
  for (const base::Json& row : *rows) {
    Price p;
    // A null row is kept as a default Price; its empty match then makes Compile throw, so it is
    // not silently dropped.
    if (!row.is_null()) {
      if (!row.is_object())
        throw base::Error("json: cannot read " + std::string(row.type_name()) + " as a price");
      ReadString(row, "name", p.name);
      ReadString(row, "match", p.match);
      ReadAmount(row, "input", p.input);
      ReadAmount(row, "output", p.output);
      ReadAmount(row, "cacheRead", p.read);
      ReadAmount(row, "cacheWrite5m", p.write_5m);
      ReadAmount(row, "cacheWrite1h", p.write_1h);
    }
    file.prices.push_back(std::move(p));
  }
  return file;
}

}  // namespace

double Price::WritePrice(Duration cache_ttl) const noexcept {
  if (cache_ttl > kFiveMinutes && write_1h > 0) return write_1h;
  if (write_5m > 0) return write_5m;
  return input;
}

// The two write counts have fixed lifetimes, so each asks WritePrice for its own. At input 5 and
// output 25, 1,000 input and 2,000 output tokens cost (5,000 + 50,000) / 1e6 = 0.055 dollars.
double Price::Cost(const model::Usage& u) const noexcept {
  return (input * static_cast<double>(u.input) + output * static_cast<double>(u.output) +
          read * static_cast<double>(u.cache_read) +
          WritePrice(kFiveMinutes) * static_cast<double>(u.cache_write_5m) +
          WritePrice(std::chrono::hours(1)) * static_cast<double>(u.cache_write_1h)) /
         1e6;
}

double Price::Avoided(int64_t tokens, Duration cache_ttl) const noexcept {
  // With a write price of 10 and a read price of 0.5, 200,000 tokens give 9.5 * 200,000 / 1e6 =
  // 1.9 dollars. The result is negative when reading costs more than writing.
  return (WritePrice(cache_ttl) - read) * static_cast<double>(tokens) / 1e6;
}

Table::Table(std::vector<Price> prices) : prices_(std::move(prices)) { Compile(prices_); }

std::optional<Price> Table::Lookup(std::string_view model_name) const {
  if (model_name.empty()) return std::nullopt;
  const std::string name = Normalize(model_name);
  for (const Price& p : prices_) {
    // Returns a copy, so the result stays valid after the table is gone.
    if (p.pattern && re2::RE2::PartialMatch(name, *p.pattern)) return p;
  }
  return std::nullopt;
}

model::Costs Table::Costs(std::string_view model_name, int64_t context_tokens, Duration cache_ttl,
                          Duration margin) const {
  model::Costs c;
  // Needs no price, so it is set before the lookup: an unknown model still gets its interval, with
  // `known` false and the amounts 0.
  c.ping_interval = Interval(cache_ttl, margin);
  const std::optional<Price> p = Lookup(model_name);
  if (!p) return c;
  const double context = static_cast<double>(context_tokens);
  c.known = true;
  c.read_per_m = p->read;
  c.write_per_m = p->WritePrice(cache_ttl);
  c.output_per_m = p->output;
  c.recache = c.write_per_m * context / 1e6;
  // One ping is priced as 5 output tokens plus one cache read of the whole context. With output
  // 25, read 0.5 and 200,000 tokens that is (125 + 100,000) / 1e6 = 0.100125 dollars.
  c.ping = (5 * p->output + context * p->read) / 1e6;
  // With write price 10, read price 0.5, a lifetime of 1 hour and a margin of 5 minutes, 19 pings
  // at 55 minutes give about 17.4 hours.
  c.break_even_hours =
      static_cast<double>(BreakEvenPings(c.write_per_m, p->read)) * base::Hours(c.ping_interval);
  return c;
}

Table Default() { return Table(BuiltIn()); }

Table Load(const std::string& path) {
  if (path.empty()) return Default();
  std::string text;
  try {
    text = base::ReadFile(path);
  } catch (const base::Error& e) {
    // Only a missing file falls back to the built-in rows; another read error goes to the caller,
    // so an unreadable file is not mistaken for an absent one.
    if (base::is(e, base::ErrNotExist)) return Default();
    throw;
  }
  File file;
  try {
    file = Decode(text);
  } catch (const base::Error& e) {
    throw base::Error::wrap("pricing: " + path, e);
  }
  // The built-in rows go behind the file's rows, so a file row wins where both match. With
  // `replace` set and no rows, the table is empty and no model has a price.
  if (!file.replace) {
    for (Price& p : BuiltIn()) file.prices.push_back(std::move(p));
  }
  try {
    return Table(std::move(file.prices));
  } catch (const base::Error& e) {
    throw base::Error::wrap("pricing: " + path, e);
  }
}

std::string Normalize(std::string_view model_name) {
  std::string name = base::LowerAscii(base::TrimSpace(model_name));
  if (const size_t bracket = name.find('['); bracket != std::string::npos) name.resize(bracket);
  // One pass in list order, so a region must stand before the vendor that follows it:
  // "us.anthropic.claude-opus-5" loses "us.", then "anthropic.".
  for (std::string_view prefix :
       {"us.", "eu.", "apac.", "global.", "anthropic.", "anthropic/", "openai/", "azure/"}) {
    if (std::string_view(name).starts_with(prefix)) name.erase(0, prefix.size());
  }
  return name;
}

Duration Interval(Duration cache_ttl, Duration margin) noexcept {
  if (cache_ttl.count() <= 0) return Duration(0);
  const Duration half = cache_ttl / 2;
  // A margin beyond the lifetime (or a negative one that would overflow) leaves the half.
  if (margin.count() < 0 && cache_ttl.count() > std::numeric_limits<int64_t>::max() + margin.count()) {
    return cache_ttl;
  }
  const Duration interval = cache_ttl - margin;
  // A lifetime of 5 minutes with a margin of 4 would leave 1 minute; it is raised to 2.5 minutes.
  return interval < half ? half : interval;
}

int64_t BreakEvenPings(double write_price, double read_price) noexcept {
  // Written as negated comparisons so that a NaN price also returns 0.
  if (!(read_price > 0) || !(write_price > read_price)) return 0;
  // 6.25 / 0.5 - 1 = 11.5 gives 11 pings. The small addend keeps a quotient that should be whole,
  // but was rounded to just below it, from losing a ping.
  const double pings = std::floor(write_price / read_price - 1 + 0.000000001);
  // A read price near zero makes the quotient too large to count; cap it rather than overflow.
  if (!(pings < 9223372036854775807.0)) return std::numeric_limits<int64_t>::max();
  return pings < 0 ? 0 : static_cast<int64_t>(pings);
}

}  // namespace emberline::pricing
