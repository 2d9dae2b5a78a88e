// How tool calls show in the chat and where they put a member.
#include <gtest/gtest.h>

#include "base/json.h"
#include "sessions/tool_activity.h"

using namespace pelk;

namespace {

TEST(ToolActivity, StationsInTheirOrder) {
  struct {
    const char* tool;
    const char* input;
    const char* station;
    const char* label;
  } cases[] = {
      {"Read", "{}", "chart", "reading"},
      {"MultiEdit", "{}", "work", "writing code"},
      {"TodoWrite", "{}", "helm", "giving orders"},
      {"WebSearch", "{}", "bow", "researching"},
      {"Bash", R"({"command":"pelk todo done 3 --proof 'npm test'"})", "cannons", "running tests"},
      {"Bash", R"({"command":"   pelk order Scout look"})", "helm", "giving orders"},
      {"Bash", R"({"command":"pelk"})", "hatch", "building"},
      {"Bash", R"({"command":"make"})", "hatch", "building"},
      {"mcp__x__y", "{}", "hatch", "working"},
  };
  for (auto& c : cases) {
    auto [station, label] = tool_station(c.tool, *parse_json(c.input));
    EXPECT_EQ(station, c.station) << c.tool << " " << c.input;
    EXPECT_EQ(label, c.label) << c.tool << " " << c.input;
  }
}

TEST(ToolActivity, VerbsAndArguments) {
  const std::string work = "/m/reef";
  struct {
    const char* tool;
    const char* input;
    const char* verb;
    std::string arg;
  } cases[] = {
      {"Read", R"({"file_path":"/m/reef/src/a.c"})", "Read", "src/a.c"},
      {"Edit", R"({"file_path":"/m/reefs/a.c"})", "Edited", "s/a.c"},  // a plain prefix test
      {"Write", R"({"file_path":"/elsewhere/a.c"})", "Wrote", "/elsewhere/a.c"},
      {"LS", R"({"file_path":"","path":"/m/reef\\x"})", "Listed", "\\x"},
      {"Bash", R"({"command":"make all"})", "Ran", "make all"},
      {"Grep", R"({"pattern":"TODO"})", "Searched", "TODO"},
      {"Task", R"({"description":"look around"})", "Sent a hand", "look around"},
      {"TodoWrite", R"({"todos":[{"status":"completed","content":"a"},{"content":" "},{"content":"c"}]})",
       "Planned", "1 of 3 done"},
      {"TodoWrite", R"({"todos":[]})", "Planned", ""},
      {"NotebookRead", R"({"file_path":"/m/reef/n.ipynb"})", "Read", ""},
      {"Mystery", "{}", "Used", ""},
  };
  for (auto& c : cases) {
    Json in = *parse_json(c.input);
    EXPECT_EQ(tool_verb(c.tool), c.verb) << c.tool;
    EXPECT_EQ(tool_arg(c.tool, in, work), c.arg) << c.tool << " " << c.input;
  }
  EXPECT_EQ(tool_arg("Bash", {{"command", std::string(200, 'x')}}, work), std::string(160, 'x') + "\u2026");
}

TEST(ToolActivity, ResultSummaries) {
  struct {
    const char* tool;
    const char* content;
    bool is_error, blocked;
    const char* want;
  } cases[] = {
      {"Bash", "PreToolUse: hook error: Look-lane members can't write.", false, true, "Look-lane members can't write."},
      {"Bash", "PreToolUse: refused", false, true, "PreToolUse: refused"},
      {"Bash", "\n  \n\t\nboom\nmore", true, false, "boom"},
      {"Bash", " \n\n", true, false, "failed"},
      {"Bash", "compiling\nok 3 tests\n\n", false, false, "ok 3 tests"},
      {"Bash", "", false, false, "done"},
      {"Read", "a\n\nc", false, false, "3 lines"},
      {"Read", "", false, false, "0 lines"},
      {"Grep", "a\n\nb\n \nc", false, false, "3 hits"},
      {"Edit", "whatever", false, false, "done"},
  };
  for (auto& c : cases) EXPECT_EQ(result_summary(c.tool, c.content, c.is_error, c.blocked), c.want) << c.content;
}

TEST(ToolActivity, TodoItemsAndBlocks) {
  EXPECT_EQ(todo_item_json(*parse_json(R"({"content":"  Ship it  ","status":""})")),
            (Json{{"st", ""}, {"text", "Ship it"}}));
  EXPECT_EQ(todo_item_json(*parse_json(R"({"content":"x"})")), (Json{{"st", "pending"}, {"text", "x"}}));
  EXPECT_FALSE(todo_item_json(*parse_json(R"({"content":"  "})")));
  EXPECT_FALSE(todo_item_json(Json("x")));
  EXPECT_EQ(block_texts(*parse_json(R"([{"type":"text","text":"a"},{"type":"image"},{"text":"b"},"c"])")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(count_done_todos(*parse_json(R"([{"status":"completed"},{"status":"done"},"completed"])")), 1u);
}

}  // namespace
