/*
 * Tests the helpers that give each crew member a git worktree of its own: branch naming, creation
 * under .pelk/worktrees with links to shared untracked folders and exclude lines, reuse,
 * retirement that commits leftover work onto the member's branch, and refusal to go through
 * planted links. Each fixture test starts from a fresh repository at `mission`, made by make_repo
 * in SetUp. ensure_worktree must run before worktree_admin_dir, worktree_git or retire_worktree
 * have a worktree to act on. worktree_exists asks checkout_with rather than the filesystem, so it
 * sees a worktree exactly as the engine does.
 */
#include <gtest/gtest.h>

#include "workspaces/worktree.h"
#include "workspaces/worktree_state.h"
#include "workspaces_repo.h"

namespace pelk {
namespace {
using namespace testing_repo;

// Whether the member has a worktree to work in, as the engine finds it.
bool worktree_exists(const fs::path& mission, std::string_view name) {
  CrewMember member;
  member.name = std::string(name);
  Island island;
  island.path = mission.string();
  // checkout_with falls back to the island's own path when the member has no usable worktree (see
  // WhoGetsOne), so any other path means one was found.
  return checkout_with(true, member, island).path != island.path;
}

// The cases show the slug's rules: letters are lowercased and each space becomes its own dash
// ("Red  Fox" gives "red--fox"). Characters such as "!" or "é" are dropped. A name left with
// nothing becomes "agent-" plus the hex of its bytes ("!" gives "agent-21", the empty name gives
// "agent-").
TEST(BranchSlug, Names) {
  struct Case {
    const char* name;
    const char* slug;
  } cases[] = {
      {"Gunner", "gunner"},
      {"Red  Fox", "red--fox"},
      {"__Scout__", "scout"},
      {"Caf\u00e9 Crew", "caf-crew"},
      {"r2-d2!", "r2-d2"},
      {"\u00e9\u00e8\u00ea\u00eb\u00e0", "agent-c3a9c3a8c3aac3ab"},
      {"!", "agent-21"},
      {"", "agent-"},
  };
  for (auto& c : cases) EXPECT_EQ(branch_slug(c.name), c.slug) << c.name;
  // The branch is "pelk/" plus the slug.
  EXPECT_EQ(branch_name("Red Fox"), "pelk/red-fox");
}

class Worktree : public ::testing::Test {
 protected:
  void SetUp() override { make_repo(mission); }
  std::string exclude() { return read_file(mission / ".git/info/exclude"); }
  TempDir tmp;
  // Members are initialised in declaration order, so `tmp` must stay above `mission`, which reads
  // tmp.path.
  fs::path mission = tmp.path / "mission";
};

TEST_F(Worktree, CreatedWithBranchLinksAndExcludeLines) {
  fs::create_directories(mission / "node_modules/pkg");
  fs::create_directories(tmp.path / "elsewhere");
  // A linked folder is not shared into the worktree (checked below), while the real node_modules
  // folder is.
  fs::create_directory_symlink(tmp.path / "elsewhere", mission / ".venv");  // a link: not shared
  // The exclude file lacks a final newline, so add_exclude must start a new line before appending;
  // the expected text checks that.
  write_file(mission / ".git/info/exclude", "# mine");  // no final newline

  auto w = ensure_worktree(mission, "Gunner Two");
  ASSERT_TRUE(w.ok()) << w.error().text;
  EXPECT_EQ(*w, mission / ".pelk/worktrees/gunner-two");
  EXPECT_EQ(git(*w, {"rev-parse", "--abbrev-ref", "HEAD"}), "pelk/gunner-two");
  EXPECT_TRUE(fs::is_symlink(*w / "node_modules"));
  EXPECT_EQ(fs::read_symlink(*w / "node_modules"), mission / "node_modules");
  EXPECT_FALSE(fs::exists(*w / ".venv"));
  // "/.pelk/" keeps the worktrees folder out of the main checkout's status, and "/node_modules"
  // covers the link made in the worktree.
  EXPECT_EQ(exclude(), "# mine\n/.pelk/\n/node_modules\n");
  EXPECT_TRUE(worktree_exists(mission, "Gunner Two"));
  EXPECT_EQ(worktree_admin_dir(mission, "Gunner Two").admin, mission / ".git/worktrees/gunner-two");

  // Reused unchanged: no new lines, the worktree's own commits kept.
  commit_file(*w, "work.txt", "w");
  // A folder that appears after creation is not linked on reuse, and reuse adds no exclude lines.
  fs::create_directories(mission / "venv");
  auto again = ensure_worktree(mission, "Gunner Two");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *w);
  EXPECT_FALSE(fs::exists(*w / "venv"));
  EXPECT_EQ(exclude(), "# mine\n/.pelk/\n/node_modules\n");
  EXPECT_TRUE(fs::exists(*w / "work.txt"));
}

TEST_F(Worktree, ExcludeLinesAlreadyThereAreKept) {
  // An existing line counts as present even with surrounding spaces, so it is neither duplicated
  // nor rewritten. Only the missing "/venv" is appended.
  write_file(mission / ".git/info/exclude", "  /.pelk/  \n");
  ASSERT_TRUE(add_exclude(mission, {"/.pelk/"}).ok());
  EXPECT_EQ(exclude(), "  /.pelk/  \n");
  ASSERT_TRUE(add_exclude(mission, {"/.pelk/", "/venv"}).ok());
  EXPECT_EQ(exclude(), "  /.pelk/  \n/venv\n");
}

TEST_F(Worktree, CommittedVenvIsLeftAlone) {
  fs::create_directories(mission / "venv");
  // A tracked venv is checked out by git itself, so it is neither linked nor excluded.
  commit_file(mission, "venv/pyvenv.cfg", "home=/x\n");
  auto w = ensure_worktree(mission, "Scout");
  ASSERT_TRUE(w.ok()) << w.error().text;
  EXPECT_FALSE(fs::is_symlink(*w / "venv"));
  EXPECT_EQ(exclude().find("/venv"), std::string::npos);
}

TEST_F(Worktree, ExistingBranchIsCheckedOut) {
  git(mission, {"branch", "pelk/scout"});
  // The worktree must check out the existing branch at its own commit, which is HEAD~1 of main,
  // not create it anew from main.
  commit_file(mission, "later.txt", "l");  // main moves on; the branch does not
  auto w = ensure_worktree(mission, "Scout");
  ASSERT_TRUE(w.ok()) << w.error().text;
  EXPECT_EQ(git(*w, {"rev-parse", "HEAD"}), git(mission, {"rev-parse", "HEAD~1"}));
  EXPECT_FALSE(fs::exists(*w / "later.txt"));
}

TEST_F(Worktree, DeletedFolderCanBeMadeAgain) {
  auto w = ensure_worktree(mission, "Gunner");
  ASSERT_TRUE(w.ok());
  commit_file(*w, "kept.txt", "k");
  // Removing the folder leaves git's registration behind. The engine no longer sees a worktree,
  // and a second ensure_worktree must recreate it on the same branch.
  fs::remove_all(*w);
  EXPECT_FALSE(worktree_exists(mission, "Gunner"));
  auto again = ensure_worktree(mission, "Gunner");
  ASSERT_TRUE(again.ok()) << again.error().text;
  EXPECT_TRUE(fs::exists(*again / "kept.txt"));  // the branch came back with its work
}

TEST_F(Worktree, GitFolderInPlaceOfWorktreeIsRefused) {
  fs::path w = worktree_path(mission, "Gunner");
  // A folder with its own .git and files already sits where the worktree would go. ensure_worktree
  // must fail rather than reuse or overwrite it.
  fs::create_directories(w / ".git");
  write_file(w / "junk", "j");
  auto r = ensure_worktree(mission, "Gunner");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("already exists"), std::string::npos) << r.error().text;
  EXPECT_FALSE(worktree_exists(mission, "Gunner"));
}

