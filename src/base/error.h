#pragma once
// The one error type of emberline: a message, an optional shared kind and a wrapped cause.
// Immutable once made; safe to copy between threads.

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace emberline::base {

/// A shared error kind. Kinds are compared by address, never by text, so each kind is one
/// object with static storage (`inline constexpr ErrorKind kFoo{"foo"};`).
struct ErrorKind {
  const char* text;
};

/// The work was cancelled through its Context.
inline constexpr ErrorKind ErrCanceled{"context canceled"};
/// The work ran past the deadline of its Context.
inline constexpr ErrorKind ErrDeadlineExceeded{"context deadline exceeded"};
/// A file or directory does not exist (ENOENT).
inline constexpr ErrorKind ErrNotExist{"file does not exist"};
/// A file or directory already exists (EEXIST).
inline constexpr ErrorKind ErrExist{"file already exists"};
/// Access to a file was refused (EACCES, EPERM).
inline constexpr ErrorKind ErrPermission{"permission denied"};

class Error : public std::exception {
 public:
  /// A plain error without kind or cause.
  explicit Error(std::string message);
  /// The bare kind: its text is the kind's text.
  Error(const ErrorKind& kind);  // NOLINT: a kind converts to its error, as a Go error value would
  /// An error of the given kind whose text is the kind's text, ": " and the detail ("%w: detail").
  Error(const ErrorKind& kind, std::string_view detail);

  /// "prefix: " and the cause's text; the result keeps the cause, so its kinds stay recognisable.
  static Error wrap(std::string_view prefix, const Error& cause);
  /// As above for any exception; a foreign exception contributes only its text.
  static Error wrap(std::string_view prefix, const std::exception& cause);
  /// An error with the given text that wraps the cause ("...: %w" with a custom text).
  static Error WithCause(std::string message, const Error& cause);

  [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  /// The kind of this error itself, not of its causes; null when it has none.
  [[nodiscard]] const ErrorKind* kind() const noexcept { return kind_; }
  /// The wrapped error; null when there is none.
  [[nodiscard]] const Error* cause() const noexcept { return cause_.get(); }

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

/// True when the error or any error it wraps has the given kind.
[[nodiscard]] bool is(const Error& error, const ErrorKind& kind) noexcept;
/// True when the exception is an `Error` for which the above holds.
[[nodiscard]] bool is(const std::exception& error, const ErrorKind& kind) noexcept;
/// True when the exception pointer holds an `Error` of that kind.
[[nodiscard]] bool is(const std::exception_ptr& error, const ErrorKind& kind) noexcept;

/// The error for an errno value: "op path: strerror", with the kinds above for ENOENT, EEXIST,
/// EACCES and EPERM. An empty path leaves out the path and its blank.
[[nodiscard]] Error ErrnoError(std::string_view op, std::string_view path, int errnum);

/// The text of any exception held by the pointer ("unknown error" for a non-standard one).
[[nodiscard]] std::string ErrorText(const std::exception_ptr& error);

}  // namespace emberline::base
