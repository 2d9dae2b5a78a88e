/*
 * Checks pasted pictures one at a time and wraps each accepted one as a base64 image content
 * block. A list is refused as a whole at its first bad picture.
 */
#include "sessions/pictures.h"

#include "base/json.h"
#include "base/text.h"

namespace pelk {

namespace {

constexpr size_t kMaxPictures = 5;
constexpr size_t kMaxData = 6990506;  // base64 length of 5 MiB

bool accepted_type(const std::string& t) {
  return t == "image/png" || t == "image/jpeg" || t == "image/gif" || t == "image/webp";
}

bool base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

}  // namespace

Result<Json> check_pictures(const Json& picture) {
  auto type = json_string(picture, "type");
  if (!type || !accepted_type(*type)) return Error("Pictures can be PNG, JPEG, GIF or WebP.");
  auto data = json_string(picture, "data");
  // The size test rejects only when both the byte length and char_count exceed kMaxData. A missing
  // or empty data field is refused as well.
  if (!data || data->empty() || (data->size() > kMaxData && char_count(*data) > kMaxData)) return Error("A picture can be 5 MB at most.");
  for (char c : *data)
    if (!base64_char(c)) return Error("That picture didn't come through whole. Paste it again.");
  return Json{{"source", {{"data", *data}, {"media_type", *type}, {"type", "base64"}}}, {"type", "image"}};
}

Result<std::vector<Json>> check_picture_count(const Json& images) {
  std::vector<Json> blocks;
  // A missing or non-array images argument gives an empty list, not an error.
  if (!images.is_array()) return blocks;
  if (images.size() > kMaxPictures) return Error("Five pictures at most in one message.");
  for (const auto& p : images) {
    auto b = check_pictures(p);
    if (!b) return b.error();
    blocks.push_back(std::move(*b));
  }
  return blocks;
}

}  // namespace pelk