TEST_F(Worktree, MissionThatIsItselfALinkedWorktree) {
  fs::path linked = tmp.path / "linked";
  // The mission is itself a linked worktree, so the member's worktree shares the main repository's
  // .git as its common directory.
  git(mission, {"worktree", "add", "-q", "-b", "side", linked.string()});
  auto w = ensure_worktree(linked, "Gunner");
  ASSERT_TRUE(w.ok()) << w.error().text;
  EXPECT_EQ(fs::canonical(worktree_admin_dir(linked, "Gunner").common), fs::canonical(mission / ".git"));
  write_file(*w / "new.txt", "n");
  auto dirty = is_dirty(worktree_git(linked, "Gunner"));
  ASSERT_TRUE(dirty.ok()) << dirty.error().text;
  EXPECT_TRUE(*dirty);
}

TEST_F(Worktree, AdminFolderWithANumberAddedIsFollowed) {
  // The commander's own worktree elsewhere already took the name "gunner".
  git(mission, {"worktree", "add", "-q", "-b", "mine", (tmp.path / "gunner").string()});
  auto w = ensure_worktree(mission, "Gunner");
  ASSERT_TRUE(w.ok()) << w.error().text;
  // Git gave the admin folder a suffixed name, so the engine must find it by following the
  // worktree's own git dir, not by the slug alone.
  fs::path admin = worktree_admin_dir(mission, "Gunner").admin;
  EXPECT_NE(admin, mission / ".git/worktrees/gunner");
  EXPECT_EQ(fs::canonical(admin), fs::canonical(*git_dir_of(*w)));
  write_file(*w / "member.txt", "m");
  // Retiring commits the member's file on pelk/gunner only. The commander's branch keeps its first
  // commit and its worktree stays clean.
  ASSERT_TRUE(retire_worktree(mission, "Gunner").ok());
  EXPECT_EQ(git(mission, {"log", "-1", "--format=%s", "pelk/gunner"}), "Unfinished work from Gunner");
  EXPECT_EQ(git(mission, {"log", "-1", "--format=%s", "mine"}), "first");  // the commander's branch untouched
  EXPECT_EQ(git(tmp.path / "gunner", {"status", "--porcelain"}), "");
}

