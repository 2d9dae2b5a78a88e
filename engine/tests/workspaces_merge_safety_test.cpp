// Merges of member work into a main checkout that other merges, git's lock
// files, a full disk or a broken mission get in the way of: the main
// checkout ends with the merge whole or exactly as it was, and no member's
// commit is lost.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "base/find_program.h"
#include "workspaces/merge.h"
#include "workspaces/merge_undo.h"
#include "workspaces/repo_lock.h"
#include "workspaces/worktree.h"
#include "workspaces_gated_repo.h"
#include "workspaces_repo.h"

namespace pelk {
namespace {
using namespace testing_repo;

// What a merge may change in a main checkout: HEAD, the index and git's merge
// files byte for byte, and every working file (the commander's own among
// them), the member worktrees aside.
struct CheckoutState {
  std::string head;
  std::map<std::string, std::string> files;
  bool operator==(const CheckoutState&) const = default;
};

void PrintTo(const CheckoutState& s, std::ostream* os) {
  *os << "HEAD " << s.head << ";";
  for (const auto& [k, v] : s.files) *os << " " << k << " (" << v.size() << " bytes)";
}

CheckoutState state_of(const fs::path& dir) {
  CheckoutState s;
  s.head = read_file(dir / ".git/HEAD") + git(dir, {"rev-parse", "HEAD"});
  for (const char* f : {"index", "MERGE_HEAD", "MERGE_MSG", "MERGE_MODE", "AUTO_MERGE", "ORIG_HEAD"})
    if (fs::exists(dir / ".git" / f)) s.files[std::string(".git/") + f] = read_file(dir / ".git" / f);
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(dir).generic_string();
    if (rel == ".git" || rel == ".pelk") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) s.files[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) s.files[rel] = read_file(it->path());
    else if (it->is_directory()) s.files[rel + "/"] = "";
  }
  return s;
}

// True when `commit` is part of the main checkout's history.
bool landed(const fs::path& mission, const std::string& commit) {
  return git_code(mission, {"merge-base", "--is-ancestor", commit, "HEAD"}) == 0;
}

// A mission with a README, a file the commander is changing without staging
// it and an untracked file of the commander's.
class MergeSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    make_repo(mission);
    commit_file(mission, "src/app.txt", "app\n");
    write_file(mission / "README", "hello, edited by the commander\n");
    write_file(mission / "notes.txt", "the commander's notes\n");
  }
  fs::path worktree(const std::string& name) {
    auto w = ensure_worktree(mission, name);
    EXPECT_TRUE(w.ok()) << w.error().text;
    return w ? *w : fs::path();
  }
  TempDir tmp;
  fs::path mission = tmp.path / "mission";
};

// Several members close their todos at the same moment, round after round:
// every merge lands, one after the other, and main keeps the commander's work.
TEST_F(MergeSafety, DonesAtTheSameMomentAllLand) {
  const std::vector<std::string> names = {"Ann", "Bob", "Cid"};
  std::map<std::string, fs::path> trees;
  for (const auto& n : names) trees[n] = worktree(n);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const auto& n : names) {
      write_file(trees[n] / (n + std::to_string(round) + ".txt"), n + " in round " + std::to_string(round) + "\n");
      write_file(trees[n] / "src" / (n + ".txt"), "round " + std::to_string(round) + "\n");
    }
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::future<MergeOutcome>> done;
    for (const auto& n : names)
      done.push_back(std::async(std::launch::async, [&, n] {
        start.wait();
        return merge_branch(journals_beside(mission), mission, n, "#" + std::to_string(round) + " " + n);
      }));
    go.set_value();
    for (size_t i = 0; i < names.size(); ++i) {
      auto r = done[i].get();
      ASSERT_TRUE(r.merged()) << names[i] << ": " << r.sentence;
      EXPECT_EQ(r.sentence, "Merged into main.") << names[i];
    }
    for (const auto& n : names) {
      EXPECT_TRUE(landed(mission, git(mission, {"rev-parse", branch_name(n)}))) << n;
      EXPECT_EQ(read_file(mission / (n + std::to_string(round) + ".txt")), n + " in round " + std::to_string(round) + "\n");
      EXPECT_EQ(read_file(mission / "src" / (n + ".txt")), "round " + std::to_string(round) + "\n");
    }
    EXPECT_EQ(git(mission, {"status", "--porcelain", "--untracked-files=all"}), " M README\n?? notes.txt");
    EXPECT_EQ(read_file(mission / "README"), "hello, edited by the commander\n");
  }
}

