// The merge journal's copy and put-back in a main checkout where another
// process swaps a folder with a link out of it (renameat2 RENAME_EXCHANGE in
// a tight loop, as a member in its sandbox can): nothing outside the
// checkout is read into the journal, written or removed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>

#include "base/find_program.h"
#include "support/wait_until.h"
#include "workspaces/merge_undo.h"
#include "workspaces_repo.h"

namespace pelk {
namespace {
using namespace testing_repo;

// git's id of a blob holding `bytes`.
std::string blob_of(const TempDir& t, const std::string& bytes) {
  write_file(t.path / "blob", bytes);
  return git(t.path, {"hash-object", (t.path / "blob").string()});
}

// Every file below `dir` with its bytes.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out[e.path().lexically_relative(dir).string()] = e.is_regular_file() ? read_file(e.path()) : "";
  return out;
}

TEST(MergeJournalLinks, NothingOutsideTheCheckoutIsReadOrWrittenWhileAFolderIsSwappedWithALink) {
  isolated_home();
  auto python = find_program("python3");
  if (!python) GTEST_SKIP() << "no python3 for the racing process";
  TempDir t;
  const fs::path top = t.path / "top", outside = t.path / "outside", journals = t.path / "journals";
  make_repo(top);
  const std::string head = git(top, {"rev-parse", "HEAD"});
  write_file(top / "x/f", "inside f\n");
  // What the merge writes at x/f and x/g: what stands outside, so that a
  // put-back that follows the link takes it for the merge's.
  write_file(outside / "f", "merged f\n");
  write_file(outside / "g", "merged g\n");
  fs::create_directory_symlink(outside, top / "y");
  const auto outside_before = files_below(outside);
  const std::vector<MergedPath> paths = {{"x/f", blob_of(t, "merged f\n")}, {"x/g", blob_of(t, "merged g\n")}};
  // The real folder, wherever its name is at the moment: the merge's file
  // goes in there.
  int real_x = ::open((top / "x").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(real_x, 0);

  const fs::path stop = t.path / "stop", swaps = t.path / "swaps";
  SpawnOptions o;
  o.argv = {*python, "-c",
            "import ctypes, os, sys\n"
            "libc = ctypes.CDLL(None, use_errno=True)\n"
            "a, b, stop, swaps = [s.encode() for s in sys.argv[1:5]]\n"
            "n = 0\n"
            "while not os.path.exists(stop):\n"
            "    for _ in range(200):\n"
            "        if libc.renameat2(-100, a, -100, b, 2) == 0: n += 1\n"
            "    if n and not os.path.exists(swaps): open(swaps, 'w').close()\n",
            (top / "x").string(), (top / "y").string(), stop.string(), swaps.string()};
  auto racer = spawn_process(o);
  ASSERT_TRUE(racer.ok());
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(swaps); })) << "the racing process never swapped";

  int kept = 0, removed = 0;
  for (int round = 0; round < 400; ++round) {
    ::unlinkat(real_x, "g", 0);  // not there before the merge
    auto noted = note_checkout(journals, {top, top / ".git", top / ".git", head, "refs/heads/main", head}, paths);
    ASSERT_TRUE(noted.ok()) << noted.error().text;
    for (size_t i = 0; i < noted->kept.size(); ++i) {
      if (noted->kept[i].path != "x/f") continue;
      ++kept;
      ASSERT_EQ(read_file(kept_copy(noted->journal, i)), "inside f\n") << "a file outside was copied";
    }
    // The merge's file, in the real folder.
    int g = ::openat(real_x, "g", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(g, 0);
    ASSERT_TRUE(write_all(g, "merged g\n"));
    ::close(g);
    if (!put_back(*noted)) drop_journal(*noted);
    if (::faccessat(real_x, "g", F_OK, AT_SYMLINK_NOFOLLOW) != 0) ++removed;
    ASSERT_EQ(files_below(outside), outside_before) << "a file outside was written or removed";
  }
  write_file(stop, "");
  wait_process(racer->pid);
  ::close(real_x);
  EXPECT_EQ(files_below(outside), outside_before);
  // The race let the journal work now and then: it did its work where it could.
  EXPECT_GT(kept, 0);
  EXPECT_GT(removed, 0);
  std::string real_name = fs::is_symlink(top / "x") ? "y" : "x";
  EXPECT_EQ(read_file(top / real_name / "f"), "inside f\n");
}

}  // namespace
}  // namespace pelk