TEST_F(Worktree, RetireCommitsLeftoverWorkAndKeepsTheBranch) {
  // With no worktree there is nothing to commit or remove, and the call still succeeds.
  EXPECT_TRUE(retire_worktree(mission, "Gunner").ok());  // no worktree: nothing to do
  auto w = ensure_worktree(mission, "Gunner");
  ASSERT_TRUE(w.ok());
  write_file(*w / "half.txt", "half done");
  ASSERT_TRUE(retire_worktree(mission, "Gunner").ok());
  EXPECT_FALSE(fs::exists(*w));
  // The leftover commit is authored as the member's name with " (PELK)" appended.
  EXPECT_EQ(git(mission, {"log", "-1", "--format=%s|%an", "pelk/gunner"}), "Unfinished work from Gunner|Gunner (PELK)");
  EXPECT_EQ(git(mission, {"show", "pelk/gunner:half.txt"}), "half done");
  EXPECT_EQ(git(mission, {"worktree", "list", "--porcelain"}).find("gunner"), std::string::npos);
}

TEST_F(Worktree, RetireKeepsTheTreeWhenTheCommitFails) {
  auto w = ensure_worktree(mission, "Gunner");
  ASSERT_TRUE(w.ok());
  write_file(*w / "precious.txt", "p");
  // A stale index lock makes staging fail.
  write_file(worktree_admin_dir(mission, "Gunner").admin / "index.lock", "");
  auto r = retire_worktree(mission, "Gunner");
  // The failed commit must leave the file and the registration in place, and the error must name
  // the lock.
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("index.lock"), std::string::npos) << r.error().text;
  EXPECT_EQ(read_file(*w / "precious.txt"), "p");
  EXPECT_TRUE(worktree_exists(mission, "Gunner"));
}