// One repository's merges wait for each other; another repository's do not.
TEST_F(MergeSafety, OnlyMergesOfTheSameRepositoryWait) {
  fs::path other = tmp.path / "other";
  make_repo(other);
  fs::path mine = worktree("Ann");
  auto theirs = ensure_worktree(other, "Bob");
  ASSERT_TRUE(theirs.ok()) << theirs.error().text;
  write_file(mine / "a.txt", "a\n");
  write_file(*theirs / "b.txt", "b\n");

  std::future<MergeOutcome> waiting, beside;
  {
    RepoLock busy(mission / ".pelk/worktrees/ann");  // a worktree step of the same repository
    waiting = std::async(std::launch::async,
                         [&] { return merge_branch(journals_beside(mission), mission, "Ann", "#1 A"); });
    beside = std::async(std::launch::async, [&] { return merge_branch(journals_beside(other), other, "Bob", "#2 B"); });
    ASSERT_EQ(beside.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_FALSE(fs::exists(mission / "a.txt"));
  }
  auto b = beside.get();
  ASSERT_TRUE(b.merged()) << b.sentence;
  EXPECT_EQ(b.sentence, "Merged into main.");
  auto a = waiting.get();
  ASSERT_TRUE(a.merged()) << a.sentence;
  EXPECT_EQ(a.sentence, "Merged into main.");
  EXPECT_EQ(read_file(mission / "a.txt"), "a\n");
}

// A lock file that a stopped git left: the merge is refused by a sentence
// that names it and the checkout stays as it was; once it is gone, the next
// done merges the whole branch.
TEST_F(MergeSafety, LeftoverLockFileRefusesUntilItIsGone) {
  for (const char* lock : {"index.lock", "HEAD.lock", "ORIG_HEAD.lock", "refs/heads/main.lock"}) {
    SCOPED_TRACE(lock);
    TempDir t;
    mission = t.path / "mission";
    SetUp();
    fs::path w = worktree("Ann");
    write_file(w / "first.txt", "first\n");
    write_file(w / "src/app.txt", "app, by Ann\n");
    fs::path lock_file = mission / ".git" / lock;
    write_file(lock_file, "");
    auto before = state_of(mission);
    auto r = merge_branch(journals_beside(mission), mission, "Ann", "#1 First");
    ASSERT_FALSE(r.merged());
    EXPECT_EQ(r.sentence, "the main checkout is locked: " + lock_file.string() +
                                  " is there, left by a git that is still running or was stopped; remove it once no "
                                  "git runs there");
    EXPECT_EQ(state_of(mission), before);
    std::string first = git(mission, {"rev-parse", "pelk/ann"});

    fs::remove(lock_file);
    write_file(w / "second.txt", "second\n");
    r = merge_branch(journals_beside(mission), mission, "Ann", "#2 Second");
    ASSERT_TRUE(r.merged()) << r.sentence;
    EXPECT_EQ(r.sentence, "Merged into main.");
    EXPECT_TRUE(landed(mission, first));
    EXPECT_EQ(git(mission, {"diff", "HEAD", "pelk/ann", "--stat", "--", "first.txt", "second.txt", "src"}), "");
    EXPECT_EQ(read_file(mission / "notes.txt"), "the commander's notes\n");
    EXPECT_EQ(read_file(mission / "README"), "hello, edited by the commander\n");
  }
}

// Some other git takes a lock just as the merge starts, so that git's merge
// stops half way: everything it wrote is undone, and another merge of the
// same branch then lands whole.
TEST_F(MergeSafety, MergeStoppedByAnotherGitIsUndone) {
  auto found = find_program("git");
  ASSERT_TRUE(found);
  fs::path bin = tmp.path / "bin";
  fs::path flag = tmp.path / "taken";
  write_file(bin / "git",
             "#!/bin/sh\n"
             "case \" $* \" in *\" merge -q --no-ff \"*)\n"
             "  if [ ! -e '" + flag.string() + "' ]; then touch '" + flag.string() + "' \"$PELK_TEST_LOCK\"; fi;;\n"
             "esac\n"
             "exec " + *found + " \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  std::string old_path = getenv("PATH");
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

  const std::string held = " while it merged; try again once no git runs there";
  struct Case {
    const char* lock;
    std::string reason;
  } cases[] = {
      {"index.lock", "git couldn't merge it ("},  // git's words vary with where it stopped
      {"HEAD.lock", "another git held the lock file " + (tmp.path / "mission/.git/HEAD.lock").string() + held},
      {"refs/heads/main.lock",
       "another git held the lock file " + (tmp.path / "mission/.git/refs/heads/main.lock").string() + held},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lock);
    fs::remove_all(tmp.path / "mission");
    SetUp();
    fs::path w = worktree("Ann");
    write_file(w / "new/deep/file.txt", "new\n");
    write_file(w / "src/app.txt", "app, by Ann\n");
    git(w, {"rm", "-q", "README"});
    fs::path lock_file = mission / ".git" / c.lock;
    setenv("PELK_TEST_LOCK", lock_file.c_str(), 1);
    fs::remove(flag);
    // The commander's README edit would be in the way of the deletion (a
    // merge git refuses outright): not in this one.
    write_file(mission / "README", "hello\n");
    auto before = state_of(mission);
    auto r = merge_branch(journals_beside(mission), mission, "Ann", "#1 Work");
    ASSERT_TRUE(fs::exists(flag));
    ASSERT_FALSE(r.merged());
    EXPECT_EQ(r.sentence.substr(0, c.reason.size()), c.reason);
    EXPECT_EQ(r.sentence.find(".."), std::string::npos) << r.sentence;
    fs::remove(lock_file);
    EXPECT_EQ(state_of(mission), before);
    EXPECT_EQ(git(mission, {"status", "--porcelain", "--untracked-files=all"}), "?? notes.txt");

    r = merge_branch(journals_beside(mission), mission, "Ann", "#2 Again");
    ASSERT_TRUE(r.merged()) << r.sentence;
    EXPECT_EQ(r.sentence, "Merged into main.");
    EXPECT_EQ(read_file(mission / "new/deep/file.txt"), "new\n");
    EXPECT_EQ(read_file(mission / "src/app.txt"), "app, by Ann\n");
    EXPECT_FALSE(fs::exists(mission / "README"));
  }
  setenv("PATH", old_path.c_str(), 1);
}

// The merge stops on a file of the commander's: nothing is written, the
// sentence says what is in the way in plain words.
TEST_F(MergeSafety, CommandersFilesInTheWayAreNamed) {
  struct Case {
    const char* what;
    const char* member_file;
    const char* commander_file;
    std::string error;
  } cases[] = {
      {"an edit the commander hasn't staged", "README", nullptr,
       "files it changes have changes of the commander's own in the main checkout (README)"},
      {"a file git doesn't track", "notes.txt", "notes.txt",
       "files in the main checkout that git doesn't track stand where it puts its own (notes.txt)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    mission = t.path / "mission";
    SetUp();
    fs::path w = worktree("Ann");
    write_file(w / c.member_file, "Ann's\n");
    auto before = state_of(mission);
    auto r = merge_branch(journals_beside(mission), mission, "Ann", "#1 Work");
    ASSERT_FALSE(r.merged());
    EXPECT_EQ(r.sentence, c.error);
    EXPECT_EQ(state_of(mission), before);
  }
}

// Runs `body` in a child process of its own mount namespace in which `dir`
// is a tmpfs of `size` bytes. Gives what the child reports ("" when all was
// well), or none with the reason when the machine can't mount one.
std::pair<std::optional<std::string>, std::string> in_small_file_system(const fs::path& dir, size_t size,
                                                                     const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {std::nullopt, "no pipe"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto say = [&](const std::string& s, int code) {
      (void)!::write(fds[1], s.data(), s.size());
      ::_exit(code);
    };
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWNS) != 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) say(std::string("unshare: ") + std::strerror(errno), 77);
      write_file("/proc/self/setgroups", "deny");
      write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n");
      write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      say(std::string("private mounts: ") + std::strerror(errno), 77);
    std::string opts = "size=" + std::to_string(size);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0)
      say(std::string("mount tmpfs: ") + std::strerror(errno), 77);
    say(body(), 0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return {std::nullopt, out};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {std::string("the child died: ") + out, ""};
  return {out, ""};
}

// The disk fills up while git writes the member's three 100 KB files into
// the main checkout: at each amount of room the checkout ends with the merge
// whole or as it was, and the commander's own untracked file stays.
TEST(MergeOnAFullDisk, LeavesTheCheckoutWholeOrAsItWas) {
  isolated_home();
  std::string junk(100 * 1024, '\0');
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 2654435761u) >> 13);
  int failed = 0;
  for (size_t room_kb : {150, 260, 380, 480}) {
    SCOPED_TRACE(std::to_string(room_kb) + " KB free");
    TempDir t;
    auto [report, why] = in_small_file_system(t.path, 3 << 20, [&]() -> std::string {
      fs::path m = t.path / "mission";
      std::string problems;
      auto check = [&](bool ok, const std::string& what) {
        if (!ok) problems += what + "; ";
      };
      make_repo(m);
      write_file(m / "notes.txt", "the commander's notes\n");
      auto w = ensure_worktree(m, "Ann");
      if (!w) return "worktree: " + w.error().text;
      for (int i = 1; i <= 3; ++i) write_file(*w / ("big" + std::to_string(i) + ".bin"), junk + char('0' + i));
      auto committed = commit_leftover_work(m, "Ann", "#1 Big");
      if (!committed) return "commit: " + committed.error().text;
      struct statvfs vfs {};
      ::statvfs(m.c_str(), &vfs);
      size_t free_now = vfs.f_bavail * vfs.f_frsize;
      if (free_now > room_kb * 1024) write_file(t.path / "filler", std::string(free_now - room_kb * 1024, 'f'));

      auto before = state_of(m);
      std::string tip = git(m, {"rev-parse", "pelk/ann"});
      auto r = merge_branch(journals_beside(m), m, "Ann", "#1 Big");
      fs::remove(t.path / "filler");
      if (r.merged()) {
        check(r.sentence == "Merged into main.", "merged with " + r.sentence);
        for (int i = 1; i <= 3; ++i)
          check(read_file(m / ("big" + std::to_string(i) + ".bin")) == junk + char('0' + i), "big file not whole");
        check(landed(m, tip), "branch not in main");
        check(git(m, {"status", "--porcelain"}) == "?? notes.txt", "status after merge");
        return problems;
      }
      problems += "failed: " + r.sentence + "; ";
      check(r.sentence.rfind("the disk of the main checkout is full", 0) == 0, "the reason");
      check(state_of(m) == before, "the checkout is not as it was");
      check(read_file(m / "notes.txt") == "the commander's notes\n", "the commander's file");
      check(git(m, {"rev-parse", "pelk/ann"}) == tip, "the branch moved");
      // Room again: the next done merges the whole branch.
      auto again = merge_branch(journals_beside(m), m, "Ann", "#2 Again");
      check(again.merged() && again.sentence == "Merged into main.", "the next merge");
      check(landed(m, tip), "branch not in main after the next merge");
      return problems;
    });
    if (!report) GTEST_SKIP() << "this machine can't mount a small tmpfs for a full disk: " << why;
    if (report->rfind("failed: ", 0) == 0) {
      ++failed;
      std::string rest = report->substr(report->find("; ") + 2);
      EXPECT_EQ(rest, "") << *report;
    } else {
      EXPECT_EQ(*report, "");
    }
  }
  EXPECT_GT(failed, 0) << "no amount of room made the merge fail";
}

