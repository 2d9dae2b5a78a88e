// Kept statements and read transactions of the store: a statement reused for
// its text must behave as a freshly prepared one.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>

#include "db/db.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;

class DbStatementsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pelk_dbst_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto db = Db::open(dir_ / "pelk.db");
    ASSERT_TRUE(db) << db.error().full();
    db_.emplace(std::move(*db));
  }
  void TearDown() override {
    db_.reset();
    fs::remove_all(dir_);
  }
  std::optional<std::string> value(const std::string& key) {
    auto r = db_->read_setting(key);
    EXPECT_TRUE(r) << r.error().full();
    return r ? *r : std::nullopt;
  }
  // A second connection to the same file, as another process would have.
  Status other_writes(const std::string& sql) {
    sqlite3* c = nullptr;
    if (sqlite3_open((dir_ / "pelk.db").c_str(), &c) != SQLITE_OK) return Error("open");
    char* err = nullptr;
    int rc = sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(c);
    if (rc != SQLITE_OK) return Error(msg);
    return {};
  }

  fs::path dir_;
  std::optional<Db> db_;
};

TEST_F(DbStatementsTest, ReusedStatementSeesNewBindingsAndNewRows) {
  ASSERT_TRUE(db_->set_setting("a", "1"));
  EXPECT_EQ(value("a"), "1");
  EXPECT_EQ(value("b"), std::nullopt);  // no stale binding, no stale row
  ASSERT_TRUE(db_->set_setting("b", "2"));
  EXPECT_EQ(value("b"), "2");
  ASSERT_TRUE(db_->set_setting("a", "3"));  // the kept upsert, run again
  EXPECT_EQ(value("a"), "3");
}

TEST_F(DbStatementsTest, OneTextUsedTwiceAtOnce) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db_->set_setting("k" + std::to_string(i), std::to_string(i)));
  const char* sql = "SELECT key FROM settings WHERE key LIKE 'k%' ORDER BY key";
  auto outer = db_->prepare(sql);
  ASSERT_TRUE(outer);
  int rows = 0;
  for (;;) {
    auto more = outer->step();
    ASSERT_TRUE(more);
    if (!*more) break;
    // The same text while the outer statement is half-way: its own statement.
    auto inner = db_->query_all(sql, {}, [](const Stmt& s) { return s.text(0); });
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->size(), 3u);
    ++rows;
  }
  EXPECT_EQ(rows, 3);
}

TEST_F(DbStatementsTest, StatementThatFailedRunsAgain) {
  const char* sql = "INSERT INTO settings(key,value) VALUES(?1,?2)";
  ASSERT_TRUE(db_->exec(sql, {"x", "1"}));
  EXPECT_FALSE(db_->exec(sql, {"x", "2"}));  // the key is taken
  EXPECT_TRUE(db_->exec(sql, {"y", "2"}));
  EXPECT_EQ(value("y"), "2");
  EXPECT_FALSE(db_->exec(sql, {"z"}));  // a wrong count is refused, and leaves no half binding
  EXPECT_EQ(value("z"), std::nullopt);
}

TEST_F(DbStatementsTest, KeptStatementFollowsASchemaChange) {
  ASSERT_TRUE(db_->set_setting("a", "1"));
  EXPECT_EQ(value("a"), "1");
  ASSERT_TRUE(other_writes("ALTER TABLE settings ADD COLUMN extra TEXT; INSERT INTO settings(key,value) VALUES('c','4')"));
  EXPECT_EQ(value("c"), "4");
}

TEST_F(DbStatementsTest, ReadTransactionSeesOneSnapshotAndEndsAfterward) {
  ASSERT_TRUE(db_->set_setting("a", "1"));
  {
    ReadTransaction reading(*db_);
    EXPECT_EQ(value("a"), "1");
    ASSERT_TRUE(other_writes("UPDATE settings SET value='2' WHERE key='a'"));
    EXPECT_EQ(value("a"), "1");  // the snapshot taken by the first read holds
  }
  EXPECT_EQ(value("a"), "2");  // the transaction is over
  ASSERT_TRUE(db_->set_setting("a", "5"));  // and the store takes writes again
  EXPECT_EQ(value("a"), "5");
}

TEST_F(DbStatementsTest, ReadTransactionInsideATransactionLeavesItOpen) {
  ASSERT_TRUE(db_->exec("BEGIN"));
  ASSERT_TRUE(db_->set_setting("a", "1"));
  { ReadTransaction reading(*db_); EXPECT_EQ(value("a"), "1"); }
  ASSERT_TRUE(db_->exec("ROLLBACK"));  // still open: the write is undone
  EXPECT_EQ(value("a"), std::nullopt);
}

}  // namespace
}  // namespace pelk
