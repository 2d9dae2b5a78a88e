// The one-pass outline of JSON text must read exactly what the parser reads,
// count every value and key, and find top-level members as the parser has them.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/json_outline.h"

namespace pelk {
namespace {

constexpr std::string_view kNames[] = {"op", "event"};

TEST(JsonOutline, ReadsWhatTheParserReads) {
  std::string deep = std::string(kJsonDepthLimit, '[') + std::string(kJsonDepthLimit, ']');
  std::string too_deep = "[" + deep + "]";
  // The texts both read, with the number of values and keys in each.
  struct Accepted {
    std::string text;
    size_t values;
  } accepted[] = {
      {R"({"op":"hook","event":{"a":[1,2.5e-3,true,null]}})", 11},
      {"\xEF\xBB\xBF [] \n", 1},
      {R"("\ud83d\ude00 \u00e9 \/")", 1},
      {"-0.0E+1", 1},
      {deep, static_cast<size_t>(kJsonDepthLimit)},
      // A number below the range of a double is zero.
      {"[1.5e308,1e-400]", 3},
      {"1" + std::string(300, '0'), 1},
      // Where a token may start, the parser takes a NUL for the end of the text.
      {std::string("\"a\"\0{\x83", 6), 1},
      {std::string("{\"a\":1} \0", 9), 3},
  };
  // The texts both refuse.
  const std::string refused[] = {
      too_deep, "", "  ", "[1,]", "[1 2]", R"({"a" 1})", R"({"a":1,})", "01", "1.", "-", "1e", "tru", "[] []",
      R"("\ud83d")", R"("\ude00")", R"("\ud83d\u0041")", R"("\x")", "\"tab\there\"", "\"\xff\"", "\"unended", "[}",
      // A number past the range of a double.
      "[1,2.5e3872]", "-1" + std::string(400, '0'),
      // A NUL inside a value, or where the text can't end.
      std::string("[1\0]", 4), std::string("\"a\0\"", 4),
  };
  auto outline = [](const std::string& text) {
    JsonOutline o = outline_json(text, kNames);
    EXPECT_EQ(o.valid, parse_json(text).has_value()) << text.substr(0, 80);
    return o;
  };
  for (const auto& c : accepted) {
    JsonOutline o = outline(c.text);
    EXPECT_TRUE(o.valid) << c.text.substr(0, 80);
    EXPECT_EQ(o.values, c.values) << c.text.substr(0, 80);
  }
  for (const auto& text : refused) EXPECT_FALSE(outline(text).valid) << text.substr(0, 80);
}

TEST(JsonOutline, FindsTopLevelMembersAsTheParserHasThem) {
  struct Case {
    std::string text;
    std::optional<std::string> op, event;
  } cases[] = {
      {R"({"op":"hook","event":{"op":"inner"}})", R"("hook")", R"({"op":"inner"})"},
      {R"( { "event" : [ 1 , {"a":2} ] , "op" : 7 } )", "7", R"([ 1 , {"a":2} ])"},
      {R"({"op":"a","op":"b"})", R"("b")", std::nullopt},  // the last one, as the parser keeps it
      {R"({"\u006fp":"escaped"})", R"("escaped")", std::nullopt},
      {R"({"x":{"op":"deeper"}})", std::nullopt, std::nullopt},
      {R"(["op","event"])", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    JsonOutline o = outline_json(c.text, kNames);
    ASSERT_TRUE(o.valid) << c.text;
    auto as_text = [](std::optional<std::string_view> v) {
      return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
    };
    EXPECT_EQ(as_text(o.found[0]), c.op) << c.text;
    EXPECT_EQ(as_text(o.found[1]), c.event) << c.text;
  }
}

}  // namespace
}  // namespace pelk