// What git holds nowhere else (a nested repository's history, ignored files)
// keeps the whole folder: the leftover work is committed on the branch first,
// and nothing is removed or unregistered.
TEST_F(Worktree, RetireCommitsLeftoverWorkAndKeepsNestedRepositoriesAndIgnoredFiles) {
  fs::create_directories(mission / "node_modules/pkg");  // linked by the engine: not a reason
  commit_file(mission, ".gitignore", ".env\nout.log\nbuild/\n");
  struct Case {
    const char* what;
    bool nested, ignored;
    std::vector<std::string> want_nested, want_ignored;
  } cases[] = {
      {"both", true, true, {"sub"}, {".env", "build/", "out.log"}},
      {"a nested repository", true, false, {"sub"}, {}},
      {"ignored files", false, true, {}, {".env", "build/", "out.log"}},
  };
  // All cases reuse the member "Gunner". Each case deletes the branch at its end, so the next
  // starts from main again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = ensure_worktree(mission, "Gunner");
    ASSERT_TRUE(w.ok()) << w.error().text;
    // node_modules is a link the engine made, so it must not count as something retiring would
    // lose.
    ASSERT_EQ(fs::symlink_status(*w / "node_modules").type(), fs::file_type::symlink);
    std::string sub_commit;
    if (c.nested) {
      fs::create_directories(*w / "sub");
      git(*w / "sub", {"init", "-q"});
      commit_file(*w / "sub", "inner.txt", "inner\n");
      sub_commit = git(*w / "sub", {"rev-parse", "HEAD"});
    }
    if (c.ignored) {
      write_file(*w / ".env", "SECRET=1\n");
      write_file(*w / "out.log", "log\n");
      write_file(*w / "build/app", "binary");
    }
    write_file(*w / "wip.txt", "half\n");
    std::string tip = git(mission, {"rev-parse", "pelk/gunner"});

    auto kept = retire_worktree(mission, "Gunner");
    ASSERT_TRUE(kept.ok()) << kept.error().text;
    EXPECT_EQ(kept->nested, c.want_nested);
    EXPECT_EQ(kept->ignored, c.want_ignored);
    EXPECT_TRUE(worktree_exists(mission, "Gunner"));
    EXPECT_NE(git(mission, {"worktree", "list", "--porcelain"}).find(w->string()), std::string::npos);
    // Exactly one commit is added on top of the branch's previous tip.
    EXPECT_EQ(git(mission, {"rev-parse", "pelk/gunner^"}), tip);
    EXPECT_EQ(git(mission, {"show", "pelk/gunner:wip.txt"}), "half");
    EXPECT_EQ(git(mission, {"log", "-1", "--format=%s", "pelk/gunner"}), "Unfinished work from Gunner");
    EXPECT_EQ(git(mission, {"ls-tree", "--name-only", "pelk/gunner", ".env", "out.log", "build"}), "")
        << "ignored files stay out of the commit";
    EXPECT_EQ(read_file(*w / "wip.txt"), "half\n");
    // A clean status shows every tracked change went into the commit, while ignored files and the
    // nested repository stay on disk untouched.
    EXPECT_EQ(git(*w, {"status", "--porcelain"}), "");
    if (c.nested) {
      EXPECT_EQ(git(*w / "sub", {"rev-parse", "HEAD"}), sub_commit);
      EXPECT_EQ(git(*w / "sub", {"cat-file", "-t", sub_commit}), "commit");
    }
    if (c.ignored) {
      EXPECT_EQ(read_file(*w / ".env"), "SECRET=1\n");
      EXPECT_EQ(read_file(*w / "out.log"), "log\n");
      EXPECT_EQ(read_file(*w / "build/app"), "binary");
    }
    // Once the commander has taken those out, the tree is retired as usual.
    fs::remove_all(*w / "sub");
    for (const char* f : {".env", "out.log", "build"}) fs::remove_all(*w / f);
    // Empty folders, ignored or not (the sandbox has the engine make ".pelk"
    // in a member's tree), hold nothing to lose.
    fs::create_directories(*w / "build");
    fs::create_directories(*w / ".pelk");
    // With only empty folders left, a second retire reports nothing kept, removes the folder and
    // keeps the earlier commit on the branch.
    kept = retire_worktree(mission, "Gunner");
    ASSERT_TRUE(kept.ok()) << kept.error().text;
    EXPECT_TRUE(kept->empty());
    EXPECT_FALSE(fs::exists(*w));
    EXPECT_EQ(git(mission, {"show", "pelk/gunner:wip.txt"}), "half");
    git(mission, {"branch", "-q", "-D", "pelk/gunner"});
  }
}

