// PNG decoding with GdkPixbuf, which needs no display: both backends use it.
#include "platform/image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <utility>

namespace platform {

// Hands the whole byte string to a PNG-only loader. It gives none when the loader can't be made,
// when writing or closing fails, or when no pixbuf results.
std::optional<Image> decode_png(std::string_view bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return std::nullopt;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                    bytes.size(), nullptr);
  // The loader is closed even after a failed write, so it always finishes. The decode counts only
  // when both the write and the close succeeded.
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<Image> image;
  if (pixbuf) {
    // Adding alpha gives every row four bytes per pixel and returns a new pixbuf of its own, which
    // is released after the copy.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    Image out;
    out.width = gdk_pixbuf_get_width(rgba);
    out.height = gdk_pixbuf_get_height(rgba);
    int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_get_pixels(rgba);
    out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    // Rows are copied one at a time because the rowstride may be padded past width*4. For example,
    // width 3 copies 12 bytes from each row even if the stride is 16.
    for (int y = 0; y < out.height; ++y)
      std::copy_n(pixels + static_cast<std::size_t>(y) * stride, out.width * 4,
                  out.rgba.begin() + static_cast<std::size_t>(y) * out.width * 4);
    g_object_unref(rgba);
    image = std::move(out);
  }
  g_object_unref(loader);
  return image;
}

}  // namespace platform
