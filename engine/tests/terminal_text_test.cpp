// The pure parts of terminal members: sizes, typed text, engine words, base64.
#include <gtest/gtest.h>

#include "base/json.h"
#include "sessions/failed_start.h"
#include "sessions/screen_line.h"
#include "sessions/terminal_input.h"
#include "sessions/terminal_io.h"
#include "sessions/terminal_open.h"
#include "sessions/terminal_pump.h"

namespace pelk {
namespace {

TEST(TerminalText, Dimensions) {
  struct Case {
    Json value;
    unsigned want;
  } cases[] = {{10, 20}, {0, 20}, {120, 120}, {1000, 400}, {-5, 100}, {1.5, 100}, {"120", 100}, {Json(), 100},
               {Json(18446744073709551615ull), 400}};
  for (auto& c : cases) EXPECT_EQ(terminal_dimension(c.value, 20, 400, 100), c.want) << c.value;
}

TEST(TerminalText, TypedText) {
  EXPECT_EQ(typed_text("a\x03" "b\x1b[Ac\td\ne\rf\x7fg\xc2\x9bh", MessageKind::bottle), "ab[Ac\td\nefgh");
  EXPECT_EQ(typed_text("job\x1b", MessageKind::job), "job");
  EXPECT_EQ(typed_text("keys\x03\x1b", MessageKind::me), "keys\x03\x1b");
  EXPECT_EQ(typed_text("Grüße", MessageKind::bottle), "Grüße");
}

TEST(TerminalText, EngineWords) {
  using V = std::vector<std::string>;
  EXPECT_EQ(engine_words("aider --model  x"), (V{"aider", "--model", "x"}));
  EXPECT_EQ(engine_words("\u3000codex\u00a0-q "), (V{"codex", "-q"}));
  EXPECT_EQ(engine_words(" \t "), V{});
}

TEST(TerminalText, Base64) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode(std::string("\xff\x00\xfe", 3)), "/wD+");
}

TEST(TerminalText, LastScreenLine) {
  struct Case {
    std::string output, want;
  } cases[] = {
      {"starting\nMissing optional dependency x. Reinstall.\n", "Missing optional dependency x. Reinstall."},
      {"\x1b[31mError:\x1b[0m no key\r\n\r\n  \n", "Error: no key"},
      {"Loading 10%\rLoading 90%\rFailed to load\n", "Failed to load"},
      {"\x1b]0;title\x07\x1b[?25lbye\x1b[?25h", "bye"},
      {"\x1b[2J\x1b[H", ""},
      {"a\tb\x01" "c\n", "a bc"},
  };
  for (const auto& c : cases) EXPECT_EQ(last_screen_line(c.output), c.want) << c.output;
}

TEST(TerminalText, FailedStart) {
  ExitStatus failed{1, 0}, signalled{-1, 15}, fine{0, 0};
  EXPECT_TRUE(is_failed_start(failed, 100));
  EXPECT_TRUE(is_failed_start(signalled, kFailedStartMs - 1));
  EXPECT_FALSE(is_failed_start(failed, kFailedStartMs));  // it ran: a later end is no failed start
  EXPECT_FALSE(is_failed_start(fine, 100));
  EXPECT_EQ(failed_start_reason("codex", failed, "no key"), "codex ended at once (exit code: 1): no key");
  EXPECT_EQ(failed_start_reason("codex", signalled, ""), "codex ended at once (signal: 15)");
}

}  // namespace
}  // namespace pelk
