#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "base/clock.h"
#include "base/json.h"
#include "base/process.h"
#include "base/random.h"
#include "base/text.h"

namespace pelk {
namespace {

TEST(Text, ShortenCountsCharactersNotBytes) {
  struct Case {
    const char* in;
    size_t n;
    const char* want;
  } cases[] = {
      {"  abcde  ", 3, "abc\u2026"},
      {"abc", 3, "abc"},
      {"  ab  ", 3, "ab"},
      {"\u00e9t\u00e9 \u00e0 Paris", 5, "\u00e9t\u00e9 \u00e0\u2026"},
      {"\u3000wide\u00a0", 10, "wide"},  // Unicode white space is trimmed
      {"", 4, ""},
  };
  for (auto& c : cases) EXPECT_EQ(shorten(c.in, c.n), c.want) << c.in;
}

TEST(Text, Utf8Validity) {
  EXPECT_TRUE(valid_utf8("plain \u00e9"));
  EXPECT_FALSE(valid_utf8("\xff\xfe"));
  EXPECT_FALSE(valid_utf8("\xc3"));
  EXPECT_EQ(char_count("a\u00e9\U0001F600"), 3u);
}

// Letters and digits of every script: the Alphabetic property or a number of
// category Nd, Nl or No, character by character.
TEST(Text, LettersAndDigitsOfEveryScript) {
  struct Case {
    char32_t c;
    bool want;
    const char* what;
  } cases[] = {
      {U'a', true, "Latin letter"},
      {U'7', true, "digit"},
      {U'\u0905', true, "Devanagari letter a"},
      {U'\u093F', true, "Devanagari vowel sign i (a mark, but Alphabetic)"},
      {U'\u0E2A', true, "Thai letter"},
      {U'\u0E31', true, "Thai vowel mark (Alphabetic)"},
      {U'\u0E4C', false, "Thai cancellation mark (a mark, not Alphabetic)"},
      {U'\u0645', true, "Arabic letter"},
      {U'\u064F', true, "Arabic damma (Alphabetic)"},
      {U'\u0663', true, "Arabic-Indic digit three (Nd)"},
      {U'\u5C0F', true, "Han"},
      {U'\u216B', true, "Roman numeral twelve (Nl)"},
      {U'\u00BD', true, "one half (No)"},
      {U'\u2153', true, "one third (No)"},
      {U'\u0301', false, "combining acute accent"},
      {U' ', false, "space"},
      {U'_', false, "low line"},
      {U'!', false, "exclamation mark"},
      {U'\u00A0', false, "no-break space"},
  };
  for (const auto& c : cases) EXPECT_EQ(is_unicode_alnum(c.c), c.want) << c.what;
}

TEST(Random, TokensAreFreshLowercaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto t = random_token();
    ASSERT_EQ(t.size(), 32u);
    for (char c : t) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
}

TEST(Clock, DayKeys) {
  EXPECT_EQ(day_key_at(0), "d0");
  EXPECT_EQ(day_key_at(20000ull * 86400 + 5), "d20000");
}

TEST(Json, DumpSortsKeysAndReplacesBadUtf8) {
  Json j = {{"type", "x"}, {"data", std::string("a\xff")}};
  EXPECT_EQ(dump_json(j), "{\"data\":\"a\xef\xbf\xbd\",\"type\":\"x\"}");
  EXPECT_FALSE(parse_json("{nope").has_value());
}

TEST(Process, ChildHoldsOnlyStandardDescriptors) {
  int leak = ::dup(1);  // not close-on-exec: must still not reach the child
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "ls /proc/self/fd"};
  auto r = run_process(o);
  ::close(leak);
  ASSERT_TRUE(r.ok()) << r.error().text;
  // ls itself opens one descriptor for the listing.
  std::set<std::string> fds;
  std::string cur;
  for (char c : r->out) {
    if (c == '\n') {
      fds.insert(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  EXPECT_TRUE(fds.count("0") && fds.count("1") && fds.count("2"));
  EXPECT_LE(fds.size(), 4u) << r->out;
  EXPECT_EQ(r->status.code, 0);
}

TEST(Process, ExecFailureIsReportedAtOnce) {
  SpawnOptions o;
  o.argv = {"/no/such/program"};
  auto r = spawn_process(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "No such file or directory");
}

TEST(Process, LargeOutputOnBothPipesAndTimeout) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; cat"};
  auto r = run_process(o, "echoed");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.size(), 300006u);
  EXPECT_EQ(r->err.size(), 300000u);

  SpawnOptions s;
  s.argv = {"/bin/sh", "-c", "sleep 5"};
  auto t = run_process(s, {}, 200);
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->timed_out);
  EXPECT_EQ(t->status.describe(), "signal: 9");
}

}  // namespace
}  // namespace pelk
