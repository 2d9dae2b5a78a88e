/*
 * Decodes embedded PNG bytes into a new RGBA pixel buffer through a pixbuf loader.
 */
#include "shell/program_icon.h"

namespace pelk {

GdkPixbuf* program_icon_pixbuf(const std::optional<std::string>& png) {
  if (!png || png->empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader's pixbuf goes with the loader, so a new copy with alpha outlives the unref below.
  GdkPixbuf* rgba = pixbuf ? gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0) : nullptr;
  g_object_unref(loader);
  return rgba;
}

}  // namespace pelk