TEST(KeptFolder, Text) {
  KeptWork both{{"sub"}, {".env", "out.log"}};
  EXPECT_EQ(kept_folder_text("Gunner", "/m/.pelk/worktrees/gunner", both),
            "Kept Gunner's folder /m/.pelk/worktrees/gunner: it holds a nested repository (sub) and ignored files "
            "(.env, out.log) that removing it would lose.");
  // Seven ignored files list the first five and count the rest: 7 - 5 = 2 more.
  KeptWork many{{}, {"a", "b", "c", "d", "e", "f", "g"}};
  EXPECT_EQ(kept_folder_text("Rook", "/w", many),
            "Kept Rook's folder /w: it holds ignored files (a, b, c, d, e and 2 more) that removing it would lose.");
  // Wording follows the counts: two nested entries read "repositories", one ignored entry reads
  // "an ignored file".
  KeptWork one{{"x", "y"}, {"z"}};
  EXPECT_EQ(kept_folder_text("Rook", "/w", one),
            "Kept Rook's folder /w: it holds nested repositories (x, y) and an ignored file (z) that removing it "
            "would lose.");
}

TEST_F(Worktree, WhoGetsOne) {
  CrewMember m;
  m.name = "Gunner";
  m.role = "Builder";
  m.lane = "WRITE";
  TempDir plain, empty;
  git(empty.path, {"init", "-q"});
  // The setting matches exactly: only the lowercase "off" turns worktrees off, and "Off" does not.
  EXPECT_TRUE(wants_worktree_with(m, std::nullopt, mission));
  EXPECT_TRUE(wants_worktree_with(m, std::string("Off"), mission));
  EXPECT_FALSE(wants_worktree_with(m, std::string("off"), mission));
  // A folder with no repository and a repository with no commits both get none.
  EXPECT_FALSE(wants_worktree_with(m, std::nullopt, plain.path));
  EXPECT_FALSE(wants_worktree_with(m, std::nullopt, empty.path));
  // Only the folder's own repository counts: not an empty .git in a
  // subfolder of one, not one a link at .git leads to.
  fs::create_directories(mission / "sub/.git");
  EXPECT_FALSE(wants_worktree_with(m, std::nullopt, mission / "sub"));
  fs::create_directory_symlink(mission / ".git", plain.path / ".git");
  EXPECT_FALSE(wants_worktree_with(m, std::nullopt, plain.path));
  // A Captain or a member in the READ lane gets no worktree; the HOST lane still does.
  CrewMember captain = m, look = m, full = m;
  captain.role = "Captain";
  look.lane = "READ";
  full.lane = "HOST";
  EXPECT_FALSE(wants_worktree_with(captain, std::nullopt, mission));
  EXPECT_FALSE(wants_worktree_with(look, std::nullopt, mission));
  EXPECT_TRUE(wants_worktree_with(full, std::nullopt, mission));

  Island isle{"i1", "Isle", mission.string()};
  // Until ensure_worktree has made the folder, the checkout stays the island's own path.
  EXPECT_EQ(checkout_with(true, m, isle).path, mission.string());  // not made yet
  ASSERT_TRUE(ensure_worktree(mission, "Gunner").ok());
  // Once made, only the path changes; the island's id and name carry over. Passing false keeps the
  // island's path.
  Checkout c = checkout_with(true, m, isle);
  EXPECT_EQ(c.path, worktree_path(mission, "Gunner").string());
  EXPECT_EQ(c.id, "i1");
  EXPECT_EQ(c.name, "Isle");
  EXPECT_EQ(checkout_with(false, m, isle).path, mission.string());
}

TEST_F(Worktree, TheEnginesFoldersAreNeverUsedThroughALink) {
  // Links a member could have planted where the engine makes, moves and
  // deletes trees: none is followed, and the victim keeps its files.
  TempDir victim;
  write_file(victim.path / "keep.txt", "keep");
  // Each engine folder in turn is replaced by a link to an outside folder. Creation must fail
  // naming the link, and clear_removed must not delete through it.
  for (const std::string name : {".pelk", ".pelk/worktrees", ".pelk/removing", ".pelk/broken"}) {
    SCOPED_TRACE(name);
    // std::filesystem::remove_all removes a link itself, not its target, so the previous round's
    // link goes without touching the victim.
    fs::remove_all(mission / ".pelk");
    fs::create_directories((mission / name).parent_path());
    fs::create_directory_symlink(victim.path, mission / name);
    auto made = ensure_worktree(mission, "Gunner");
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().text, (mission / name).string() + " is a link, so the engine keeps no member's copy through it");
    clear_removed(mission);
    // The victim must still hold only its one file after both calls.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(victim.path), {}),
              std::vector<fs::path>{victim.path / "keep.txt"});
  }
}

}  // namespace
}  // namespace pelk
