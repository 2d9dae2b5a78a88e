// The breaker: failure signatures, the streak, and a member put in the net.
#include <gtest/gtest.h>

#include "base/text.h"
#include "hub/broadcast.h"
#include "hub/session.h"
#include "sessions/breaker.h"
#include "hub_fixture.h"

namespace pelk {
namespace {

using testing::HubTest;
using testing::drain;
using testing::of_kind;

// Each pair must give equal signatures exactly when `same` is true: digit runs fold together, case
// folds (also for É and é), and runs of spaces or tabs fold to one space, while a word cut short
// ("fil") still makes a different signature.
TEST(FailureSignature, NumbersCaseAndSpacingFold) {
  struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"error at line 12: exit 1", "error at line 907: exit 2", true},
      {"File Not Found", "file   not\tfound", true},
      {"build v1.2 failed", "build v10.20 failed", true},
      {"no such file", "no such fil", false},
      {"ÉCHEC total", "échec TOTAL", true},
  };
  for (auto& c : cases)
    EXPECT_EQ(failure_signature("Bash", c.a) == failure_signature("Bash", c.b), c.same) << c.a << " / " << c.b;
  // Worked case: the text is trimmed, lower-cased and its inner whitespace folded, then 42 and 7
  // each become "#", and the tool name is put in front as "Bash: ".
  EXPECT_EQ(failure_signature("Bash", "  Exit  42\nat line 7 "), "Bash: exit # at line #");
  // The tool name is part of the signature, so the same error text from two tools never counts as
  // one streak.
  EXPECT_NE(failure_signature("Bash", "x"), failure_signature("Read", "x"));
  // At most 400 characters of the error are read, and the signature stops growing past 179 bytes.
  EXPECT_LE(failure_signature("Bash", std::string(1000, 'a')).size(), 181u);
}

// "exit 1" to "exit 3" share one signature once digits fold, so record() gives true on the third
// call. It never gives true again while the streak stays tripped, even as identical failures keep
// coming.
TEST(FailureStreak, TripsOnTheThirdIdenticalFailureOnce) {
  FailureStreak s;
  EXPECT_FALSE(s.record(failure_signature("Bash", "exit 1")));
  EXPECT_FALSE(s.record(failure_signature("Bash", "exit 2")));
  EXPECT_TRUE(s.record(failure_signature("Bash", "exit 3")));
  EXPECT_FALSE(s.record(failure_signature("Bash", "exit 4")));
  EXPECT_FALSE(s.record(failure_signature("Bash", "exit 5")));
  EXPECT_TRUE(s.tripped);
  s.clear();  // a success while tripped
  // clear() zeroes the repeat count but leaves tripped set; only reset() lowers it.
  EXPECT_TRUE(s.tripped);
  EXPECT_EQ(s.repeats, 0u);
  s.reset();
  EXPECT_FALSE(s.tripped);
  EXPECT_FALSE(s.record(failure_signature("Bash", "exit 1")));
  EXPECT_FALSE(s.record(failure_signature("Bash", "exit 1")));
  s.clear();
  EXPECT_FALSE(s.record(failure_signature("Bash", "exit 1")));  // the success broke the streak
  EXPECT_FALSE(s.record(failure_signature("Read", "exit 1")));  // another signature starts a new one
  // repeats counts only the run of the current signature, so the Read failure after the Bash one
  // leaves it at 1.
  EXPECT_EQ(s.repeats, 1u);
}

// Two islands and one member form the scene. The subscription made in SetUp collects every event
// that breaker_hit broadcasts, for drain() to read back.
class BreakerTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    add_island("i1", "Reef");
    add_island("i2", "Atoll");
    add_member("m1", "Gunner");
    sub = test::events_of(*hub).subscribe();
  }
  void add_log(const std::string& kind, const std::string& title, const std::string& detail,
               const std::optional<std::string>& island) {
    // Rows get ids in insertion order, which the tests' id comments rely on. With every created
    // time equal to 1, "newer" between rows can only be told apart by id; a nullopt island stores
    // NULL.
    sql("INSERT INTO log(kind,title,detail,island_id,created) VALUES(?1,?2,?3,?4,1)", {kind, title, detail, island});
  }
  std::unique_ptr<Subscription> sub;
};

