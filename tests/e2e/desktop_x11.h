#pragma once
// What the X server holds of a window, read through Xlib on this process's display (DISPLAY), for the
// desktop window tests. Kept apart: Xlib's macros clash with the test framework's names.

#include <vector>

namespace emberline::e2e {

/// One image of a window's _NET_WM_ICON: its size and its pixels, each 0xAARRGGBB, rows top down.
struct WindowIcon {
  unsigned long width = 0, height = 0;
  std::vector<unsigned long> argb;
  [[nodiscard]] unsigned long At(unsigned long x, unsigned long y) const { return argb.at(y * width + x); }
};

/// The icons of the window with that id; none when it has no such property or there is no display.
std::vector<WindowIcon> WindowIcons(unsigned long window);

}  // namespace emberline::e2e
