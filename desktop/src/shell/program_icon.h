// The program's icon (its picture, embedded as a PNG) as a pixel buffer.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <optional>
#include <string>

namespace pelk {

/// Decodes the PNG bytes into a new pixel buffer with an alpha channel; null
/// when there are none or they don't decode. The caller unrefs it.
GdkPixbuf* program_icon_pixbuf(const std::optional<std::string>& png);

}  // namespace pelk
