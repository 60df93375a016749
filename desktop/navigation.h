#pragma once
// The window's navigation policy over the addresses WebKit is about to load: the application's own page,
// "about:blank" and the one server origin stay in the window; every other address is refused (and http
// or https ones go to the browser). Stateless apart from the origin cell, which is safe to share between
// threads.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace emberline::desktop {

/// The scheme and host under which the window's own page is served, and that page.
inline constexpr std::string_view kAppScheme = "emberline";
inline constexpr std::string_view kAppHost = "app";
inline constexpr std::string_view kAppPage = "emberline://app/index.html";

/// A text set at most once: readers see it absent or complete. Thread-safe.
class OnceText {
 public:
  /// Sets the text unless it is set already (then the first value stays).
  void Set(const std::string& text) {
    std::call_once(once_, [&] {
      value_ = text;
      set_.store(true, std::memory_order_release);
    });
  }
  [[nodiscard]] std::optional<std::string> Get() const {
    if (!set_.load(std::memory_order_acquire)) return std::nullopt;
    return value_;
  }

 private:
  std::once_flag once_;
  std::atomic<bool> set_{false};
  std::string value_;
};

/// Whether the window may load the address: its scheme is the application's own, it is exactly
/// "about:blank", or its origin equals `allowed_origin` once that is known. An address that does not
/// parse is refused.
[[nodiscard]] bool AllowNavigation(std::string_view uri, const std::optional<std::string>& allowed_origin);

/// Whether a refused address goes to the browser: http and https only.
[[nodiscard]] bool OpensInBrowser(std::string_view uri);

}  // namespace emberline::desktop
