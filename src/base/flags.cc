/*
 * Turns an argument list into typed values that the caller reads through pointers handed out when
 * the flags were defined. The typed definers go through Add, which ties a heap value to a parser
 * closure, and Define, which files the flag under its name. Parse then calls ParseOne until it
 * reports the end, and text reaches a value only through the flag's closure. Definitions must
 * therefore come before Parse, and the pointers are good only while the set lives. Syntax and
 * value errors meet in Fail, which prints before it throws.
 */
#include "base/flags.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <optional>

#include "base/format.h"

namespace emberline::base {

namespace {

// The word the summary shows after a flag's name, unless its help text names one in back quotes.
std::string_view TypeWord(FlagSet::Kind type) {
  // A boolean has no word because it needs no value, and PrintDefaults relies on the empty result
  // to leave the word out.
  switch (type) {
    case FlagSet::Kind::kString:
      return "string";
    case FlagSet::Kind::kBool:
      return "";
    case FlagSet::Kind::kInt:
      return "int";
    case FlagSet::Kind::kDuration:
      return "duration";
  }
  // Reached only by a value outside the enumerators; without a default label the compiler can
  // still warn when a new kind is not handled.
  return "value";
}

// Exact spellings only: "True" matches but "tRUE" and "yes" do not. An empty result means the text
// is neither, which is different from a parsed false.
std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// A whole number with an optional sign and base prefix ("0x1f", "0o17", "0b101", "017"); the error text
// of a failure.
std::optional<std::string> ParseInt(std::string_view s, int64_t& out) {
  // The sign is taken off first so that the prefix test sees the digits; "-0x10" becomes magnitude
  // 16 and then -16. On failure `out` keeps its old value.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" fails the size test and stays decimal; otherwise its only digit would be stripped
  // as an octal prefix.
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 folds an upper-case letter to lower case, so "0X1F" reads like "0x1f".
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      // A leading zero alone means octal: "017" gives 15, and "08" is a parse error because 8 is
      // not an octal digit.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Catches a bare sign, a bare prefix such as "0x", and a second sign as in "+-5" or "0x-5".
  if (s.empty() || s[0] == '+' || s[0] == '-') return "parse error";
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec == std::errc::result_out_of_range) return "value out of range";
  // from_chars stops at the first character it can't use, so the end has to be compared too;
  // "12ab" would otherwise pass as 12.
  if (ec != std::errc() || end != s.data() + s.size()) return "parse error";
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative side reaches one further: 9223372036854775808 is accepted with a minus sign and
  // out of range without it.
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) return "value out of range";
  // Negating while still unsigned avoids signed overflow for the lowest int64_t, whose magnitude
  // has no positive counterpart.
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return std::nullopt;
}

}  // namespace

struct FlagSet::Flag {
  std::string name;
  std::string usage;
  Kind type = Kind::kString;
  std::string default_text;
  bool given = false;
  // Sets the value from its text; the error text when it is not valid. Owns the value the caller
  // points to.
  std::function<std::optional<std::string>(std::string_view)> set;

  // PrintDefaults compares this with default_text to decide whether to show a default, so the
  // spelling has to match what the definers store for zero.
  std::string_view zero_text() const {
    switch (type) {
      case FlagSet::Kind::kBool:
        return "false";
      case FlagSet::Kind::kInt:
        return "0";
      case FlagSet::Kind::kDuration:
        return "0s";
      case FlagSet::Kind::kString:
        break;
    }
    return "";
  }
};

FlagSet::FlagSet(std::string name, std::ostream& output) : name_(std::move(name)), out_(output) {}
// Defined here, where Flag is complete, because destroying the map's unique_ptrs needs the full
// type.
FlagSet::~FlagSet() = default;

// Checks the name before it changes anything, so a duplicate leaves the set as it was. The
// returned reference survives the move into the map because only the pointer moves, not the Flag.
FlagSet::Flag& FlagSet::Define(std::string_view name, std::string_view usage, std::unique_ptr<Flag> flag) {
  if (flags_.contains(name)) throw Error(name_ + " flag redefined: " + std::string(name));
  flag->name = std::string(name);
  flag->usage = std::string(usage);
  Flag& ref = *flag;
  flags_.emplace(std::string(name), std::move(flag));
  return ref;
}

template <class T>
T* FlagSet::Add(std::string_view name, std::string_view usage, Kind kind, std::string default_text, T value,
                std::optional<std::string> (*parse)(std::string_view, T&)) {
  auto flag = std::make_unique<Flag>();
  // Shared ownership because std::function requires a copyable closure. The closure holds the
  // value, so the raw pointer returned below stays valid as long as the flag remains in the map.
  auto target = std::make_shared<T>(std::move(value));
  flag->type = kind;
  flag->default_text = std::move(default_text);
  flag->set = [target, parse](std::string_view s) { return parse(s, *target); };
  Define(name, usage, std::move(flag));
  return target.get();
}

std::string* FlagSet::String(std::string_view name, std::string_view value, std::string_view usage) {
  return Add<std::string>(name, usage, Kind::kString, std::string(value), std::string(value),
                          [](std::string_view s, std::string& v) -> std::optional<std::string> {
                            v = std::string(s);
                            return std::nullopt;
                          });
}

