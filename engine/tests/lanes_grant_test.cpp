#include <gtest/gtest.h>

#include "base/json.h"
#include "lanes/answer.h"
#include "lanes/grant.h"
#include "lanes/lane.h"

namespace pelk {
namespace {

TEST(Lane, ParseUpperCasesAsciiOnlyAndNeverTrims) {
  struct {
    const char* in;
    std::optional<Lane> want;
  } cases[] = {
      {"READ", Lane::Look}, {"write", Lane::Edit}, {"HoSt", Lane::Full}, {"WRITE ", std::nullopt},
      {"", std::nullopt},   {"look", std::nullopt}, {"full", std::nullopt}, {"edit", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(parse_lane(c.in), c.want) << c.in;
  for (Lane l : {Lane::Look, Lane::Edit, Lane::Full}) EXPECT_EQ(parse_lane(lane_stored_word(l)), l);
}

TEST(Lane, WordShown) {
  EXPECT_EQ(lane_word("READ"), "look");
  EXPECT_EQ(lane_word("WRITE"), "edit");
  EXPECT_EQ(lane_word("HOST"), "full");
  EXPECT_EQ(lane_word("read"), "full");
  EXPECT_EQ(lane_word(""), "full");
}

// The bell's answer words arrive from the web interface and through the
// waiting call's channel: only the exact three words are answers.
TEST(BellAnswer, OnlyTheExactWordsReadAndEachReadsBack) {
  struct {
    const char* in;
    std::optional<BellAnswer> want;
  } cases[] = {
      {"always", BellAnswer::Always}, {"grant", BellAnswer::Grant}, {"deny", BellAnswer::Deny},
      {"Always", std::nullopt},       {"deny ", std::nullopt},      {"", std::nullopt},
      {"stop", std::nullopt},         {"allow", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(parse_bell_answer(c.in), c.want) << c.in;
  for (BellAnswer a : {BellAnswer::Always, BellAnswer::Grant, BellAnswer::Deny})
    EXPECT_EQ(parse_bell_answer(bell_answer_word(a)), a);
}

TEST(Grant, StoredFormIsExactAndReadsBack) {
  struct {
    Grant g;
    const char* stored;
  } cases[] = {
      {Grant::write(), "\"Write\""},
      {Grant::command("npm test"), R"({"Command":"npm test"})"},
      {Grant::command("exact:echo \"hi\" \\ x"), R"({"Command":"exact:echo \"hi\" \\ x"})"},
      {Grant::command("exact:a\nb\tc\x01"), R"({"Command":"exact:a\nb\tc\u0001"})"},
      {Grant::command("web:bücher.example"), R"({"Command":"web:bücher.example"})"},
      {Grant::command(""), R"({"Command":""})"},
  };
  for (auto& c : cases) {
    Result<std::string> s = c.g.serialize();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*s, c.stored);
    std::optional<Grant> back = Grant::parse(*s);
    ASSERT_TRUE(back) << *s;
    EXPECT_TRUE(*back == c.g) << *s;
    EXPECT_EQ(back->text, c.g.text);
  }
  EXPECT_FALSE(Grant::command("bad \xff byte").serialize().ok());
  EXPECT_TRUE(Grant::deserialize("\"Write\"").ok());
  EXPECT_FALSE(Grant::deserialize("Write").ok());
}

TEST(Grant, ParseAcceptsOnlyTheTwoForms) {
  EXPECT_TRUE(Grant::parse(" { \"Command\" : \"ls\" } "));
  EXPECT_TRUE(Grant::parse("\n\"Write\"\n"));
  for (const char* bad : {"Write", "\"write\"", "\"Command\"", R"({"Command":5})",
                          R"({"Command":null})", R"({"Write":null})", R"({"Command":"a","x":1})",
                          R"({"Command":"a"} x)", R"(["Write"])", "", "null", R"({})"}) {
    EXPECT_FALSE(Grant::parse(bad)) << bad;
  }
}

TEST(Grant, EqualityAndLists) {
  EXPECT_TRUE(Grant::write() == Grant::write());
  EXPECT_FALSE(Grant::write() == Grant::command(""));
  EXPECT_FALSE(Grant::command("a") == Grant::command("a "));
  std::vector<Grant> gs = parse_grants({"\"Write\"", "Write", R"({"Command":"npm test"})", "{"});
  ASSERT_EQ(gs.size(), 2u);
  EXPECT_TRUE(grants_contain(gs, Grant::command("npm test")));
  EXPECT_FALSE(grants_contain(gs, Grant::command("npm")));
  EXPECT_FALSE(grants_contain({}, Grant::write()));
}

TEST(Grant, Describe) {
  struct {
    Grant g;
    const char* want;
  } cases[] = {
      {Grant::write(), "Edit files in the mission"},
      {Grant::command("web:"), "Fetch pages from "},
      {Grant::command("web:docs.rs"), "Fetch pages from docs.rs"},
      {Grant::command("read"), "Run any `read ...` command"},
      {Grant::command("read:/etc/hosts"), "Read /etc/hosts"},
      {Grant::command("read:"), "Read "},
      {Grant::command("exact:ls -la"), "Run exactly `ls -la`"},
      {Grant::command("exact:"), "Run exactly ``"},
      {Grant::command("exact"), "Run any `exact ...` command"},
      {Grant::command("rigging:cat .claude/x"), "Run `cat .claude/x` (touches agent settings)"},
      {Grant::command("rigging:"), "Run `` (touches agent settings)"},
      {Grant::command("tool:mcp__x__y"), "Use the tool mcp__x__y"},
      {Grant::command("tool:"), "Use the tool "},
      {Grant::command("npm test"), "Run any `npm test ...` command"},
      {Grant::command("ab"), "Run any `ab ...` command"},
      {Grant::command(""), "Run any ` ...` command"},
  };
  for (auto& c : cases) EXPECT_EQ(describe_grant(c.g), c.want) << c.g.text;
}

TEST(Grant, EntriesForTheGrantsList) {
  Json j = grant_entries({
      {"c1", "\"Write\"", "Scout", std::nullopt},
      {"c2", R"({"Command":"web:docs.rs"})", "Gunner", "alpha"},
      {"c2", "Write", "Gunner", "alpha"},
  });
  EXPECT_EQ(dump_json(j),
            R"([{"crew_id":"c1","mission":null,"name":"Scout","raw":"\"Write\"",)"
            R"("what":"Edit files in the mission"},)"
            R"({"crew_id":"c2","mission":"alpha","name":"Gunner","raw":"{\"Command\":\"web:docs.rs\"}",)"
            R"("what":"Fetch pages from docs.rs"},)"
            R"({"crew_id":"c2","mission":"alpha","name":"Gunner","raw":"Write","what":"Write"}])");
  EXPECT_EQ(dump_json(grant_entries({})), "[]");
}

}  // namespace
}  // namespace pelk
