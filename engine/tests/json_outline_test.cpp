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
  struct Case {
    std::string text;
    bool valid;
    size_t values;
  } cases[] = {
      {R"({"op":"hook","event":{"a":[1,2.5e-3,true,null]}})", true, 11},
      {"\xEF\xBB\xBF [] \n", true, 1},
      {R"("\ud83d\ude00 \u00e9 \/")", true, 1},
      {"-0.0E+1", true, 1},
      {deep, true, static_cast<size_t>(kJsonDepthLimit)},
      {too_deep, false, 0},
      {"", false, 0},
      {"  ", false, 0},
      {"[1,]", false, 0},
      {"[1 2]", false, 0},
      {R"({"a" 1})", false, 0},
      {R"({"a":1,})", false, 0},
      {"01", false, 0},
      {"1.", false, 0},
      {"-", false, 0},
      {"1e", false, 0},
      {"tru", false, 0},
      {"[] []", false, 0},
      {R"("\ud83d")", false, 0},
      {R"("\ude00")", false, 0},
      {R"("\ud83d\u0041")", false, 0},
      {R"("\x")", false, 0},
      {"\"tab\there\"", false, 0},
      {"\"\xff\"", false, 0},
      {"\"unended", false, 0},
      {"[}", false, 0},
      // A number past the range of a double is refused; one below it is zero.
      {"[1.5e308,1e-400]", true, 3},
      {"[1,2.5e3872]", false, 0},
      {"-1" + std::string(400, '0'), false, 0},
      {"1" + std::string(300, '0'), true, 1},
      // Where a token may start, the parser takes a NUL for the end of the text.
      {std::string("\"a\"\0{\x83", 6), true, 1},
      {std::string("{\"a\":1} \0", 9), true, 3},
      {std::string("[1\0]", 4), false, 0},
      {std::string("\"a\0\"", 4), false, 0},
  };
  for (const auto& c : cases) {
    JsonOutline o = outline_json(c.text, kNames);
    EXPECT_EQ(o.valid, parse_json(c.text).has_value()) << c.text.substr(0, 80);
    EXPECT_EQ(o.valid, c.valid) << c.text.substr(0, 80);
    if (c.valid) EXPECT_EQ(o.values, c.values) << c.text.substr(0, 80);
  }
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