bool* FlagSet::Bool(std::string_view name, bool value, std::string_view usage) {
  // The default is stored as text in the same spelling as zero_text, so a false default is left
  // out of the summary.
  return Add<bool>(name, usage, Kind::kBool, value ? "true" : "false", value,
                   [](std::string_view s, bool& v) -> std::optional<std::string> {
                     const std::optional<bool> b = ParseBool(s);
                     if (!b) return "parse error";
                     v = *b;
                     return std::nullopt;
                   });
}

int64_t* FlagSet::Int(std::string_view name, int64_t value, std::string_view usage) {
  return Add<int64_t>(name, usage, Kind::kInt, std::to_string(value), value, ParseInt);
}

Duration* FlagSet::DurationFlag(std::string_view name, Duration value, std::string_view usage) {
  return Add<Duration>(name, usage, Kind::kDuration, format_duration(value), value,
                       [](std::string_view s, Duration& v) -> std::optional<std::string> {
                         // Turns the exception into the error text ParseOne expects. The
                         // assignment doesn't happen when parse_duration throws, so the earlier
                         // value stays.
                         try {
                           v = parse_duration(s);
                         } catch (const Error&) {
                           return "parse error";
                         }
                         return std::nullopt;
                       });
}

bool FlagSet::Given(std::string_view name) const {
  const auto it = flags_.find(name);
  // An undefined name answers false, just like a defined flag that was not given.
  return it != flags_.end() && it->second->given;
}

// Replaces the leftovers of an earlier call, but flag values and `given` marks carry over from one
// call to the next.
void FlagSet::Parse(const std::vector<std::string>& args) {
  args_ = args;
  rest_.clear();
  // Reversed so that taking an argument is a cheap pop_back; the leftovers are copied back in
  // reverse below to restore their order.
  std::reverse(args_.begin(), args_.end());  // the next argument is at the back
  while (ParseOne()) {
  }
  rest_.assign(args_.rbegin(), args_.rend());
  args_.clear();
}

bool FlagSet::ParseOne() {
  if (args_.empty()) return false;
  // A copy, because the element is popped while its text is still needed.
  const std::string arg = args_.back();
  // Returns without popping, so this argument becomes the first of the leftovers.
  if (arg.size() < 2 || arg[0] != '-') return false;  // a positional argument, or a lone "-"
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags and is consumed
      args_.pop_back();
      return false;
    }
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') Fail("bad flag syntax: " + arg);
  // Popped before the value is looked for, so that args_.back() is then the argument after the
  // flag.
  args_.pop_back();

  std::optional<std::string> value;
  // Only the first "=" splits: "-a=b=c" names "a" with the value "b=c".
  if (const size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }
  const auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Tested only after the lookup fails, so a set may define its own "h" or "help" flag.
    if (name == "help" || name == "h") {
      PrintUsage();
      throw Error(ErrHelp);
    }
    Fail("flag provided but not defined: -" + name);
  }
  Flag& flag = *it->second;
  // A boolean never takes the next argument: "-quiet false" sets it to true and leaves "false" to
  // the positional arguments.
  if (flag.type == FlagSet::Kind::kBool) {
    if (value) {
      if (flag.set(*value))
        Fail("invalid boolean value " + Quote(*value) + " for -" + name + ": parse error");
    } else {
      (void)flag.set("true");
    }
  } else {
    if (!value && !args_.empty()) {
      value = args_.back();  // the next argument, whatever it looks like
      args_.pop_back();
    }
    // An empty value after "=" still counts as present, so "-port=" gets past this check and is
    // judged by the flag's parser.
    if (!value) Fail("flag needs an argument: -" + name);
    if (std::optional<std::string> err = flag.set(*value)) {
      Fail("invalid value " + Quote(*value) + " for flag -" + name + ": " + *err);
    }
  }
  // Reached only after a successful set, since Fail throws.
  flag.given = true;
  return true;
}

// Prints before throwing, so a caller that catches the error need not print the message again.
void FlagSet::Fail(const std::string& message) {
  out_ << message << "\n";
  PrintUsage();
  throw Error(ErrFlag, message);
}

void FlagSet::PrintUsage() const {
  out_ << (name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    // A word in back quotes in the help text names the value; the quotes are dropped.
    std::string usage = flag->usage;
    std::string word(TypeWord(flag->type));
    // With "wait this `span`" the word becomes "span" and the text "wait this span". A single
    // unpaired quote changes neither.
    if (const size_t open = usage.find('`'); open != std::string::npos) {
      if (const size_t close = usage.find('`', open + 1); close != std::string::npos) {
        word = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + word + usage.substr(close + 1);
      }
    }
    if (!word.empty()) line += " " + word;
    // A one-letter flag without a value word fits on its line; any other gets the next one.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Line breaks in the help text get the same indent, so further lines align under the first.
    for (const char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    // Compares the text saved at definition, so values parsed since then don't alter the summary.
    if (flag->default_text != flag->zero_text()) {
      line += " (default " +
              (flag->type == FlagSet::Kind::kString ? Quote(flag->default_text) : flag->default_text) + ")";
    }
    out_ << line << "\n";
  }
}

}  // namespace emberline::base
