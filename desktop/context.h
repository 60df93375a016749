#pragma once
// The application's fixed configuration and its one embedded file, the loading page, built once at
// start-up. Immutable once built; safe to read from any thread.

#include <map>
#include <string>
#include <string_view>

namespace emberline::desktop {

/// An image as raw pixels: 4 bytes a pixel (red, green, blue, alpha), rows top to bottom.
struct IconImage {
  std::string_view rgba;
  int width = 0;
  int height = 0;
};

struct AppContext {
  std::string product_name = "emberline";
  /// The one-instance guard's session-bus name comes from it: keep it stable.
  std::string identifier = "dev.emberline.Desktop";
  std::string package_version = "0.0.0";
  std::string description = "The emberline desktop window: the local server's UI in a native webview";
  std::string program_name = "emberline-desktop";
  /// Path ("/index.html") to the file's bytes.
  std::map<std::string, std::string_view> assets;
  /// The default window icon, 256 x 256, made from packaging/icons/emberline.png.
  IconImage icon;
};

/// The loading page's bytes, laid into the program at build time.
[[nodiscard]] std::string_view LoadingPage();

/// The window icon's pixels, laid into the program at build time.
[[nodiscard]] IconImage IconPixels();

/// Builds the context. Nothing is read or looked up at run time.
[[nodiscard]] AppContext GeneratedContext();

/// Builds the context on a thread of its own with an 8 MiB stack and waits for it. Throws
/// std::runtime_error "unable to create thread with 8MiB stack: <reason>" when the thread cannot start.
[[nodiscard]] AppContext GeneratedContextOnOwnThread();

}  // namespace emberline::desktop
