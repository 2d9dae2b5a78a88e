// The parts of a Claude Code start that are plain text: the hook command and
// settings, the argument list, the user line, pictures and the environment.
#include <gmock/gmock.h>

#include "base/process.h"
#include "claude_fixture.h"
#include "db/db.h"
#include "sessions/agent_env.h"
#include "sessions/claude_command.h"
#include "sessions/pictures.h"
#include "sessions/pumps.h"

namespace pelk::testing {
namespace {

using ::testing::ElementsAre;

// hook_command puts double quotes around the path and appends " hook".
TEST(HookCommand, QuotesThePathSoTheShellRunsExactlyThatProgram) {
  EXPECT_EQ(hook_command("/opt/pelk/bin/pelk"), "\"/opt/pelk/bin/pelk\" hook");
  // A folder whose name holds every character that keeps a meaning inside
  // double quotes; the shell must still run the program with the one word.
  TempDir tmp;
  fs::path odd = tmp.path / "a \"b\" \\c $HOME `id` d";
  fs::create_directories(odd);
  fs::path program = odd / "pelk";
  fs::path out = tmp.path / "args";
  {
    std::ofstream f(program);
    // The script writes each argument it receives followed by "|", so "hook|" proves that exactly
    // one argument arrived and the path was neither split nor expanded.
    f << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << out.string() << "'\n";
  }
  // Without owner execute permission, sh could not start the script.
  fs::permissions(program, fs::perms::owner_all);
  // sh -c reads the hook command exactly as a shell-run hook would.
  auto r = run_process(SpawnOptions{{"sh", "-c", hook_command(program)}}, {}, test::kEventWaitMs);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->status.code, 0) << r->err;
  std::ifstream in(out);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(args, "hook|");
}

TEST(HookSettings, OneCommandHookForEveryTool) {
  // One PreToolUse entry matches every tool ("*") and runs the given command with a timeout of
  // 660. Keys come out in alphabetical order, and the quotes of the command are escaped inside the
  // JSON string.
  EXPECT_EQ(hook_settings("\"/p/pelk\" hook"),
            "{\"hooks\":{\"PreToolUse\":[{\"hooks\":[{\"command\":\"\\\"/p/pelk\\\" hook\",\"timeout\":660,"
            "\"type\":\"command\"}],\"matcher\":\"*\"}]}}");
}

TEST(ClaudeArgs, ResumeAndModelComeLastInThatOrder) {
  // The fields go in as "S", "P", the resume id "sid" and an empty model; the 20 items show where
  // each lands.
  ClaudeArgs a{"S", "P", std::string("sid"), std::string("")};
  auto v = claude_args(a);
  ASSERT_EQ(v.size(), 20u);
  EXPECT_EQ(v[8], "S");
  EXPECT_EQ(v[10], "");
  EXPECT_EQ(v[15], "P");
  // An empty model string is still passed as "--model" "", not dropped.
  EXPECT_THAT(std::vector<std::string>(v.begin() + 16, v.end()), ElementsAre("--resume", "sid", "--model", ""));
  // A set but empty variable gives an empty string, which is not the same as unset. A value
  // holding the stray \xff byte is refused as nullopt, just like an unset one.
  setenv("PELK_CLAUDE_MODEL", "", 1);
  EXPECT_EQ(claude_model_env(), std::optional<std::string>(""));
  setenv("PELK_CLAUDE_MODEL", "bad\xff", 1);
  EXPECT_EQ(claude_model_env(), std::nullopt);
  unsetenv("PELK_CLAUDE_MODEL");
  EXPECT_EQ(claude_model_env(), std::nullopt);
}

// Text alone and no pictures gives content as a plain string. With pictures, content becomes an
// array of the picture blocks, then a text block only if the text isn't blank; that text is kept
// unstripped.
TEST(UserLine, TextAloneOrPicturesThenTheTextWhenNotBlank) {
  Json pic = {{"source", {{"data", "QQ=="}, {"media_type", "image/png"}, {"type", "base64"}}}, {"type", "image"}};
  EXPECT_EQ(user_line("", {}), "{\"message\":{\"content\":\"\",\"role\":\"user\"},\"type\":\"user\"}");
  EXPECT_EQ(user_line("  ", {pic}),
            "{\"message\":{\"content\":[" + pic.dump() + "],\"role\":\"user\"},\"type\":\"user\"}");
  EXPECT_EQ(user_line(" look ", {pic, pic}),
            "{\"message\":{\"content\":[" + pic.dump() + "," + pic.dump() +
                ",{\"text\":\" look \",\"type\":\"text\"}],\"role\":\"user\"},\"type\":\"user\"}");
}

TEST(Pictures, ChecksInOrderAndMakesImageBlocks) {
  Json ok = {{"type", "image/jpeg"}, {"data", "/9j/4AAQ+="}};
  // Checks run in order: type first (exact lower-case PNG, JPEG, GIF or WebP, so image/jpg fails),
  // then size (missing or empty data counts as a size error), then whether the base64 is whole
  // (line feeds, a data-URL prefix and "-" or "_" all fail).
  struct Case {
    Json picture;
    std::string error;
  } cases[] = {
      {{{"type", "image/JPEG"}, {"data", "QQ=="}}, "Pictures can be PNG, JPEG, GIF or WebP."},
      {{{"type", "image/jpg"}, {"data", "QQ=="}}, "Pictures can be PNG, JPEG, GIF or WebP."},
      {{{"data", "QQ=="}}, "Pictures can be PNG, JPEG, GIF or WebP."},
      {{{"type", "image/png"}, {"data", ""}}, "A picture can be 5 MB at most."},
      {{{"type", "image/png"}}, "A picture can be 5 MB at most."},
      {{{"type", "image/png"}, {"data", std::string(6990507, 'A')}}, "A picture can be 5 MB at most."},
      {{{"type", "image/png"}, {"data", "QQ==\n"}}, "That picture didn't come through whole. Paste it again."},
      {{{"type", "image/gif"}, {"data", "data:image/gif;base64,QQ"}},
       "That picture didn't come through whole. Paste it again."},
      {{{"type", "image/webp"}, {"data", "ab-_"}}, "That picture didn't come through whole. Paste it again."},
  };
  for (const auto& c : cases) {
    auto r = check_pictures(c.picture);
    ASSERT_FALSE(r.ok()) << c.picture.dump().substr(0, 80);
    EXPECT_EQ(r.error().text, c.error) << c.picture.dump().substr(0, 80);
  }
  // The size limit falls exactly between 6990506 and 6990507 characters of data.
  EXPECT_TRUE(check_pictures({{"type", "image/png"}, {"data", std::string(6990506, 'A')}}).ok());
  // A valid picture becomes an image block whose base64 source takes its media_type from the
  // picture's type.
  EXPECT_EQ(*check_pictures(ok),
            (Json{{"source", {{"data", "/9j/4AAQ+="}, {"media_type", "image/jpeg"}, {"type", "base64"}}},
                  {"type", "image"}}));

  // Input that is not an array, such as an object or a string, yields an empty list rather than an
  // error.
  EXPECT_TRUE(check_picture_count(Json::object())->empty());
  EXPECT_TRUE(check_picture_count("x")->empty());
  EXPECT_EQ(check_picture_count(Json::array({ok, ok, ok, ok, ok}))->size(), 5u);
  // The sixth entry trips the count error, though 1 is no picture at all, so the count is checked
  // before any entry's contents.
  EXPECT_EQ(check_picture_count(Json::array({ok, ok, ok, ok, ok, 1})).error().text,
            "Five pictures at most in one message.");
  // Within the count, each entry is checked, and the first entry that fails gives the error.
  EXPECT_EQ(check_picture_count(Json::array({ok, {{"type", "image/bmp"}}})).error().text,
            "Pictures can be PNG, JPEG, GIF or WebP.");
}

TEST(ExitWatch, KeepsAboutTwoThousandBytesOfErrorOutputAndShowsFourHundred) {
  std::string collected;
  // Each line adds 99 characters plus a line feed; at 100 bytes a line, collection stops after 20
  // lines, at 2000.
  for (int i = 0; i < 100; ++i) collect_stderr_line(collected, std::string(99, 'e'));
  EXPECT_EQ(collected.size(), 2000u) << "the first 20 lines with their line feeds";
  std::string near(1990, 'x');
  // Kept whole: 1990 + 150 + 1 line feed = 2141.
  collect_stderr_line(near, std::string(150, 'y'));
  EXPECT_EQ(near.size(), 1990u + 151u) << "a line started below the limit is kept whole";

  ExitStatus failed{1, 0}, clean{0, 0}, killed{-1, 9};
  // The trailing line feed is dropped; past 400 characters the text is cut to 400 and "…" is
  // added.
  EXPECT_EQ(went_below_text("Rook", failed, false, "boom\n"), "Rook went below: boom");
  EXPECT_EQ(went_below_text("Rook", failed, false, collected), "Rook went below: " + collected.substr(0, 400) + "…");
  // A process ended by a signal still gets the message.
  EXPECT_EQ(went_below_text("Rook", killed, false, "oom\n"), "Rook went below: oom");
  // A clean exit posts nothing, even with output on stderr.
  EXPECT_EQ(went_below_text("Rook", clean, false, "warning\n"), std::nullopt);
  EXPECT_EQ(went_below_text("Rook", failed, true, "boom\n"), std::nullopt) << "a stopped process posts nothing";
  // Output that is only whitespace also posts nothing.
  EXPECT_EQ(went_below_text("Rook", failed, false, " \n\n"), std::nullopt);
}

// The variables, in order, that agent_env gives the member.
std::vector<std::pair<std::string, std::string>> env_for(Hub& hub, const std::string& id) {
  CrewMember member;
  {
    // The database lock is released at the end of this block, before agent_env runs.
    auto db = test::lock_db(hub);
    member = **db->get_member(id);
  }
  auto env = agent_env(hub, member, "tok");
  EXPECT_TRUE(env.ok());
  return env.ok() ? *env : EnvList{};
}

// The first five variables come in a fixed order; anything that depends on the engine comes after
// them.
TEST_F(HubTest, AgentEnvironmentInOrder) {
  add_island("i1", "Reef");
  add_member("c1", "Cora", "claude");
  add_member("c2", "Cid", " claude --flag");
  add_member("g1", "Gus", "gemini");
  add_member("x1", "Xan", "nothing-known");
  std::string old_path = getenv("PATH");
  const std::string bin = std::filesystem::path(PELK_BIN).parent_path().string();  // the engine's folder
  // The result below is bin:bin:bin: the engine's folder is put in front even though PATH already
  // holds it twice.
  setenv("PATH", (bin + ":" + bin).c_str(), 1);
  setenv("ANTHROPIC_API_KEY", "", 1);
  unsetenv("ANTHROPIC_BASE_URL");
  setenv("ANTHROPIC_MODEL", "m", 1);
  setenv("GEMINI_API_KEY", "g", 1);

  auto env = env_for(*hub, "c1");
  ASSERT_GE(env.size(), 5u);
  EXPECT_EQ(env[0], std::make_pair(std::string("PATH"), bin + ":" + bin + ":" + bin))
      << "the engine's folder first, even when PATH names it already";
  EXPECT_EQ(env[1], std::make_pair(std::string("PELK_SOCK"), test::agent_sock_of(*hub)));
  EXPECT_EQ(env[2], std::make_pair(std::string("PELK_AGENT"), std::string("c1")));
  EXPECT_EQ(env[3], std::make_pair(std::string("PELK_TOKEN"), std::string("tok")));
  EXPECT_EQ(env[4], std::make_pair(std::string("PYTHONDONTWRITEBYTECODE"), std::string("1")));
  auto names = [](const EnvList& e) {
    std::vector<std::string> n;
    for (size_t i = 5; i < e.size(); ++i) n.push_back(e[i].first + "=" + e[i].second);
    return n;
  };
  // An empty API key is still passed on.
  EXPECT_THAT(names(env), ::testing::Contains("ANTHROPIC_API_KEY="));
  EXPECT_EQ(names(env).back(), "ANTHROPIC_MODEL=m");
  // A leading space and an extra flag don't stop the member being taken as claude.
  EXPECT_EQ(names(env_for(*hub, "c2")).back(), "ANTHROPIC_MODEL=m") << "its engine word is claude";
  EXPECT_THAT(names(env_for(*hub, "g1")), ::testing::Contains("GEMINI_API_KEY=g"));
  EXPECT_THAT(names(env_for(*hub, "g1")), ::testing::Not(::testing::Contains("ANTHROPIC_MODEL=m")));
  // An unknown engine word gets none of the variables after the first five.
  EXPECT_TRUE(names(env_for(*hub, "x1")).empty());

  unsetenv("PATH");
  // With PATH unset, the engine's folder alone becomes PATH.
  EXPECT_EQ(env_for(*hub, "c1")[0].second, bin);
  test::set_agent_sock(*hub, "tcp:127.0.0.1:4242");
  // PELK_SOCK gives whatever address the hub holds, a tcp: form included.
  EXPECT_EQ(env_for(*hub, "c1")[1].second, "tcp:127.0.0.1:4242");
  // The process environment is shared with the other tests, so each variable changed here is
  // restored or removed.
  setenv("PATH", old_path.c_str(), 1);
  unsetenv("ANTHROPIC_API_KEY");
  unsetenv("ANTHROPIC_MODEL");
  unsetenv("GEMINI_API_KEY");
}

}  // namespace
}  // namespace pelk::testing