// The points at which a merge into the main checkout can be cut off.
enum class Cut { before_git, at_the_gate, all_written, made, made_not_cleared };

// A merge of Ann's branch (every file changed, one deleted, one added in new
// folders) into a main checkout that holds the commander's own unstaged edit
// and untracked file, cut off at each point and then put back from its
// journal on disk as the next start does: exactly what the commander had
// is back, with no lock file, or the whole merge when it was made (git's
// merge files that a git cut after its commit left behind gone); the next
// merge is whole.
TEST(MergeJournal, PutsBackExactlyWhatTheCommanderHadWhereverTheMergeWasCut) {
  isolated_home();
  for (Cut cut : {Cut::before_git, Cut::at_the_gate, Cut::all_written, Cut::made, Cut::made_not_cleared}) {
    SCOPED_TRACE(static_cast<int>(cut));
    TempDir t;
    GatedRepo gated(t.path / "mission", t.path / "gate", 40);
    OpenGateAtEnd open_at_end{gated};
    const fs::path m = gated.dir(), journals = t.path / "journals";
    commit_file(m, "cmd.txt", "the commander's\n");
    auto w = ensure_worktree(m, "Ann");
    ASSERT_TRUE(w.ok()) << w.error().text;
    for (auto it = fs::recursive_directory_iterator(*w); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = it->path().lexically_relative(*w).generic_string();
      if (rel == ".git" || rel == ".pelk") it.disable_recursion_pending();
      else if (it->is_regular_file() && rel != ".gitattributes" && rel != "cmd.txt")
        write_file(it->path(), "Ann's " + read_file(it->path()));
    }
    fs::remove(*w / gated.last_file());
    write_file(*w / "new/deep/ann.txt", "Ann's own\n");
    ASSERT_TRUE(commit_leftover_work(m, "Ann", "#1 All").ok());
    write_file(m / "cmd.txt", "the commander's, edited\n");
    write_file(m / "notes.txt", "the commander's notes\n");

    const std::string head = git(m, {"rev-parse", "HEAD"}), tip = git(m, {"rev-parse", "pelk/ann"});
    auto result = merge_result(m, head, tip);
    ASSERT_TRUE(result.ok() && !result->clash);
    auto paths = merged_paths(m, head, result->tree);
    ASSERT_TRUE(paths.ok()) << paths.error().text;
    const auto before = state_of(m);
    auto noted = note_checkout(journals, {m, m / ".git", m / ".git", head, "refs/heads/main", tip}, *paths);
    ASSERT_TRUE(noted.ok()) << noted.error().text;

    std::vector<std::string> merge = {"merge", "-q", "--no-ff"};
    if (cut == Cut::all_written) merge.push_back("--no-commit");
    merge.insert(merge.end(), {"-m", "Merge pelk/ann: #1 All", tip});
    if (cut == Cut::at_the_gate) {
      ASSERT_NO_FATAL_FAILURE(gated.cut_at_the_gate(merge));
      ASSERT_TRUE(fs::exists(m / ".git/index.lock"));
      ASSERT_EQ(read_file(m / gated.first_file()).rfind("Ann's ", 0), 0u);
    } else if (cut != Cut::before_git) {
      SpawnOptions o;
      o.argv = {"git", "-C", m.string(), "-c", "user.name=Tester", "-c", "user.email=tester@example.com"};
      o.argv.insert(o.argv.end(), merge.begin(), merge.end());
      auto ran = run_process(o);
      ASSERT_TRUE(ran.ok() && ran->status.code == 0) << (ran ? ran->err : ran.error().text);
    }
    if (cut == Cut::made_not_cleared) {
      // As git leaves them when it is cut between its commit and their removal.
      write_file(m / ".git/MERGE_HEAD", tip + "\n");
      write_file(m / ".git/MERGE_MSG", "Merge pelk/ann: #1 All\n");
      write_file(m / ".git/MERGE_MODE", "no-ff");
      write_file(m / ".git/AUTO_MERGE", git(m, {"rev-parse", "HEAD^{tree}"}) + "\n");
    }

    recover_checkouts(journals);
    EXPECT_TRUE(fs::is_empty(journals));
    EXPECT_EQ(read_file(m / "cmd.txt"), "the commander's, edited\n");
    EXPECT_EQ(read_file(m / "notes.txt"), "the commander's notes\n");
    if (cut == Cut::made || cut == Cut::made_not_cleared) {
      EXPECT_EQ(git(m, {"rev-parse", "HEAD^2"}), tip);
      EXPECT_EQ(git(m, {"status", "--porcelain"}), " M cmd.txt\n?? notes.txt");
      for (const char* f : {"MERGE_HEAD", "MERGE_MSG", "MERGE_MODE", "AUTO_MERGE"})
        EXPECT_FALSE(fs::exists(m / ".git" / f)) << f;
      auto again = merge_branch(journals, m, "Ann", "#1 All");
      EXPECT_TRUE(again.merged()) << again.sentence;
      continue;
    }
    EXPECT_EQ(state_of(m), before);
    EXPECT_EQ(git(m, {"status", "--porcelain"}), " M cmd.txt\n?? notes.txt");
    auto again = merge_branch(journals, m, "Ann", "#2 Again");
    EXPECT_TRUE(again.merged()) << again.sentence;
    EXPECT_EQ(read_file(m / "new/deep/ann.txt"), "Ann's own\n");
    EXPECT_FALSE(fs::exists(m / gated.last_file()));
    EXPECT_EQ(git(m, {"status", "--porcelain"}), " M cmd.txt\n?? notes.txt");
  }
}

}  // namespace
}  // namespace pelk

