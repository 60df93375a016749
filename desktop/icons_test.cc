// The committed icons in packaging/icons are the favicon's drawing: each image equals the SVG drawn afresh
// at its size, so a changed favicon without newly made icons fails here.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

namespace emberline::desktop {
namespace {

struct Unref {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, Unref>;

Pixbuf Drawn(int size) {
  GError* error = nullptr;
  Pixbuf image(gdk_pixbuf_new_from_file_at_size(EMBERLINE_FAVICON, size, size, &error));
  EXPECT_TRUE(image) << "draw the favicon: " << (error ? error->message : "");
  if (error) g_error_free(error);
  return image;
}

Pixbuf Decoded(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  const bool ok =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr);
  Pixbuf image(ok ? GDK_PIXBUF(g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader))) : nullptr);
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  return image;
}

/// The largest difference of one channel between two images of 4 channels; -1 when their shapes differ.
int MaxDifference(GdkPixbuf* a, GdkPixbuf* b) {
  const int w = gdk_pixbuf_get_width(a), h = gdk_pixbuf_get_height(a);
  if (w != gdk_pixbuf_get_width(b) || h != gdk_pixbuf_get_height(b) || gdk_pixbuf_get_n_channels(a) != 4 ||
      gdk_pixbuf_get_n_channels(b) != 4)
    return -1;
  const guchar* pa = gdk_pixbuf_read_pixels(a);
  const guchar* pb = gdk_pixbuf_read_pixels(b);
  int most = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w * 4; ++x)
      most = std::max(
          most, std::abs(pa[y * gdk_pixbuf_get_rowstride(a) + x] - pb[y * gdk_pixbuf_get_rowstride(b) + x]));
  return most;
}

std::string Read(const std::string& path) {
  gchar* bytes = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &bytes, &size, nullptr)) return "";
  std::string out(bytes, size);
  g_free(bytes);
  return out;
}

uint32_t Little(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(s.at(at + static_cast<size_t>(i)));
  return v;
}

TEST(IconsTest, ThePngIsTheFaviconAt256) {
  const Pixbuf png = Decoded(Read(EMBERLINE_ICON_DIR "/emberline.png"));
  ASSERT_TRUE(png);
  EXPECT_EQ(gdk_pixbuf_get_width(png.get()), 256);
  EXPECT_EQ(gdk_pixbuf_get_height(png.get()), 256);
  const Pixbuf drawn = Drawn(256);
  ASSERT_TRUE(drawn);
  EXPECT_LE(MaxDifference(png.get(), drawn.get()), 2);
  EXPECT_GE(MaxDifference(png.get(), drawn.get()), 0);
}

TEST(IconsTest, TheIcoHoldsEverySizeFromTheFavicon) {
  const std::string ico = Read(EMBERLINE_ICON_DIR "/emberline.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(Little(ico, 0, 2), 0u);
  EXPECT_EQ(Little(ico, 2, 2), 1u);  // an icon
  const uint32_t count = Little(ico, 4, 2);
  std::set<int> sizes;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t entry = 6 + 16 * i;
    const int size = Little(ico, entry, 1) == 0 ? 256 : static_cast<int>(Little(ico, entry, 1));
    SCOPED_TRACE(size);
    EXPECT_EQ(Little(ico, entry + 1, 1), Little(ico, entry, 1));
    const uint32_t length = Little(ico, entry + 8, 4), offset = Little(ico, entry + 12, 4);
    ASSERT_LE(size_t{offset} + length, ico.size());
    const Pixbuf image = Decoded(ico.substr(offset, length));
    ASSERT_TRUE(image);
    const Pixbuf drawn = Drawn(size);
    ASSERT_TRUE(drawn);
    const int difference = MaxDifference(image.get(), drawn.get());
    EXPECT_GE(difference, 0);
    EXPECT_LE(difference, 2);
    sizes.insert(size);
  }
  for (const int size : {16, 32, 48, 256}) EXPECT_TRUE(sizes.count(size)) << size;
}

}  // namespace
}  // namespace emberline::desktop
