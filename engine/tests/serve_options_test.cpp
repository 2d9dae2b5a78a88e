// The command line of `pelk serve` and the engine's fatal error text.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "main/fatal_error.h"
#include "main/serve_options.h"
#include "main/usage.h"

namespace pelk {
namespace {

// Each case pairs a command line with the port expected back; 7799 comes back whenever the value
// is missing or not a plain decimal from 0 to 65535, as with "65536", "-1" or " 80".
TEST(ServeOptions, PortValues) {
  struct Case {
    std::vector<std::string> args;
    uint16_t want;
  } cases[] = {
      {{"serve", "--port"}, 7799},            // last word: no value
      {{"serve", "--port", "+8080"}, 8080},   // one plus sign
      {{"serve", "--port", "007"}, 7},        // leading zeros
      {{"serve", "--port", "65535"}, 65535},
      {{"serve", "--port", "65536"}, 7799},
      {{"serve", "--port", "-1"}, 7799},
      {{"serve", "--port", "abc"}, 7799},
      {{"serve", "--port", " 80"}, 7799},
      {{"serve", "--port", "++80"}, 7799},
      {{"serve", "--port", "+"}, 7799},
      {{"serve", "--port", ""}, 7799},
      {{"serve", "--port", "99999999999999999999"}, 7799},
      {{"serve", "--port", "0"}, 0},
      {{"serve", "--port", "8000", "--port", "9000"}, 8000},  // the first counts
      {{"serve", "--data", "--port", "9000"}, 9000},          // --port is also the data folder
  };
  for (const auto& c : cases) {
    // Bracketing each word keeps an empty or space-led value visible in a failure message, e.g.
    // "[serve][--port][ 80]".
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    EXPECT_EQ(read_serve_options(c.args).port, c.want) << label;
  }
}

TEST(ServeOptions, WordsAnywhereFirstOccurrenceCounts) {
  // Each option word is looked up on its own: a value may itself be an option word.
  auto o = read_serve_options({"serve", "x", "--ui", "--host", "--host", "h1", "--data", "/d", "--data", "/e",
                               "--exit-with-stdin"});
  // "--ui" takes the following word "--host" as its value, and the first "--host" also takes the
  // next "--host", so "h1" is never read.
  EXPECT_EQ(o.ui, std::optional<std::string>("--host"));
  EXPECT_EQ(o.host, "--host");
  // Only the first --data counts, so "/e" is ignored.
  EXPECT_EQ(o.data, "/d");
  EXPECT_TRUE(o.exit_with_stdin);

  auto d = read_serve_options({"serve", "--data", "--port", "9000"});
  EXPECT_EQ(d.data, "--port");
  // A trailing --ui has no value and leaves ui unset; host then falls back to 127.0.0.1.
  auto plain = read_serve_options({"serve", "--ui"});
  EXPECT_FALSE(plain.ui.has_value());
  EXPECT_EQ(plain.host, "127.0.0.1");
  EXPECT_FALSE(plain.exit_with_stdin);
}

// setenv changes this process's environment, so each step builds on the one before it.
TEST(ServeOptions, DefaultDataFolderFollowsHomeThenUserProfile) {
  setenv("HOME", "/home/h", 1);
  setenv("USERPROFILE", "/users/u", 1);
  EXPECT_EQ(read_serve_options({"serve"}).data, "/home/h/.pelk");
  setenv("HOME", "", 1);  // set but empty still counts
  EXPECT_EQ(read_serve_options({"serve"}).data, "/.pelk");
  setenv("HOME", "\xff\xfe", 1);  // not valid Unicode: skipped
  EXPECT_EQ(read_serve_options({"serve"}).data, "/users/u/.pelk");
  unsetenv("HOME");
  EXPECT_EQ(read_serve_options({"serve"}).data, "/users/u/.pelk");
  unsetenv("USERPROFILE");
  // With neither variable set, the folder is relative to the current folder.
  EXPECT_EQ(read_serve_options({"serve"}).data, "./.pelk");
}

// The test checks the usage text's exact size, that it holds exactly two newlines with the last
// byte being one of them, and that it has no carriage return.
TEST(Usage, IsTwoLinesOf179Bytes) {
  auto u = usage_text();
  EXPECT_EQ(u.size(), 179u);
  EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 2);
  EXPECT_EQ(u.back(), '\n');
  EXPECT_EQ(u.find('\r'), std::string_view::npos);
}

// With one cause its lines are indented four spaces, unnumbered; with several, causes are numbered
// from 0 and continuation lines align under the text after "0: ".
TEST(FatalError, CausesAreListedOutermostFirst) {
  EXPECT_EQ(format_fatal_error(Error("Address already in use")), "Error: Address already in use\n");

  Error one("could not open the store");
  one.causes = {"disk I/O error\nsecond line"};
  EXPECT_EQ(format_fatal_error(one),
            "Error: could not open the store\n\nCaused by:\n    disk I/O error\n    second line\n");

  Error many("a");
  many.causes = {"b", "c\nd"};
  EXPECT_EQ(format_fatal_error(many), "Error: a\n\nCaused by:\n    0: b\n    1: c\n       d\n");
}

}  // namespace
}  // namespace pelk
