/*
 * Builds errors from a text, an optional kind and a shared chain of causes, and finds kinds by
 * walking that chain. The text is joined when the error is made, so reading it never visits the
 * causes.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace emberline::base {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(const ErrorKind& kind) : message_(kind.text), kind_(&kind) {}

Error::Error(const ErrorKind& kind, std::string_view detail) : message_(kind.text), kind_(&kind) {
  message_ += ": ";
  message_ += detail;
}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  Error e(std::string(prefix) + ": " + cause.message_);
  // Copies one link only; deeper causes are shared through its own pointer.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::wrap(std::string_view prefix, const std::exception& cause) {
  // An Error caught as std::exception goes to the other overload and keeps its chain.
  if (const auto* err = dynamic_cast<const Error*>(&cause)) return wrap(prefix, *err);
  return Error(std::string(prefix) + ": " + cause.what());
}

Error Error::WithCause(std::string message, const Error& cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool is(const Error& error, const ErrorKind& kind) noexcept {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->kind() == &kind) return true;
  }
  return false;
}

bool is(const std::exception& error, const ErrorKind& kind) noexcept {
  const auto* err = dynamic_cast<const Error*>(&error);
  return err != nullptr && is(*err, kind);
}

bool is(const std::exception_ptr& error, const ErrorKind& kind) noexcept {
  if (!error) return false;
  try {
    // Rethrowing is how the held exception's type becomes visible to the handlers.
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return is(e, kind);
  } catch (...) {
    return false;
  }
}

Error ErrnoError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  char buf[256];
  // The returned pointer is used because this strerror_r need not write into buf.
  text += strerror_r(errnum, buf, sizeof buf);
  const ErrorKind* kind = nullptr;
  switch (errnum) {
    case ENOENT: kind = &ErrNotExist; break;
    case EEXIST: kind = &ErrExist; break;
    case EACCES:
    case EPERM: kind = &ErrPermission; break;
    default: break;
  }
  if (kind == nullptr) return Error(std::move(text));
  // The kind sits in the cause: kind() on the result is null, while is() finds it one step down.
  return Error::WithCause(std::move(text), Error(*kind));
}

std::string ErrorText(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace emberline::base
