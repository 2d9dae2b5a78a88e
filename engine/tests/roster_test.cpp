/*
 * Checks the role roster: the seven built-in roles, `clean_text`'s rules for names and phrases,
 * which JSON entries `parse_pack` accepts, and the order in which `load_roster` tries the jungle
 * pack, then the default pack, then the built-ins. Small helpers build pack text and pull out name
 * lists in order, so each case also checks the order of the roles it keeps.
 */
#include "roster/roster.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "detect_fixture.h"

namespace pelk {
namespace {

using testing::TempDir;

std::vector<std::string> names_of(const std::vector<Role>& roles) {
  std::vector<std::string> n;
  for (const auto& r : roles) n.push_back(r.name);
  return n;
}

// `parse_pack` takes text, so entries are wrapped under "roster" and serialised first.
std::string pack_of(const Json& roster) { return dump_json(Json{{"roster", roster}}); }

// Builds an entry with the three fields that every accepted role needs.
Json role(const std::string& name, const std::string& job = "Builder",
          const std::string& does = "builds things") {
  return Json{{"name", name}, {"job", job}, {"does", does}};
}

TEST(Roster, BuiltinRoles) {
  auto r = builtin_roster();
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(names_of(r),
            (std::vector<std::string>{"Scout", "Gunner", "Watch", "Sapper", "Radio", "Suit", "Ranger"}));
  // Each row is slug, job, does and lane, matched by index against the built-in order above.
  const std::vector<std::array<std::string, 4>> rest = {
      {"scout", "Recon", "reads the code and finds things first", "READ"},
      {"gunner", "Builder", "builds features and runs the commands", "WRITE"},
      {"watch", "Reviewer", "reviews changes and runs the tests", "WRITE"},
      {"sapper", "Demolitions", "migrations, deploys and risky refactors", "WRITE"},
      {"radio", "Research", "research, docs and keeping everyone posted", "READ"},
      {"suit", "Second opinion", "a second opinion from another engine", "READ"},
      {"ranger", "Tester", "checks the work really works", "WRITE"},
  };
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].slug, rest[i][0]);
    EXPECT_EQ(r[i].job, rest[i][1]);
    EXPECT_EQ(r[i].does, rest[i][2]);
    EXPECT_EQ(r[i].lane, rest[i][3]);
  }
}

