#pragma once
// Command-line flags with the rules of the command line: one or two leading dashes, the value after "="
// or as the next argument, booleans alone or with "=true"/"=false", parsing stops at the first argument
// that is not a flag or after "--", and the last of a repeated flag wins. Not thread-safe: a flag set
// belongs to the command that parses it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace emberline::base {

/// "-h", "-help" or "--help" was given and the set defines no such flag; the summary has been printed.
inline constexpr ErrorKind ErrHelp{"flag: help requested"};
/// Any other problem with the arguments; its message has been printed, followed by the summary.
inline constexpr ErrorKind ErrFlag{"flag: bad arguments"};

class FlagSet {
 public:
  /// `name` heads the summary ("Usage of emberline serve:"); messages and the summary go to `output`,
  /// which must outlive the set.
  FlagSet(std::string name, std::ostream& output);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  /// Defines a flag and returns where its value lives (owned by the set). A name defined twice throws
  /// base::Error.
  std::string* String(std::string_view name, std::string_view value, std::string_view usage);
  bool* Bool(std::string_view name, bool value, std::string_view usage);
  int64_t* Int(std::string_view name, int64_t value, std::string_view usage);
  /// Values in the duration text of time.h ("30m0s", "90s").
  Duration* DurationFlag(std::string_view name, Duration value, std::string_view usage);

  /// Parses the arguments (those after the command word). On a problem prints it and the summary to the
  /// output and throws base::Error of kind ErrHelp or ErrFlag, whose message is the problem.
  void Parse(const std::vector<std::string>& args);
  /// The arguments left after the flags.
  [[nodiscard]] const std::vector<std::string>& Args() const noexcept { return rest_; }
  /// Whether the flag was given on the command line (not merely defaulted).
  [[nodiscard]] bool Given(std::string_view name) const;

  /// "Usage of <name>:" and the flag summary.
  void PrintUsage() const;
  /// One entry per flag in name order: "  -name type" and, indented on the next line, the help text and
  /// the default when it is not the type's zero value.
  void PrintDefaults() const;

  /// The kinds of value a flag holds.
  enum class Kind { kString, kBool, kInt, kDuration };

 private:
  struct Flag;

  template <class T>
  T* Add(std::string_view name, std::string_view usage, Kind kind, std::string default_text, T value,
         std::optional<std::string> (*parse)(std::string_view, T&));
  Flag& Define(std::string_view name, std::string_view usage, std::unique_ptr<Flag> flag);
  /// One flag from the front of the remaining arguments; false when parsing ends.
  bool ParseOne();
  [[noreturn]] void Fail(const std::string& message);

  const std::string name_;
  std::ostream& out_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::vector<std::string> args_;  // what is left to parse
  std::vector<std::string> rest_;
};

}  // namespace emberline::base
