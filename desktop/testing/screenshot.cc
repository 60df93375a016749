// Takes a screenshot of the whole X screen for tests: writes it as PNG to the path given and prints
// figures of it on standard output: "r=<mean red> g=<mean green> b=<mean blue> busy=<share of pixels that
// differ clearly from the most common colour, 0..1>", the means from 0 to 255.

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <map>

int main(int argc, char** argv) {
  if (argc != 2 || !gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "usage: emberline_screenshot OUT.png (with a display)\n");
    return 2;
  }
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!shot || !gdk_pixbuf_save(shot, argv[1], "png", nullptr, nullptr)) {
    std::fprintf(stderr, "screenshot failed\n");
    return 1;
  }
  const int width = gdk_pixbuf_get_width(shot), height = gdk_pixbuf_get_height(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  double sum[3] = {0, 0, 0};
  std::map<int, long> counts;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      for (int i = 0; i < 3; ++i) sum[i] += p[i];
      ++counts[(p[0] << 16) | (p[1] << 8) | p[2]];
    }
  }
  int common = 0;
  long best = -1;
  for (const auto& [color, n] : counts) {
    if (n > best) {
      best = n;
      common = color;
    }
  }
  long busy = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      const int d = std::abs(p[0] - ((common >> 16) & 255)) + std::abs(p[1] - ((common >> 8) & 255)) +
                    std::abs(p[2] - (common & 255));
      if (d > 48) ++busy;
    }
  }
  const double total = static_cast<double>(width) * height;
  std::printf("r=%.1f g=%.1f b=%.1f busy=%.4f\n", sum[0] / total, sum[1] / total, sum[2] / total,
              static_cast<double>(busy) / total);
  g_object_unref(shot);
  return 0;
}
