// The database lock: a hold that committed lets go before the disk sync, so
// readers and writers queued behind it never wait for the disk.
#include <gtest/gtest.h>

#include <future>

#include "hub/step_hook.h"
#include "hub_fixture.h"

namespace pelk::testing {
namespace {

struct DbLockTest : HubTest {
  ~DbLockTest() override { set_step_hook(nullptr); }
};

TEST_F(DbLockTest, AWriterSyncsTheLogOnlyAfterLettingGo) {
  {
    auto db = test::lock_db(*hub);
    // Commits are written without waiting for the disk; the sync comes after.
    auto mode = db->query_one("PRAGMA synchronous", {}, [](const Stmt& s) { return s.integer(0); });
    ASSERT_TRUE(mode.ok() && *mode);
    EXPECT_EQ(**mode, 1);  // NORMAL
  }
  std::atomic<int> syncs{0};
  std::optional<std::string> seen_during_sync;
  set_step_hook([&](StepPoint at, const std::string&) {
    if (at != StepPoint::log_sync) return;
    ++syncs;
    // Another thread takes the lock and reads while this writer is still
    // before its sync: were the sync under the lock, it could not.
    auto reader = std::async(std::launch::async, [&] { return test::lock_db(*hub)->get_setting("ship"); });
    if (reader.wait_for(std::chrono::milliseconds(test::kEventWaitMs)) == std::future_status::ready)
      seen_during_sync = reader.get();
  });
  {
    auto db = test::lock_db(*hub);
    ASSERT_TRUE(db->set_setting("ship", "Sloop").ok());
  }
  EXPECT_EQ(syncs.load(), 1);  // the reader's hold committed nothing and synced nothing
  EXPECT_EQ(seen_during_sync, std::optional<std::string>("Sloop"));

  // A hold that only reads, or whose write fails, owes no sync.
  {
    auto db = test::lock_db(*hub);
    EXPECT_TRUE(db->get_setting("ship"));
    EXPECT_FALSE(db->exec("INSERT INTO nowhere VALUES (1)").ok());
  }
  EXPECT_EQ(syncs.load(), 1);
  // What was committed is there for another connection to the file.
  auto other = Db::open(dir.path / "data" / "pelk.db");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->get_setting("ship"), std::optional<std::string>("Sloop"));
}

}  // namespace
}  // namespace pelk::testing
