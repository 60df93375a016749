/*
 * Turns a log call into one line of text and hands it to a write callback. Log first asks Enabled,
 * then joins the time, the level, the message, the prefix that with has built up and the record's
 * own attributes, sending the message and values through LogQuote. Copies of a logger share one
 * Sink, so its mutex puts their writes in sequence, while each copy has a prefix of its own.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/error.h"
#include "base/format.h"

namespace emberline::base {

struct Logger::Sink {
  std::mutex mu;
  Write write;
  LogLevel level;
  Clock clock;
};

LogLevel ParseLogLevel(std::string_view text) {
  if (EqualFold(text, "debug")) return LogLevel::kDebug;
  if (EqualFold(text, "info")) return LogLevel::kInfo;
  if (EqualFold(text, "warn")) return LogLevel::kWarn;
  if (EqualFold(text, "error")) return LogLevel::kError;
  throw Error("unknown log level " + Quote(text));
}

LogAttr::LogAttr(std::string_view k, double v) : key(k), value(FormatG(v)) {}
LogAttr::LogAttr(std::string_view k, Duration v) : key(k), value(format_duration(v)) {}
LogAttr::LogAttr(std::string_view k, const Time& v) : key(k), value(FormatRfc3339Millis(v)) {}
LogAttr::LogAttr(std::string_view k, const std::exception_ptr& v) : key(k), value(ErrorText(v)) {}

std::string LogQuote(std::string_view value) {
  // An empty value is quoted, so the line shows key="" and not a key with nothing after it.
  bool quote = value.empty();
  for (size_t i = 0; i < value.size() && !quote;) {
    const auto b = static_cast<unsigned char>(value[i]);
    if (b < 0x80) {
      quote = b <= ' ' || b == '=' || b == '"' || b == 0x7f;
      ++i;
      continue;
    }
    // A non-ASCII rune needs quoting when it is not valid UTF-8 or not printable, which is exactly when
    // Quote would escape it.
    size_t size = 1;
    const int32_t r = DecodeRune(value, i, size);
    quote = r < 0 || Quote(value.substr(i, size)).size() != size + 2;
    i += size;
  }
  return quote ? Quote(value) : std::string(value);
}

Logger::Logger(Write write, LogLevel level, Clock clock) : sink_(std::make_shared<Sink>()) {
  sink_->write = std::move(write);
  sink_->level = level;
  sink_->clock = clock ? std::move(clock) : Clock([] { return Time::Now(); });
}

Logger Logger::Stderr(LogLevel level) {
  return Logger(
      [](std::string_view line) {
        size_t off = 0;
        while (off < line.size()) {
          const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
          // An interrupted write is repeated and a short one goes on from off; another failure
          // drops the rest of the line without a report.
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return;
          off += static_cast<size_t>(n);
        }
      },
      level);
}

Logger Logger::with(std::string_view key, std::string_view value) const {
  Logger l = *this;
  l.prefix_ += ' ';
  l.prefix_ += key;
  l.prefix_ += '=';
  l.prefix_ += LogQuote(value);
  return l;
}

bool Logger::Enabled(LogLevel level) const noexcept {
  // The sink is null for a default-constructed logger, which makes each level disabled and keeps
  // Log from touching it.
  return sink_ != nullptr && static_cast<int>(level) >= static_cast<int>(sink_->level);
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  if (!Enabled(level)) return;
  const char* name = "INFO";
  switch (level) {
    case LogLevel::kDebug: name = "DEBUG"; break;
    case LogLevel::kInfo: name = "INFO"; break;
    case LogLevel::kWarn: name = "WARN"; break;
    case LogLevel::kError: name = "ERROR"; break;
  }
  std::string line = "time=" + FormatRfc3339Millis(sink_->clock()) + " level=" + name + " msg=" + LogQuote(msg);
  line += prefix_;
  for (const LogAttr& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    line += LogQuote(a.value);
  }
  line += '\n';
  // The line is built before the lock is taken, so threads wait for each other just during the
  // write. The callback must not log to the same sink, because the mutex is not recursive.
  std::lock_guard lock(sink_->mu);
  sink_->write(line);
}

}  // namespace emberline::base
