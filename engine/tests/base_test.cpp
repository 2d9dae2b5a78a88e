/*
 * Checks the base helpers: text shortening and UTF-8 checks, the Unicode letter-or-digit test,
 * random tokens and length-aware comparison, day keys, sorted JSON output, and the child-process
 * runner. The process tests start real programs (/bin/sh, ls, grep, nice, ionice) and read what
 * they print, often from /proc/self, to see what the child inherited: open descriptors, signal
 * mask, scheduling and I/O priority. Tests that change process-wide state put it back before
 * asserting, so a failure leaves nothing behind.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/process.h"
#include "base/random.h"
#include "base/text.h"

namespace pelk {
namespace {

// White space is trimmed first; a longer text keeps its first n characters plus an ellipsis that n
// does not count, so "  abcde  " with n=3 gives "abc…". In the accented case the first five
// characters "été à" take more than five bytes, so a byte cut would split one.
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

// A truncated sequence fails as well as stray bytes; char_count counts code points, so characters
// of one, two and four bytes give 3.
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

// Tokens must be 32 lowercase hex digits, and 100 draws must hold no repeat.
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
  // A string that is a prefix of the other still compares unequal, so length counts, not just the
  // shared bytes.
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
}

// Keys count whole days since the epoch: 20000 days plus 5 seconds still falls in day 20000.
TEST(Clock, DayKeys) {
  EXPECT_EQ(day_key_at(0), "d0");
  EXPECT_EQ(day_key_at(20000ull * 86400 + 5), "d20000");
}

// Keys come out sorted with no spaces, "data" before "type" though given second; the invalid byte
// is replaced so the output stays valid UTF-8.
TEST(Json, DumpSortsKeysAndReplacesBadUtf8) {
  Json j = {{"type", "x"}, {"data", std::string("a\xff")}};
  EXPECT_EQ(dump_json(j), "{\"data\":\"a\xef\xbf\xbd\",\"type\":\"x\"}");
  EXPECT_FALSE(parse_json("{nope").has_value());
}

TEST(Process, ChildHoldsOnlyStandardDescriptors) {
  // dup sets no close-on-exec flag, so only the runner's own closing keeps this descriptor from
  // the child; it is closed before asserting so a failure does not leak it.
  int leak = ::dup(1);  // not close-on-exec: must still not reach the child
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "ls /proc/self/fd"};
  auto r = run_process(o);
  ::close(leak);
  ASSERT_TRUE(r.ok()) << r.error().text;
  // ls itself opens one descriptor for the listing.
  std::set<std::string> fds;
  // Splits the listing on newlines; ls ends with one, so no name is left in cur.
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
  // Four allows the three standard descriptors plus the one ls opens; an inherited descriptor
  // would make five.
  EXPECT_LE(fds.size(), 4u) << r->out;
  EXPECT_EQ(r->status.code, 0);
}

// spawn_process reports the failed exec itself, with the text for a missing file, instead of
// giving a child.
TEST(Process, ExecFailureIsReportedAtOnce) {
  SpawnOptions o;
  o.argv = {"/no/such/program"};
  auto r = spawn_process(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "No such file or directory");
}

TEST(Process, ChildStartsWithNoSignalBlockedAndTheParentKeepsItsMask) {
  // The child is made with every signal blocked, so that none of the
  // parent's handlers runs in it before exec; it must unblock them all.
  sigset_t usr2, before, after;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  // The thread blocks SIGUSR2 and catches SIGUSR1, so the child would inherit both unless the
  // runner resets them; both are restored before any assertion.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr2, &before), 0);
  struct sigaction caught = {}, old = {};
  caught.sa_handler = [](int) {};
  ASSERT_EQ(sigaction(SIGUSR1, &caught, &old), 0);
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "grep -E '^Sig(Blk|Cgt)' /proc/self/status"};
  auto r = run_process(o);
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  sigaction(SIGUSR1, &old, nullptr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_NE(r->out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << r->out;
  // The parent's mask after the run is the one before: SIGUSR2 still blocked, and the
  // block-everything step not left on SIGUSR1 or SIGTERM.
  EXPECT_TRUE(sigismember(&after, SIGUSR2));
  EXPECT_FALSE(sigismember(&after, SIGUSR1));
  EXPECT_FALSE(sigismember(&after, SIGTERM));
}

TEST(Process, ManyThreadsStartChildrenAtOnce) {
  // Each start waits for its own child only; the children share nothing.
  constexpr int kThreads = 8, kEach = 25;
  // Each thread writes only its own slot, read after join, so no lock is needed.
  std::vector<std::string> wrong(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([t, &wrong] {
      for (int i = 0; i < kEach; ++i) {
        std::string word = std::to_string(t) + "-" + std::to_string(i);
        SpawnOptions o;
        o.argv = {"/bin/echo", word};
        if (i % 5 == 0) o.cwd = "/no/such/folder";
        auto r = run_process(o);
        if (i % 5 == 0) {
          if (r.ok() || r.error().text != "No such file or directory") wrong[t] += "cwd " + word + ";";
        } else if (!r.ok() || r->out != word + "\n" || r->status.code != 0) {
          wrong[t] += word + ";";
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], "") << "thread " << t;
}

TEST(Process, BackgroundChildYieldsCpuAndDiskAndHandsItDown) {
  // nice and ionice are the shell's own children: what they print is what
  // the child hands down to whatever it starts.
  errno = 0;
  // getpriority can return -1 as a real niceness, so errno, cleared first, is what tells failure
  // apart.
  const int ours = getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  // The third line is this process's own I/O priority.
  const std::string own_io = "ionice -p " + std::to_string(getpid());
  for (bool background : {false, true}) {
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "nice; ionice; " + own_io};
    o.background = background;
    auto r = run_process(o);
    ASSERT_TRUE(r.ok()) << r.error().text;
    std::vector<std::string> lines;
    for (size_t i = 0, nl; (nl = r->out.find('\n', i)) != std::string::npos; i = nl + 1)
      lines.push_back(r->out.substr(i, nl - i));
    ASSERT_EQ(lines.size(), 3u) << r->out;
    // A background child is nicer by kBackgroundNice, capped at 19; a foreground child keeps the
    // engine's niceness.
    EXPECT_EQ(lines[0], std::to_string(background ? std::min(19, ours + kBackgroundNice) : ours)) << background;
    // A background child's I/O becomes best-effort priority 7 unless the engine is already in the
    // idle class; a foreground child matches the engine.
    if (background && lines[2].rfind("idle", 0) != 0) EXPECT_EQ(lines[1], "best-effort: prio 7");
    else EXPECT_EQ(lines[1], lines[2]) << background;
  }
  errno = 0;
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), ours) << "the engine's own priority moved";
}

TEST(Process, LargeOutputOnBothPipesAndTimeout) {
  SpawnOptions o;
  // 300000 bytes on each pipe exceeds a pipe's usual buffer, so both must be read while the child
  // runs or it stalls; cat echoes the six-byte input, giving 300006 on stdout.
  o.argv = {"/bin/sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; cat"};
  auto r = run_process(o, "echoed");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out.size(), 300006u);
  EXPECT_EQ(r->err.size(), 300000u);

  SpawnOptions s;
  s.argv = {"/bin/sh", "-c", "sleep 5"};
  // sleep outlasts the 200 limit, so it is killed: the result is still ok, with timed_out set and
  // status "signal: 9".
  auto t = run_process(s, {}, 200);
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->timed_out);
  EXPECT_EQ(t->status.describe(), "signal: 9");
}

}  // namespace
}  // namespace pelk
