#include "desktop_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace emberline::e2e {

std::vector<WindowIcon> WindowIcons(unsigned long window) {
  std::vector<WindowIcon> icons;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return icons;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, left = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_ICON", False), 0, 1L << 24, False,
                         XA_CARDINAL, &type, &format, &count, &left, &data) == Success &&
      data && format == 32) {
    // Xlib hands each 32-bit item back in a long: width, height, then that many pixels, image after image.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long at = 0; at + 2 <= count;) {
      WindowIcon icon{items[at], items[at + 1], {}};
      at += 2;
      if (count - at < icon.width * icon.height) break;
      // The server keeps 32 bits of each; what is above them in the long is sign, not colour.
      for (unsigned long i = 0; i < icon.width * icon.height; ++i)
        icon.argb.push_back(items[at + i] & 0xffffffffUL);
      at += icon.width * icon.height;
      icons.push_back(std::move(icon));
    }
  }
  if (data) XFree(data);
  XCloseDisplay(display);
  return icons;
}

}  // namespace emberline::e2e