namespace pelk {
namespace {
using namespace testing_repo;

// A merge of Ann's branch into a main checkout, cut at the gate by a kill
// of git's group (the files before the gate written), and then, while no
// engine runs, the commander works in the checkout: the start's put-back
// undoes only what the merge wrote, every byte of the commander's stays,
// and the next merge of the branch lands or is refused with why.
TEST(MergeJournal, WhatTheCommanderDidWhileTheEngineWasDownStays) {
  isolated_home();
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> while_down;
    std::map<std::string, std::string> commanders;  // path: bytes afterwards
    const char* staged;                             // what the index holds afterwards, beside HEAD
  } cases[] = {
      {"edits a file the merge wrote, makes one it adds, stages another",
       [](const fs::path& m) {
         write_file(m / "a/00000.txt", "the commander's a\n");
         write_file(m / "new/deep/ann.txt", "the commander's new\n");
         write_file(m / "staged.txt", "staged by the commander\n");
         git(m, {"add", "staged.txt"});
       },
       {{"a/00000.txt", "the commander's a\n"}, {"new/", ""}, {"new/deep/", ""},
        {"new/deep/ann.txt", "the commander's new\n"}, {"staged.txt", "staged by the commander\n"}},
       "staged.txt"},
      {"stashes, then edits",
       [](const fs::path& m) {
         git(m, {"stash", "-q"});
         write_file(m / "a/00001.txt", "the commander's after the stash\n");
       },
       {{"a/00001.txt", "the commander's after the stash\n"}},
       ""},
      {"makes a branch of its own", [](const fs::path& m) { git(m, {"checkout", "-q", "-b", "mine"}); }, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    GatedRepo gated(t.path / "mission", t.path / "gate", 40);
    OpenGateAtEnd open_at_end{gated};
    const fs::path m = gated.dir(), journals = t.path / "journals";
    auto w = ensure_worktree(m, "Ann");
    ASSERT_TRUE(w.ok()) << w.error().text;
    for (const char* side : {"a", "z"})
      for (const auto& e : fs::directory_iterator(*w / side)) write_file(e.path(), "Ann's " + read_file(e.path()));
    write_file(*w / "m-gate.txt", "Ann's middle\n");
    write_file(*w / "new/deep/ann.txt", "Ann's own\n");
    ASSERT_TRUE(commit_leftover_work(m, "Ann", "#1 All").ok());
    write_file(m / "notes.txt", "the commander's notes\n");
    const std::string head = git(m, {"rev-parse", "HEAD"}), tip = git(m, {"rev-parse", "pelk/ann"});
    const auto before = state_of(m);

    auto result = merge_result(m, head, tip);
    ASSERT_TRUE(result.ok() && !result->clash);
    auto paths = merged_paths(m, head, result->tree);
    ASSERT_TRUE(paths.ok());
    auto noted = note_checkout(journals, {m, m / ".git", m / ".git", head, "refs/heads/main", tip}, *paths);
    ASSERT_TRUE(noted.ok()) << noted.error().text;
    ASSERT_NO_FATAL_FAILURE(gated.cut_at_the_gate({"merge", "-q", "--no-ff", "-m", "Merge pelk/ann: #1 All", tip}));
    ASSERT_EQ(read_file(m / "a/00002.txt"), "Ann's a2\n");
    // What git's message asks of a person whose git finds the lock file.
    fs::remove(m / ".git/index.lock");
    c.while_down(m);
    const std::string index = read_file(m / ".git/index");

    recover_checkouts(journals);
    EXPECT_TRUE(fs::is_empty(journals));
    auto after = state_of(m);
    for (const auto& [rel, bytes] : c.commanders) EXPECT_EQ(after.files[rel], bytes) << rel;
    // Every other file is as it was before the merge (or as the commander's
    // git left it), none as the merge half wrote it.
    for (const auto& [rel, bytes] : after.files) {
      if (rel.rfind(".git/", 0) == 0 || c.commanders.count(rel)) continue;
      auto was = before.files.find(rel);
      ASSERT_NE(was, before.files.end()) << rel << " is new";
      EXPECT_EQ(bytes, was->second) << rel;
    }
    EXPECT_EQ(read_file(m / ".git/index"), index) << "the commander's index was changed";
    EXPECT_EQ(git(m, {"diff", "--cached", "--name-only"}), c.staged);
    EXPECT_EQ(read_file(m / "notes.txt"), "the commander's notes\n");

    // The branch is merged now, or refused with why; the commander's work stays.
    auto again = merge_branch(journals, m, "Ann", "#1 All");
    if (again.merged()) {
      EXPECT_EQ(read_file(m / "a/00002.txt"), "Ann's a2\n");
      EXPECT_EQ(git(m, {"rev-parse", "HEAD^2"}), tip);
    } else {
      EXPECT_FALSE(again.sentence.empty());
    }
    for (const auto& [rel, bytes] : c.commanders) EXPECT_EQ(read_file(m / rel), bytes) << rel;
  }
}

// The member's branch renames a folder in which the commander has since
// made a file: git's merge would move it (and stop on the clash). The merge
// is refused with git's words, and nothing of the main checkout changed.
TEST_F(MergeSafety, AFolderRenameClashIsRefusedWithTheCheckoutAsItWas) {
  commit_file(mission, "A/one.txt", "one\n");
  fs::path w = worktree("Ann");
  git(w, {"mv", "A", "B"});
  commit_file(mission, "A/new.txt", "the commander's new\n");
  const std::string status = git(mission, {"status", "--porcelain", "--untracked-files=all"});
  auto before = state_of(mission);
  auto r = merge_branch(journals_beside(mission), mission, "Ann", "#1 Rename");
  ASSERT_FALSE(r.merged());
  EXPECT_EQ(r.sentence.rfind("it clashes with main (CONFLICT (file location): A/new.txt added in main inside a "
                             "directory that was renamed in ",
                             0),
            0u)
      << r.sentence;
  EXPECT_EQ(git(mission, {"status", "--porcelain", "--untracked-files=all"}), status);
  EXPECT_EQ(state_of(mission), before);
  EXPECT_TRUE(!fs::exists(journals_beside(mission)) || fs::is_empty(journals_beside(mission)));
}

}  // namespace
}  // namespace pelk