// Only rows of kind "mistake" without an island or on i1 may be quoted; rows 1 and 4 tie on their
// match with the error, and the higher id wins.
TEST_F(BreakerTest, QuotesTheNewestBestMatchingMistakeOfTheMission) {
  add_log("mistake", "Docker daemon is not up", "start it with systemctl", std::nullopt);  // id 1
  add_log("mistake", "Other mission: daemon docker", "", "i2");                                 // id 2, never quoted
  add_log("rule", "docker daemon rule", "", std::nullopt);                                      // id 3, not a mistake
  add_log("mistake", "The docker daemon died", "", "i1");                                       // id 4, same score, newer
  breaker_hit(*hub, "m1", "Bash", "Cannot connect to the Docker daemon. Is the docker daemon running?");

  auto events = drain(*sub);
  auto log = of_kind(events, "log");
  ASSERT_EQ(log.size(), 1u);
  // In the broadcast log list, only the quoted row gets a strike; every other row keeps 0.
  for (auto& e : log[0]["data"]) EXPECT_EQ(e["strikes"], e["id"] == 4 ? 1 : 0) << e;
  // The message is "Same failure three times: ", then the error, then ". The log says: " and the
  // quote in double quotes; an error that ends in "?" therefore reads "?.".
  const std::string text =
      "Same failure three times: Cannot connect to the Docker daemon. Is the docker daemon running?. "
      "The log says: \"The docker daemon died\"";
  auto msgs = of_kind(events, "msg");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["data"]["msg"]["kind"], "breaker");
  EXPECT_EQ(msgs[0]["data"]["msg"]["quote"], "The docker daemon died");
  EXPECT_EQ(msgs[0]["data"]["msg"]["text"], text);
  auto needs = of_kind(events, "needs");
  ASSERT_FALSE(needs.empty());
  // A single breaker need: its detail repeats the chat text, and its title is built from the
  // member's name.
  EXPECT_EQ(needs.back()["data"],
            (Json::array({{{"always", nullptr}, {"crew_id", "m1"}, {"detail", text}, {"id", 1}, {"kind", "breaker"},
                           {"title", "Gunner is caught in the net"}}})));
  // The callback returns a copy of m1's session, which breaker_hit left held in the brig.
  Session s = test::sessions_of(*hub).insert_session("m1", [](const Session& s) { return s; });
  EXPECT_EQ(status_word(s.status), "held");
  EXPECT_EQ(s.station, "brig");
  EXPECT_EQ(s.label, "caught in the net");
}

// quote_log is on, but no mistake matches "segfault", so the text names the tool instead of
// quoting.
TEST_F(BreakerTest, WithoutAQuoteTheToolIsNamed) {
  add_log("mistake", "tabs vs spaces", "", std::nullopt);
  sql("UPDATE settings SET value='1' WHERE key='quote_log'");
  // 9 + 300 = 309 characters, past the 180 kept, so shorten() visibly cuts the error.
  const std::string long_error = "segfault " + std::string(300, 'x');
  breaker_hit(*hub, "m1", "Bash", long_error);
  auto msgs = of_kind(drain(*sub), "msg");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["data"]["msg"]["quote"], nullptr);
  EXPECT_EQ(msgs[0]["data"]["msg"]["text"], "Same failure three times with Bash: " + shorten(long_error, 180));

  // With quote_log off, even a matching mistake is not quoted.
  add_log("mistake", "segfault again", "", std::nullopt);
  sql("UPDATE settings SET value='0' WHERE key='quote_log'");
  breaker_hit(*hub, "m1", "Bash", "segfault");
  msgs = of_kind(drain(*sub), "msg");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["data"]["msg"]["quote"], nullptr);
}

// An id with no crew row raises no need at all.
TEST_F(BreakerTest, UnreadableMemberStillRaisesANeed) {
  breaker_hit(*hub, "nobody", "Bash", "boom");  // gone: nothing happens
  EXPECT_TRUE(of_kind(drain(*sub), "needs").empty());

  // The blob stored as the name can't be read as text, yet the need below is still raised with its
  // kind and crew id.
  sql("UPDATE crew SET name=x'00ff' WHERE id='m1'");
  breaker_hit(*hub, "m1", "Bash", "boom");
  auto needs = of_kind(drain(*sub), "needs");
  ASSERT_FALSE(needs.empty());
  ASSERT_EQ(needs.back()["data"].size(), 1u);
  EXPECT_EQ(needs.back()["data"][0]["kind"], "breaker");
  EXPECT_EQ(needs.back()["data"][0]["crew_id"], "m1");
}

}  // namespace
}  // namespace pelk
