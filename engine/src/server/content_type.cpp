/*
 * Maps a file's extension to the content type the web interface sends with it, through a fixed
 * table built once, on the first call. Any extension not in the table gets the generic byte-stream
 * type.
 */
#include "server/content_type.h"

#include <map>

#include "base/text.h"

namespace pelk {

std::string content_type_for(const std::filesystem::path& file) {
  // Keys are lower case with their leading dot, as the lowered extension below is.
  static const std::map<std::string, std::string> types = {
      {".html", "text/html"},          {".htm", "text/html"},
      {".css", "text/css"},            {".js", "text/javascript"},
      {".mjs", "text/javascript"},     {".json", "application/json"},
      {".map", "application/json"},    {".txt", "text/plain"},
      {".md", "text/markdown"},        {".xml", "application/xml"},
      {".svg", "image/svg+xml"},       {".png", "image/png"},
      {".jpg", "image/jpeg"},          {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},           {".webp", "image/webp"},
      {".avif", "image/avif"},         {".ico", "image/x-icon"},
      {".bmp", "image/bmp"},           {".woff", "font/woff"},
      {".woff2", "font/woff2"},        {".ttf", "font/ttf"},
      {".otf", "font/otf"},            {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"},          {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},           {".mp4", "video/mp4"},
      {".webm", "video/webm"},         {".pdf", "application/pdf"},
      {".webmanifest", "application/manifest+json"},
  };
  // extension() keeps the dot and only the last suffix, so "app.min.JS" looks up ".js"; a name
  // without an extension gives "" and falls back to "application/octet-stream".
  auto it = types.find(ascii_lower(file.extension().string()));
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace pelk
