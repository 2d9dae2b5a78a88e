/*
 * Checks the shell-screening helpers one at a time: masking quoted text, splitting commands into
 * pieces and words, matching list entries, judging option words, spotting test and radio commands,
 * offering grants, and tokenizing the shell's own words. Most tests are tables of input and
 * expected result pushed through one function. The `PathsEscape` fixture instead judges commands
 * against the real folder of links that `LaneFolder` builds. Only tests that add links change that
 * folder, and each test gets a fresh one.
 */
#include <gtest/gtest.h>

#include "lanes/command_lists.h"
#include "lanes/judge.h"
#include "lanes/shell_rules.h"
#include "lanes/shell_tokens.h"
#include "lanes_fixture.h"

namespace pelk {
namespace {

using testing::LaneFolder;
using Words = std::vector<std::string_view>;

// `mask_shell_text` drops the quotes and turns each shell-special character inside single quotes
// into `_`, so `'a;b'` becomes `a_b` and no longer splits. `$?` becomes `0`, and a lone `$` at the
// end of double-quoted text becomes `_`. A `$` name outside quotes stays as it is. Text it can't
// mask gives nullopt: an open quote, a backslash outside quotes, `$HOME`, `\"` or a backtick
// inside double quotes.
TEST(Mask, QuotesAndDollars) {
  struct {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"'", std::nullopt},
      {"\"", std::nullopt},
      {"echo 'a;b'", "echo a_b"},
      {"echo '$x'", "echo _x"},
      {"echo $?", "echo 0"},
      {"echo $", "echo $"},
      {"echo $HOME", "echo $HOME"},
      {"ls a\\b", std::nullopt},
      {"echo 'open", std::nullopt},
      {"grep 'a|b' f", "grep a_b f"},
      {"echo \"$HOME\"", std::nullopt},
      {"echo \"$?\"", "echo 0"},
      {"echo \"a$\"", "echo a_"},
      {"echo \"a$", std::nullopt},
      {"echo \"a\\nb\"", "echo a\\nb"},
      {"echo \"a\\\"b\"", std::nullopt},
      {"echo \"a\\", std::nullopt},
      {"echo \"`id`\"", std::nullopt},
      {"echo '`id`'", "echo _id_"},
      {"echo \"a'b\" 'c\"d'", "echo a'b c\"d"},
      {"echo '(x) {y} [z] *?<>&|;'", "echo _x_ _y_ _z_ _______"},
      {"echo 'a\nb'", "echo a_b"},
      {"echo 'a\\b'", "echo a\\b"},
  };
  // Each row's input is streamed on failure, so the failing case names itself.
  for (auto& c : cases) EXPECT_EQ(mask_shell_text(c.in), c.want) << c.in;
}

// `is_plain_command` accepts `~`, `!`, `#` and `%`, but rejects tab, wildcards, separators, `$`,
// parentheses, redirections, brackets, braces and backticks. It also rejects DEL and the C1
// controls U+0085 and U+009F.
TEST(Plain, PiecesAndPrefixes) {
  EXPECT_TRUE(is_plain_command(""));
  EXPECT_TRUE(is_plain_command("git log -n 3 --format=%h ~ ! #"));
  for (const char* bad : {"a\tb", "ls *", "a;b", "a|b", "a&b", "$x", "a(b", "a)", "a<b", "a>b",
                          "a?", "[a]", "`a`", "{a}", "a\x7f", "a\u0085b", "a\u009fb"}) {
    EXPECT_FALSE(is_plain_command(bad)) << bad;
  }
  // The no-break space U+00A0 is plain here, but it never counts as a word boundary for
  // `prefix_matches`.
  EXPECT_TRUE(is_plain_command("a\u00a0b"));
  // Pieces are cut at `;`, `&&`, `|`, `&` and `||` and trimmed, and empty pieces are dropped, so
  // `;;` yields none.
  EXPECT_EQ(command_pieces("a; b&&c|d"), (Words{"a", "b", "c", "d"}));
  EXPECT_EQ(command_pieces(";;"), Words{});
  EXPECT_EQ(command_pieces(" x || y ;"), (Words{"x", "y"}));
  // Words split on ordinary spaces, the ideographic space U+3000 and the no-break space alike.
  EXPECT_EQ(command_words("  a\u3000b\u00a0 c "), (Words{"a", "b", "c"}));

  // An entry ending in a space matches a command that is exactly the entry's word, so `cat`
  // matches `cat `. An entry without one must be followed by an ordinary space or the end, so
  // `lsblk` and `git statusx` fail.
  struct {
    const char* command;
    const char* entry;
    bool want;
  } cases[] = {
      {"cat", "cat ", true},         {"catalog", "cat ", false},   {"cat x", "cat ", true},
      {"git status", "git status", true}, {"git status -s", "git status", true},
      {"git statusx", "git status", false}, {"lsblk", "ls", false}, {"ls", "ls", true},
      {"ls\u00a0/", "ls", false},    {"npm install", "npm install", true},
      {"npm installx", "npm install", false},
  };
  for (auto& c : cases) EXPECT_EQ(prefix_matches(c.command, c.entry), c.want) << c.command;
}

// `words_stay_inside` is false for absolute paths, `~`, `..` segments (quoted or not, and inside
// `--opt=` values), glued option paths such as `-I/usr`, and drive-like `d:foo`. Backslash words
// depend on what follows: `\(a` and `\.git` pass, but `\d`, `\.` and `\Windows` fail.
TEST(WordsStayInside, Table) {
  struct {
    const char* in;
    bool want;
  } cases[] = {
      {"", true},
      {"cat src/a.c", true},
      {"grep -rn foo .", true},
      {"--out=../x", false},
      {"-I/usr", false},
      {"--dir=/tmp", false},
      {"--dir=src/x", true},
      {"d:foo", false},
      {"~/x", false},
      {"~", false},
      {"/etc", false},
      {"\"../x\"", false},
      {"'\"..\"'", false},
      {"a/../b", false},
      {"a/..b", true},
      {"..", false},
      {"grep \\(a", true},
      {"grep \\d+", true},
      {"grep \\d", false},
      {"grep \\.", false},
      {"grep \\.git", true},
      {"grep \\.a/b", false},
      {"grep \\", false},
      {"grep \\Windows", false},
      {"grep \\(a/b", false},
      {"-", true},
      {"-/", false},
      {"--x/y", true},
  };
  for (auto& c : cases) EXPECT_EQ(words_stay_inside(c.in), c.want) << c.in;
}

// Long options match by prefix once the prefix is long enough: `--outp` counts as `--output`, but
// `--e` does not count. Combined short flags are searched too (`-iL`, `-rR`). `git branch` is
// flagged when given a name or `-D`, but not for listing flags. `gitx` is not git.
TEST(DangerousOptions, Table) {
  struct {
    const char* in;
    bool want;
  } cases[] = {
      {"git log --ext", true},          {"git log --e", false},
      {"git log --output=x", true},     {"git diff --output x", true},
      {"git diff --outp", true},        {"git diff --ext-diff", true},
      {"git -c core.pager=x log", true}, {"git log --upload", true},
      {"git branch", false},            {"git branch -D x", true},
      {"git branch -a -vv", false},     {"git branch --show-current", false},
      {"git branch x", true},           {"gitx --output", false},
      {"rg --pre cat x", true},         {"rg -L x", true},
      {"rg -iL x", true},               {"rg --follow x", true},
      {"rg --foll x", true},            {"rg -l x", false},
      {"grep -r x", false},             {"grep -R x", true},
      {"grep -rR x", true},             {"grep --dereference x", true},
      {"find", false},                  {"find . -name x", false},
      {"find . -delete", true},         {"find . -exec=rm", true},
      {"find -L .", true},              {"sort -nr", false},
      {"sort -To x", true},             {"sort -o x", true},
      {"sort --temporary-dir=x", true}, {"uniq a b", true},
      {"uniq - a", true},               {"uniq -c a", false},
      {"tree -o x", true},              {"tree -a", false},
      {"file -C", true},                {"file --compile=x", true},
      {"file -b x", false},             {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(has_dangerous_option(c.in), c.want) << c.in;
}

// The trimmed command is searched for a test runner's name, case-sensitively. So
// `./run_pytest_suite.sh` counts, while `npm run test` and `NPM TEST` do not.
TEST(TestCommands, Substrings) {
  EXPECT_TRUE(is_test_command("  npm test  "));
  EXPECT_TRUE(is_test_command("cd app && npm test -- --watch=false | tail"));
  EXPECT_TRUE(is_test_command("npx vitest run"));
  EXPECT_TRUE(is_test_command("./run_pytest_suite.sh"));
  EXPECT_FALSE(is_test_command("npm run test"));
  EXPECT_FALSE(is_test_command("NPM TEST"));
  EXPECT_FALSE(is_test_command(""));
}

// Every piece must pass the list: one bad piece (`rm x`) fails the whole command. `2>/dev/null`
// and `2>&1` pass only as whole words. Unquoted wildcards, `$(...)`, backticks and paths leaving
// the folder fail on both lists. The edit list accepts some commands the look list doesn't, such
// as `git branch`, `pytest` and `python3 --version`.
TEST(CommandLists, Allowed) {
  struct {
    const char* in;
    bool look, edit;
  } cases[] = {
      {"git status", true, true},
      {"git status && git diff", true, true},
      {"git status; rm x", false, false},
      {"git branch", false, true},
      {"git branch -D x", false, false},
      {"cat a.txt 2>/dev/null", true, true},
      {"cat a.txt 2>/dev/null | wc -l", true, true},
      {"cat a.txt 2>/dev/nullx", false, false},
      {"cat a.txt 2>/dev/null/x", false, false},
      {"cat a 2>/dev/null\u00a0x", false, false},
      {"cat a > b", false, false},
      {"ls *", false, false},
      {"ls '*'", true, true},
      {"cargo test 2>&1 | tail -20", false, true},
      {"cargo test 2>&1x", false, false},
      {"find . -name '*.c'", true, true},
      {"find . -delete", false, false},
      {"grep -rn 'fn main' src", true, true},
      {"cat $(id)", false, false},
      {"cat `id`", false, false},
      {"echo $?", true, true},
      {"echo $HOME", false, false},
      {"ls\tsrc", false, false},
      {"", false, false},
      {";", false, false},
      {"cat /etc/passwd", false, false},
      {"cat ../x", false, false},
      {"pelk todo list", true, true},
      {"pytest -q", false, true},
      {"python3 --version", false, true},
      {"python3 -c 1", false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(command_allowed(c.in, LOOK_COMMANDS), c.look) << c.in;
    EXPECT_EQ(command_allowed(c.in, EDIT_COMMANDS), c.edit) << c.in;
  }
  // Only the redirect text is removed, and its surrounding spaces stay. So `a 2>/dev/null
  // 2>/dev/null;b` becomes `a  ;b` with two spaces.
  EXPECT_EQ(drop_harmless_redirects("a 2>/dev/null 2>/dev/null;b 2>&1|c 2>&1"), "a  ;b |c ");
  // A longer word that merely begins with a harmless redirect is left whole.
  EXPECT_EQ(drop_harmless_redirects("a 2>/dev/nulls 2>&12"), "a 2>/dev/nulls 2>&12");
}

// `is_radio_command` takes the masked text, and nullopt (text that couldn't be masked) is never
// radio. `pelk` alone and `pelk --help` count; the `serve` and `hook` modes and a capitalized
// subcommand don't.
TEST(CommandLists, Radio) {
  EXPECT_TRUE(is_radio_command(std::string_view("pelk")));
  // Masking keeps the separators inside the quoted proof from splitting the command. An unquoted
  // `;` (next line) does split it.
  EXPECT_TRUE(is_radio_command(mask_shell_text("pelk todo done 1 --proof 'a; b | c'")));
  EXPECT_FALSE(is_radio_command(mask_shell_text("pelk todo; rm -rf x")));
  EXPECT_FALSE(is_radio_command(mask_shell_text("pelkx")));
  EXPECT_FALSE(is_radio_command(std::nullopt));
  EXPECT_TRUE(is_radio_command(std::string_view("pelk bottle Scout 'look here'")));
  // The engine's other modes are not the radio.
  EXPECT_FALSE(is_radio_command(std::string_view("pelk serve --data /tmp/x --port 0")));
  EXPECT_FALSE(is_radio_command(std::string_view("pelk hook")));
  EXPECT_TRUE(is_radio_command(std::string_view("pelk --help")));
  EXPECT_FALSE(is_radio_command(std::string_view("pelk Todo list")));
  EXPECT_FALSE(command_allowed("pelk serve --data x", LOOK_COMMANDS));
  EXPECT_TRUE(command_allowed("pelk todo list && git status", LOOK_COMMANDS));
}

// `offer_command_grant` always offers a `Command` grant. For commands like `npm install` or `git
// commit` the offer is the first two words with spaces collapsed; any other shape gets `exact:`
// plus the whole command. Plain assignments and bare `command` words before the program stay in a
// prefix grant. A quoted value, `-p`, an option before the subcommand, a path to the program or a
// missing subcommand falls back to `exact:`.
TEST(CommandLists, OfferedGrants) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"npm install lodash", "npm install"},
      {"git commit -m 'x y'", "git commit"},
      {"node script.js", "exact:node script.js"},
      {"./run.sh go", "exact:./run.sh go"},
      {"make", "exact:make"},
      {"make -j8", "exact:make -j8"},
      {"make my_target", "exact:make my_target"},
      {"make a.out", "exact:make a.out"},
      {"/usr/bin/git commit", "exact:/usr/bin/git commit"},
      {"bash.exe -c x", "exact:bash.exe -c x"},
      {"  cargo   build  --release ", "cargo build"},
      {"", "exact:"},
      // Assignments and `command` before the program stay in the grant.
      {"GIT_PAGER=cat git log --oneline -5", "GIT_PAGER=cat git log"},
      {"GIT_EDITOR=true git rebase --continue", "GIT_EDITOR=true git rebase"},
      {"CI=true npm test", "CI=true npm test"},
      {"A=1  B=2 cargo build --release", "A=1 B=2 cargo build"},
      {"command git log", "command git log"},
      {"command command git log", "command command git log"},
      {"GIT_PAGER=cat command git status", "GIT_PAGER=cat command git status"},
      {"command -p git log", "exact:command -p git log"},
      {"command git --no-pager log", "exact:command git --no-pager log"},
      {"GIT_PAGER='less -R' git log", "exact:GIT_PAGER='less -R' git log"},
      {"X=\"a\" git log", "exact:X=\"a\" git log"},
      {"GIT_PAGER=cat git", "exact:GIT_PAGER=cat git"},
      {"GIT_PAGER=cat", "exact:GIT_PAGER=cat"},
      {"command git", "exact:command git"},
      {"X=1 /usr/bin/git log", "exact:X=1 /usr/bin/git log"},
      // Other wrappers take words of their own before the program.
      {"flock lock git log", "exact:flock lock git log"},
      {"su root -c x", "exact:su root -c x"},
      {"nohup git log", "exact:nohup git log"},
  };
  for (auto& c : cases) {
    Grant g = offer_command_grant(c.in);
    EXPECT_EQ(g.kind, Grant::Kind::Command);
    EXPECT_EQ(g.text, c.want) << c.in;
  }
  // Underscore counts as an other character, while letters of either case, digits and `-` do not.
  EXPECT_TRUE(word_has_other_chars("a_b"));
  EXPECT_FALSE(word_has_other_chars("a-B9"));
}

// `shell_words` removes quotes and joins adjacent quoted parts into one word, and splits at
// separators. Inside double quotes a backslash escapes `"` and `$`, but before `x` it stays. `''`
// gives an empty word, and an unclosed quote yields the rest as a word.
TEST(ShellWords, QuotingRules) {
  using S = std::vector<std::string>;
  EXPECT_EQ(shell_words("cat 'sec ret' \"a b\" c\\ d e'f'\"g\""),
            (S{"cat", "sec ret", "a b", "c d", "efg"}));
  EXPECT_EQ(shell_words("a;b|c&&d"), (S{"a", "b", "c", "d"}));
  EXPECT_EQ(shell_words("echo \"a\\\"b\\$c\\x\""), (S{"echo", "a\"b$c\\x"}));
  EXPECT_EQ(shell_words("'' x"), (S{"", "x"}));
  EXPECT_EQ(shell_words("'open"), (S{"open"}));
}

// `escapes` fills placeholders such as `{root}` and `{data}` in the masked text and judges it from
// `dir.m`. `raw`, when given, is the unmasked command whose own words are checked as well. `data`
// replaces `dir.data` as the engine's data folder.
class PathsEscape : public ::testing::Test {
 protected:
  LaneFolder dir;
  bool escapes(const char* masked, std::optional<std::string_view> raw = std::nullopt,
               std::filesystem::path data = {}) {
    return command_paths_escape(dir.fill(masked), dir.m, data.empty() ? dir.data : data, raw);
  }
};

// Options that take file names from input (`--files0-from`, `-T`, `--stdin`, `zip -@`, `cpio -o`)
// are flagged, and so are recursive walks that follow links. `-L` alone or `-R` alone is not. An
// abbreviation the tool itself finds ambiguous is not flagged, since the tool rejects it.
TEST(DangerousOptions, NamesFromInputAndWalksThatFollowLinks) {
  struct {
    const char* in;
    bool want;
  } cases[] = {
      {"find -files0-from -", true},      {"find . -files0-from=x", true},
      {"find . -name x", false},          {"wc --files0-from=-", true},
      {"wc --files0=x", true},            {"wc -l x", false},
      {"du --files0-from=x", true},       {"du -sh x", false},
      {"du -L x", true},                  {"du -sL x", true},
      {"du --dereference x", true},       {"du --dereference-args x", false},
      {"du --deref x", false},  // ambiguous to du (--dereference, --dereference-args): refused
      {"du --dereference-a x", false},    {"du --f=x", true},
      {"wc -c --f=-", true},              {"wc --fi -", true},
      {"sort --o=x y", true},             {"sort --ou x y", true},
      {"sort --t=d y", true},             {"sort --co=gzip y", true},
      {"sort --c y", false},  // --check or --compress-program: refused
      {"sort --output-x y", false},       {"grep -r --der x .", true},
      {"grep -r --de x .", false},        {"ls -R --dereference", true},
      {"ls --rec -L", true},              {"ls --d -R", false},
      {"tar --file=x.tar -x", false},     {"tar -xf x.tar --files", true},
      {"tar cf x --checkpoint=9 .", false}, {"tar cf x --checkpoint-a=exec=y .", true},
      {"tar cf x --ab /x", true},         {"make --f=x", true},
      {"make --e x", false},  // --environment-overrides or --eval: refused
      {"man --pag=x ls", true},           {"man --p ls", false},
      {"pip install --us x", false},      {"pip install --user x", true},
      {"pnpm add --g x", true},           {"yarn global add x", true},
      {"ls -LR .", true},                 {"ls -L -R", true},
      {"ls --dereference --recursive", true}, {"ls -R x", false},
      {"ls -L x", false},                 {"ls -la", false},
      {"git add --pathspec-from-file=-", true}, {"git log --stdin", true},
      {"git diff --stat", false},         {"tar cf x -T list", true},
      {"tar --files-from=list -cf x", true}, {"tar czf x src", false},
      {"tar chf x src", true},            {"cp -rL a b", true},
      {"cp -r a b", false},               {"cp -L a b", false},
      {"tree -l", true},                  {"tree -L 2", false},
      {"zip -@ x", true},                 {"rsync -aL a b", true},
      {"rsync -a a b", false},            {"cpio -o", true},
  };
  for (auto& c : cases) EXPECT_EQ(has_dangerous_option(c.in), c.want) << c.in;
}

// Token text is each word after quote removal and `$'...'` decoding. Redirections, separators and
// parentheses split words, and the words inside `$(...)` and backticks become tokens of their own.
// Comments, here-doc bodies and their end words are dropped, while a here-string's word is kept.
TEST(ShellTokens, QuotesEscapesAndExpansions) {
  auto texts = [](std::string_view command) {
    std::vector<std::string> out;
    for (auto& t : shell_tokens(command)) out.push_back(t.text);
    return out;
  };
  using S = std::vector<std::string>;
  EXPECT_EQ(texts("cat $'a\\057b\\x2fc' d''ata \"da\"ta da\\ta"), (S{"cat", "a/b/c", "data", "data", "data"}));
  EXPECT_EQ(texts("cat<in>out;(cd x)|wc"), (S{"cat", "in", "out", "cd", "x", "wc"}));
  EXPECT_EQ(texts("x=$(cat /a/./b) `ls y`"), (S{"x=", "cat", "/a/./b", "ls", "y"}));
  EXPECT_EQ(texts("echo hi # cat /x"), (S{"echo", "hi"}));
  EXPECT_EQ(texts("cat > f <<'EOF' && wc\n/a/b c\nEOF\ncat x"), (S{"cat", "f", "wc", "cat", "x"}));
  // With `<<-` the end word may be tab-indented, and both stacked bodies are skipped.
  EXPECT_EQ(texts("cat <<-X <<Y\n\t/a\n\tX\n/b\nY\nls"), (S{"cat", "ls"}));
  EXPECT_EQ(texts("cat <<< /a/b"), (S{"cat", "/a/b"}));
  // The flags on this row: `command` marks the word in command position, which an assignment
  // before it doesn't take. `glob` marks an unquoted wildcard, whose quoted twin gets an escaped
  // pattern. `unknown` marks a word holding a `$` expansion, and `tilde` only an unquoted `~`.
  auto t = shell_tokens("FOO=1 cd dat? 'dat?' \"$X/y\" ~/z '~'");
  ASSERT_EQ(t.size(), 7u);
  EXPECT_TRUE(t[1].command) << "an assignment keeps the command's place";
  EXPECT_FALSE(t[2].command);
  EXPECT_TRUE(t[2].glob);
  EXPECT_EQ(t[2].pattern, "dat?");
  EXPECT_FALSE(t[3].glob);
  EXPECT_EQ(t[3].pattern, "dat\\?");
  EXPECT_TRUE(t[4].unknown);
  EXPECT_TRUE(t[5].tilde);
  EXPECT_FALSE(t[6].tilde);
}

// In a cluster like `-xflink_secret`, the text after `f` is a file name. The masked and raw forms
// at the third row differ only in the hidden space.
TEST_F(PathsEscape, FileNamesInsideShortOptionClusters) {
  EXPECT_TRUE(escapes("grep -xflink_secret -"));
  EXPECT_TRUE(escapes("grep -ivflink_out"));
  EXPECT_TRUE(escapes("grep -x_sec ret", "grep -x'sec ret'"));
  EXPECT_FALSE(escapes("grep -xfREADME.md src"));
  EXPECT_FALSE(escapes("tail -n5 README.md"));
  // The word after a short option may be its file, dash and all.
  std::filesystem::create_symlink("../outside/secret.txt", dir.m / "-k");
  // After `-f`, the next word is its file even though it starts with a dash, and here that word is
  // the link `-k`.
  EXPECT_TRUE(escapes("grep -f -k src"));
  EXPECT_TRUE(escapes("grep -xf -k src"));
  EXPECT_FALSE(escapes("grep -f -x src"));  // names nothing
  EXPECT_FALSE(escapes("grep -k src"));     // an option, not a name
}


// Only names that exist on disk count: `new-file.txt` and `/nonexistent/x` pass, while the
// fixture's `dangling` and `loop` entries are judged as escaping.
TEST_F(PathsEscape, ExistingPathsOnly) {
  EXPECT_FALSE(escapes("cat src/main.c README.md inner/main.c"));
  EXPECT_FALSE(escapes("cat new-file.txt /nonexistent/x"));
  EXPECT_TRUE(escapes("cat link_secret"));
  EXPECT_TRUE(escapes("ls link_out/"));
  EXPECT_TRUE(escapes("cat {root}/outside/secret.txt"));
  EXPECT_TRUE(escapes("grep -o../outside/secret.txt"));
  EXPECT_TRUE(escapes("diff --from=link_secret x"));
  EXPECT_FALSE(escapes("grep --file=x -- -n"));
  EXPECT_TRUE(escapes("cat dangling"));
  EXPECT_TRUE(escapes("cat loop"));
  EXPECT_TRUE(escapes("ls;cat link_secret"));
  // The same path escapes only when the data folder is `dir.m / "data"`; with the fixture's own
  // data folder (next line) it stays inside.
  EXPECT_TRUE(escapes("cat data/pelk.db", std::nullopt, dir.m / "data"));
  EXPECT_FALSE(escapes("cat data/pelk.db"));
  EXPECT_TRUE(escapes("cat {data}/token"));
}

// The masked text alone passes, but the raw command's words (`sec ret` as one name, `a;b`) are
// checked and make it escape.
TEST_F(PathsEscape, TheShellsOwnWordsAreCheckedToo) {
  EXPECT_FALSE(escapes("cat sec ret"));
  EXPECT_TRUE(escapes("cat sec ret", "cat 'sec ret'"));
  EXPECT_TRUE(escapes("cat a_b", "cat 'a;b'"));
  EXPECT_TRUE(escapes("cat sec ret", "cat sec' 'ret"));
  EXPECT_TRUE(escapes("cat -x_sec ret", "cat -x'sec ret'"));
  // A harmless redirect in the raw command is not taken as a path.
  EXPECT_FALSE(escapes("cat x 2>/dev/null", "cat x 2>/dev/null"));
}

// A whole word such as `x=y` is still a name. `-link` is an option cluster to `cat` until it comes
// after `--`.
TEST_F(PathsEscape, WholeWordsAreNamesToo) {
  std::filesystem::create_symlink("../outside/secret.txt", dir.m / "x=y");
  std::filesystem::create_symlink("../outside/secret.txt", dir.m / "-link");
  std::filesystem::create_symlink("../outside/secret.txt", dir.m / "-k");
  EXPECT_TRUE(escapes("cat x=y"));
  EXPECT_FALSE(escapes("cat -link"));  // an option cluster to cat
  EXPECT_TRUE(escapes("cat -- -link"));
  EXPECT_TRUE(escapes("cat -- -k"));
  // The masked words hide the name, but the raw `'-k'` after `--` is judged as a name.
  EXPECT_TRUE(escapes("cat -_ -- _k", "cat -- '-k'"));
  EXPECT_FALSE(escapes("cat -k -- x"));
}

// `command_paths_ok` gives the opposite of an escape, using the context's folder and data folder.
TEST_F(PathsEscape, ContextHelper) {
  LaneContext ctx{dir.m, dir.data, {}, Lane::Edit};
  EXPECT_TRUE(command_paths_ok(ctx, "cat README.md", "cat 'README.md'"));
  EXPECT_FALSE(command_paths_ok(ctx, "cat sec ret", "cat 'sec ret'"));
}

}  // namespace
}  // namespace pelk