TEST(Roster, CleanText) {
  struct Case {
    std::string in;
    size_t max;
    std::string extra;
    std::optional<std::string> want;
  } cases[] = {
      {"  Scout  ", 24, "-'", "Scout"},
      {"Jos\u00e9 \u00c5sa", 24, "-'", "Jos\u00e9 \u00c5sa"},                // letters outside ASCII
      {"\u5c0f\u660e \u2163 \u00bd", 24, "", "\u5c0f\u660e \u2163 \u00bd"},  // CJK, Roman numeral, fraction
      {"O'Neil-Smith", 24, "-'", "O'Neil-Smith"},
      {"O'Neil", 24, "-", std::nullopt},
      {std::string(24, 'a'), 24, "", std::string(24, 'a')},
      {std::string(25, 'a'), 24, "", std::nullopt},  // never cut
      {std::string(24, 'a') + "  ", 24, "", std::string(24, 'a')},
      {"\u00e9" + std::string(23, 'a'), 24, "", "\u00e9" + std::string(23, 'a')},  // characters, not bytes
      {"   ", 24, "", std::nullopt},
      {"", 24, "", std::nullopt},
      {"two\twords", 24, "", std::nullopt},
      {"two\u00a0words", 24, "", std::nullopt},
      {"Hey!", 24, "-',:.", std::nullopt},
      {"docs, tests: done.", 90, "-',:.", "docs, tests: done."},
      {"a_b", 24, "-'", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_text(c.in, c.max, c.extra), c.want) << c.in;
}

TEST(Roster, PackEntries) {
  Json entries = Json::array({
      {{"boss", true}, {"name", "Chief"}, {"job", "Captain"}, {"does", "leads"}},
      {{"boss", "true"}, {"name", "Stringboss"}, {"job", "Captain"}, {"does", "leads"}},  // not a boolean
      {{"boss", false},
       {"name", " Ann "},
       {"job", "Recon"},
       {"does", "looks"},
       {"lane", "READ"},
       {"slug", "ann_1"}},
      {{"name", "ANN"}, {"job", "Clone"}, {"does", "copies"}},  // same name ignoring case
      {{"name", "Bob"}, {"job", "Builder"}, {"does", "hey!"}},
      {{"name", "Cid"}, {"job", "Builder"}, {"does", "builds"}, {"lane", "read"}, {"slug", "Cid"}},
      {{"name", "Dee"},
       {"job", "Builder"},
       {"does", "builds"},
       {"lane", "HOST"},
       {"slug", std::string(25, 'd')}},
      {{"name", "Eve"}, {"job", "Builder"}, {"does", "builds"}, {"slug", 7}},
      {{"name", std::string(25, 'f')}, {"job", "Builder"}, {"does", "builds"}},
      {{"name", "Gus"}, {"job", "Builder"}},  // no does
      {{"name", 5}, {"job", "Builder"}, {"does", "builds"}},
      "not an object",
      {{"name", "Hal"}, {"job", "Builder"}, {"does", "builds"}, {"slug", ""}},
  });
  auto roles = parse_pack(pack_of(entries));
  ASSERT_TRUE(roles);
  // Dropped entries include a boolean boss and the case-insensitive duplicate ANN. So are Bob's
  // "hey!" in does, a 25-character name, the missing does, the non-string name and the non-object.
  // A string "true" boss is kept as an ordinary role.
  EXPECT_EQ(names_of(*roles), (std::vector<std::string>{"Stringboss", "Ann", "Cid", "Dee", "Eve", "Hal"}));
  const Role& ann = (*roles)[1];
  // The name was trimmed from " Ann ". The lower-case slug with a digit and an underscore is kept
  // as given.
  EXPECT_EQ(ann.slug, "ann_1");
  EXPECT_EQ(ann.job, "Recon");
  EXPECT_EQ(ann.does, "looks");
  EXPECT_EQ(ann.lane, "READ");
  // Any lane other than exactly "READ", such as lower case, unknown or absent, becomes WRITE.
  for (size_t i : {2, 3, 4, 5}) EXPECT_EQ((*roles)[i].lane, "WRITE") << (*roles)[i].name;
  // A slug that is upper case, too long, not a string or empty is replaced with "temp".
  for (size_t i : {2, 3, 4, 5}) EXPECT_EQ((*roles)[i].slug, "temp") << (*roles)[i].name;
}

TEST(Roster, AtMostTwelveAcceptedRoles) {
  Json entries = Json::array();
  entries.push_back(role("Bad!"));  // invalid: does not use up a place
  // The invalid first entry does not use up a place. R1 to R12 are kept in order and R13 to R15
  // dropped.
  for (int i = 1; i <= 15; ++i) entries.push_back(role("R" + std::to_string(i)));
  auto roles = parse_pack(pack_of(entries));
  ASSERT_TRUE(roles);
  ASSERT_EQ(roles->size(), 12u);
  EXPECT_EQ(roles->front().name, "R1");
  EXPECT_EQ(roles->back().name, "R12");
}

TEST(Roster, TextsThatAreNotPacks) {
  // `parse_pack` yields nothing for a top-level array, a non-array or empty roster, a wrong key,
  // or trailing text. It also yields nothing when the only entry, a boss, is dropped and no role
  // is left.
  for (std::string text :
       {"", "[]", R"([{"name":"A","job":"B","does":"C"}])", R"({"roster":{}})", R"({"crew":[]})",
        R"({"roster":[]})", R"({"roster":[{"boss":true,"name":"A","job":"B","does":"C"}]})",
        R"({"roster":[]} trailing)"})
    EXPECT_FALSE(parse_pack(text)) << text;
}

TEST(Roster, LoadFromPacks) {
  const std::string valid = pack_of(Json::array({role("Default One"), role("Default Two")}));
  const std::string one = pack_of(Json::array({role("Lone")}));
  const std::string broken = pack_of(Json::array({role("No!"), role("")}));
  struct Case {
    std::string what;
    std::optional<std::string> jungle, deflt;
    std::vector<std::string> want;
  } cases[] = {
      {"no packs", std::nullopt, std::nullopt, names_of(builtin_roster())},
      {"jungle first", one, valid, {"Lone"}},
      {"jungle all invalid", broken, valid, {"Default One", "Default Two"}},
      {"jungle not a pack", "[1,2]", valid, {"Default One", "Default Two"}},
      {"jungle not UTF-8", "{\"roster\":[{\"name\":\"\xff\"}]}", valid, {"Default One", "Default Two"}},
      {"only default", std::nullopt, valid, {"Default One", "Default Two"}},
      {"both broken", broken, "{", names_of(builtin_roster())},
  };
  for (const auto& c : cases) {
    TempDir ui;
    if (c.jungle) ui.write("packs/jungle/pack.json", *c.jungle);
    if (c.deflt) ui.write("packs/default/pack.json", *c.deflt);
    EXPECT_EQ(names_of(load_roster(ui.path())), c.want) << c.what;
  }
  TempDir empty;
  EXPECT_EQ(names_of(load_roster(empty.path() / "missing")), names_of(builtin_roster()));
}

TEST(Roster, ThemedPackOnDisk) {
  auto roles = load_roster(std::filesystem::path(PELK_TEST_DATA) / "catalogue/ui");
  ASSERT_EQ(roles.size(), 3u);
  EXPECT_EQ(names_of(roles), (std::vector<std::string>{"Tracker", "Machete", "O'Neil"}));
  EXPECT_EQ(roles[0].lane, "READ");
  EXPECT_EQ(roles[0].does, "reads the trail: code, logs, docs.");
  EXPECT_EQ(roles[1].lane, "WRITE");
  // The duplicate-free slug from the data file is kept exactly as written.
  EXPECT_EQ(roles[2].slug, "oneil-2");
}

}  // namespace
}  // namespace pelk
