#pragma once
// Structured text logging: one line per record, "time=... level=INFO msg=... key=value".
// Thread-safe: loggers are cheap copies sharing one sink, and lines are written whole.

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/time.h"

namespace emberline::base {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

/// "debug", "info", "warn" or "error" (any case); throws base::Error for anything else.
[[nodiscard]] LogLevel ParseLogLevel(std::string_view text);

/// One key=value attribute; the value is kept as the text the line will show.
struct LogAttr {
  LogAttr(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogAttr(std::string_view k, const char* v) : key(k), value(v) {}
  LogAttr(std::string_view k, const std::string& v) : key(k), value(v) {}
  LogAttr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <class T>
    requires std::is_integral_v<T>
  LogAttr(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  LogAttr(std::string_view k, double v);
  LogAttr(std::string_view k, Duration v);
  LogAttr(std::string_view k, const Time& v);
  LogAttr(std::string_view k, const std::exception& v) : key(k), value(v.what()) {}
  LogAttr(std::string_view k, const std::exception_ptr& v);

  std::string key;
  std::string value;
};

class Logger {
 public:
  using Write = std::function<void(std::string_view line)>;
  using Clock = std::function<Time()>;

  /// A logger that drops every record.
  Logger() = default;
  /// Writes lines at or above `level` to `write`, which receives each whole line with its newline.
  /// The clock defaults to Time::Now.
  Logger(Write write, LogLevel level, Clock clock = {});
  /// Writes to standard error.
  [[nodiscard]] static Logger Stderr(LogLevel level);

  /// A logger whose lines carry this attribute after the message, before the record's own attributes.
  [[nodiscard]] Logger with(std::string_view key, std::string_view value) const;

  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { Log(LogLevel::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { Log(LogLevel::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { Log(LogLevel::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const { Log(LogLevel::kError, msg, attrs); }
  [[nodiscard]] bool Enabled(LogLevel level) const noexcept;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  std::string prefix_;  // the with() attributes, already formatted, each with its leading blank
};

/// A log value as the line shows it: bare when it holds only safe characters, else Go-quoted.
[[nodiscard]] std::string LogQuote(std::string_view value);

}  // namespace emberline::base
