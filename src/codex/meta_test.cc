/*
 * Checks the reading of thread metadata and of the session index against real files in a temporary
 * home. MetaTest builds a state database from SQL text and reads it back through ReadThreadMeta,
 * and two of its tests call the database helpers directly. NameIndexTest adds the index file to
 * the same fixture: a test writes lines, polls and then asks for names, so the order of writes and
 * polls is part of what is checked.
 */
#include "codex/meta.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/temp_dir.h"
#include "codex/sqlite.h"

namespace emberline::codex {
namespace {

namespace fs = std::filesystem;

// Both threads occur in the captured database and in the captured session index.
const std::string kThreadA = "01a27d8d-cd51-7ec2-ba8c-efe077348e5e";
const std::string kThreadB = "01a27d97-d23c-75c0-b792-14510ab121bb";

class MetaTest : public ::testing::Test {
 protected:
  // Only the path is set; no database exists until a test makes one.
  void SetUp() override { db_path_ = home_ + "/state_5.sqlite"; }

  // Makes the home's state database from SQL text, as the agent would have left it.
  void MakeDatabase(const std::string& sql) {
    // The connection closes when the function returns, before the code under test opens the file.
    // The SQL runs on whatever the file already holds, so a test that needs a second database
    // removes the first.
    SQLite::Database db(db_path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(sql);
  }
  void MakeCapturedDatabase() {
    MakeDatabase(base::ReadFile(std::string(EMBERLINE_TESTDATA) + "/threads.sql"));
  }

  // Must stay ahead of home_, which is initialised from it.
  const base::TempDir temp_{"codex-meta"};
  const std::string home_ = temp_.path();
  std::string db_path_;
};

TEST_F(MetaTest, ReadsCapturedRowsOfTheThreadsAskedFor) {
  MakeCapturedDatabase();
  // The third id has no row. It must be absent from the result, not present as an empty entry, so
  // two threads are expected for three ids.
  const ThreadMetaResult r = ReadThreadMeta(base::Context::Background(), home_,
                                            {kThreadA, kThreadB, "01a27d00-0000-7000-8000-000000000000"});
  // The streamed message is evaluated only when the assertion fails, so the empty optional is not
  // read on success.
  ASSERT_FALSE(r.error.has_value()) << r.error->what();
  ASSERT_EQ(r.threads.size(), 2u);
  ThreadMeta want;
  want.rollout_path =
      "/home/dev/codex-probe/home/sessions/2026/12/16/rollout-2026-12-16T06-32-54-" + kThreadA + ".jsonl";
  want.cwd = "/home/dev/codex-probe/repo";
  want.title = "Say hello in one short sentence.";
  want.name = "Say hello in one short sentence.";
  want.first_user_message = "Say hello in one short sentence.";
  want.model = "mock-model";
  want.created_at = base::Time::FromUnixMilli(1797402774878);
  want.subagent = false;
  EXPECT_EQ(r.threads.at(kThreadA), want);
  EXPECT_EQ(r.threads.at(kThreadB).title, "Hello from tuiA.");
  // The seconds column could only give a fraction of zero, so 490 milliseconds show that
  // "created_at_ms" was used.
  EXPECT_EQ(r.threads.at(kThreadB).created_at.Nanosecond(), 490'000'000) << "milliseconds are kept";
}

TEST_F(MetaTest, AnOlderTableIsReadWithTheColumnsItHas) {
  // This table lacks "title", "created_at_ms" and both agent columns, and has "tokens_used", which
  // is not among the columns read. Selecting a missing column would make the whole query fail.
  MakeDatabase(R"(
    CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT NOT NULL, created_at INTEGER NOT NULL,
                          cwd TEXT NOT NULL, first_user_message TEXT NOT NULL DEFAULT '', model TEXT,
                          name TEXT, tokens_used INTEGER NOT NULL DEFAULT 0);
    INSERT INTO threads VALUES ('AAAA-1', '/h/sessions/rollout-a.jsonl', 1797402774, '/w', 'hi', 'gpt-x', NULL, 5);
    INSERT INTO threads VALUES ('bbbb-2', '/h/sessions/rollout-b.jsonl', 1797402775, '/v', '', NULL, 'named', 0);
    INSERT INTO threads VALUES ('cccc-3', '/h/sessions/rollout-c.jsonl', 1797402776, '/u', '', NULL, NULL, 0);
  )");
  // "AAAA-1" is asked for as it is stored, since SQLite compares text by case here; only the key
  // of the result is lowered.
  const ThreadMetaResult r =
      ReadThreadMeta(base::Context::Background(), home_, {"AAAA-1", "bbbb-2", "cccc-3"});
  ASSERT_FALSE(r.error.has_value()) << r.error->what();
  ASSERT_EQ(r.threads.size(), 3u);
  const ThreadMeta& a = r.threads.at("aaaa-1");  // keyed in lower case
  EXPECT_EQ(a.rollout_path, "/h/sessions/rollout-a.jsonl");
  EXPECT_EQ(a.cwd, "/w");
  EXPECT_EQ(a.first_user_message, "hi");
  EXPECT_EQ(a.model, "gpt-x");
  EXPECT_EQ(a.title, "");
  EXPECT_EQ(a.created_at, base::Time::FromUnix(1797402774));
  EXPECT_FALSE(a.subagent);
  EXPECT_EQ(r.threads.at("bbbb-2").name, "named");
  EXPECT_EQ(r.threads.at("bbbb-2").model, "") << "NULL reads as empty";
}

TEST_F(MetaTest, TimeColumnsCountOnlyAsPositiveDecimalsAndRolesMarkSubagents) {
  // No declared types, so that every value is stored as written.
  MakeDatabase(R"(
    CREATE TABLE threads (id, created_at_ms, created_at, agent_role, agent_nickname);
    INSERT INTO threads VALUES ('ms',       1797402774878, 1797402774, NULL, NULL);
    INSERT INTO threads VALUES ('zero-ms',  0,             1797402774, '',   NULL);
    INSERT INTO threads VALUES ('neg-ms',   -5,            1797402774, NULL, '');
    INSERT INTO threads VALUES ('null-ms',  NULL,          1797402774, NULL, NULL);
    INSERT INTO threads VALUES ('real-ms',  12.5,          1797402774, NULL, NULL);
    INSERT INTO threads VALUES ('text-ms',  '+12',         '1797402774', NULL, NULL);
    INSERT INTO threads VALUES ('none',     NULL,          0,          NULL, NULL);
    INSERT INTO threads VALUES ('huge',     '99999999999999999999', 'x', NULL, NULL);
    INSERT INTO threads VALUES ('nickname', NULL,          NULL,       NULL, 'scout');
    INSERT INTO threads VALUES ('role',     NULL,          NULL,       'explorer', NULL);
  )");
  struct Case {
    const char* id;
    base::Time created_at;
    bool subagent;
  };
  // Expected where the milliseconds are refused: -5, 12.5 and '+12' each hold a character that is
  // no digit, and 0 is not positive, so the seconds column is used instead.
  const base::Time seconds = base::Time::FromUnix(1797402774);
  // In "huge", twenty nines overflow 64 bits and the seconds are 'x', so neither column counts and
  // the time stays zero. The empty role in "zero-ms" and the empty nickname in "neg-ms" must not
  // mark a subagent.
  const std::vector<Case> cases = {
      {"ms", base::Time::FromUnixMilli(1797402774878), false},
      {"zero-ms", seconds, false},
      {"neg-ms", seconds, false},
      {"null-ms", seconds, false},
      {"real-ms", seconds, false},
      {"text-ms", seconds, false},
      {"none", {}, false},
      {"huge", {}, false},
      {"nickname", {}, true},
      {"role", {}, true},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) ids.push_back(c.id);
  const ThreadMetaResult r = ReadThreadMeta(base::Context::Background(), home_, ids);
  ASSERT_FALSE(r.error.has_value()) << r.error->what();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Ends the test before at(), which would throw for a missing row.
    ASSERT_EQ(r.threads.count(c.id), 1u);
    EXPECT_EQ(r.threads.at(c.id).created_at, c.created_at);
    EXPECT_EQ(r.threads.at(c.id).subagent, c.subagent);
  }
}

TEST_F(MetaTest, NothingToReadIsNoError) {
  struct Case {
    const char* name;
    std::optional<std::string> sql;  // none: no database at all
    std::vector<std::string> ids;
  };
  // Each case after the first has a valid database, so its empty result comes from the one thing
  // it lacks: ids, the table or the "id" column.
  const std::vector<Case> cases = {
      {"no database", std::nullopt, {kThreadA}},
      {"no ids", "CREATE TABLE threads (id TEXT);", {}},
      {"no threads table", "CREATE TABLE other (id TEXT);", {kThreadA}},
      {"no id column", "CREATE TABLE threads (thread_id TEXT, cwd TEXT);", {kThreadA}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives every case a fresh start; remove reports no error when there is no file, as in the
    // first case.
    fs::remove(db_path_);
    if (c.sql) MakeDatabase(*c.sql);
    const ThreadMetaResult r = ReadThreadMeta(base::Context::Background(), home_, c.ids);
    EXPECT_FALSE(r.error.has_value()) << r.error->what();
    EXPECT_TRUE(r.threads.empty());
  }
}

TEST_F(MetaTest, UnreadableDatabaseOrEndedContextIsAnErrorWithoutRows) {
  // The file has to exist, since a missing one would count as nothing to read. The temporary
  // stream is closed at the end of the statement, so the text is on disk before the read.
  std::ofstream(db_path_) << "this is not a database, only text that is long enough to have a header page";
  ThreadMetaResult r = ReadThreadMeta(base::Context::Background(), home_, {kThreadA});
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.threads.empty());

  // The text file must go first, or the SQL would run against it and fail.
  fs::remove(db_path_);
  MakeCapturedDatabase();
  base::CancelContext cc = base::WithCancel(base::Context::Background());
  // Cancelled before the call, so no row can have been read when the error is reported.
  cc.cancel();
  r = ReadThreadMeta(cc.ctx, home_, {kThreadA});
  ASSERT_TRUE(r.error.has_value());
  // The kind must still be found after ReadThreadMeta has wrapped the error in its own message.
  EXPECT_TRUE(base::is(*r.error, base::ErrCanceled));
  EXPECT_TRUE(r.threads.empty());
}

TEST_F(MetaTest, TheStateDatabaseIsNeverWritten) {
  MakeCapturedDatabase();
  // Opened in the same mode as ReadThreadMeta uses, so the refused DELETE speaks for its
  // connection too.
  const auto db = OpenDatabase(db_path_, OpenMode::kReadOnly);
  EXPECT_THROW(db->exec("DELETE FROM threads"), SQLite::Exception);
  EXPECT_EQ(TableColumns(base::Context::Background(), *db, "threads").count("rollout_path"), 1u);
  // A missing table gives an empty set and no exception. ReadThreadMeta depends on this: it finds
  // no "id" in the set and returns without an error.
  EXPECT_TRUE(TableColumns(base::Context::Background(), *db, "missing").empty());

  EXPECT_THROW((void)OpenDatabase(home_ + "/queue_1.sqlite", OpenMode::kReadWrite), base::Error);
  EXPECT_FALSE(fs::exists(home_ + "/queue_1.sqlite")) << "opening read-write never creates the database";
}

// A relative path that reads like a URI must still name a file, and must not bring its own open mode.
TEST_F(MetaTest, ARelativePathIsOpenedAsAFileNameNotAURI) {
  // The working directory belongs to the whole process, so it is kept here and put back at the
  // end.
  const fs::path cwd = fs::current_path();
  fs::current_path(home_);
  // Read as a URI, this would name made.sqlite and ask for it to be created. Read as a file name,
  // it names a file that does not exist, so the open must fail.
  EXPECT_THROW((void)OpenDatabase("file:made.sqlite?mode=rwc", OpenMode::kReadOnly), base::Error);
  EXPECT_FALSE(fs::exists(home_ + "/made.sqlite"));

  { SQLite::Database make(home_ + "/file:real.sqlite", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE); }
  // A file whose name really begins with "file:" opens, which shows that the failure above came
  // from the missing file and not from the form of the name.
  EXPECT_NO_THROW((void)OpenDatabase("file:real.sqlite", OpenMode::kReadOnly));
  fs::current_path(cwd);
}

// --- the session index

class NameIndexTest : public MetaTest {
 protected:
  // Either adds to the index or rewrites the same file in place. The stream is a temporary, closed
  // at the end of the statement, so the next poll finds the text.
  void WriteIndex(const std::string& text, bool append) {
    std::ofstream(home_ + "/session_index.jsonl", append ? std::ios::app : std::ios::trunc) << text;
  }
  // A failed assertion leaves only this helper; the calling test goes on to its own checks.
  void Poll(NameIndex& index) {
    const tail::PollResult r = index.Poll();
    ASSERT_FALSE(r.error.has_value()) << r.error->what();
  }
};

TEST_F(NameIndexTest, ReadsTheCapturedIndex) {
  fs::copy_file(std::string(EMBERLINE_TESTDATA) + "/session_index.jsonl", home_ + "/session_index.jsonl");
  NameIndex index(home_);
  EXPECT_EQ(index.Name(kThreadA), "") << "nothing is read before the first poll";
  Poll(index);
  EXPECT_EQ(index.Name(kThreadA), "Say hello in one short sentence.");
  EXPECT_EQ(index.Name(kThreadB), "Hello from tuiA.");
  EXPECT_EQ(index.Name("01a27d97-d2f1-7820-aaa8-51ec0f60fa76"), "Hello from tuiB.");
  EXPECT_EQ(index.Name("unknown"), "");
}

TEST_F(NameIndexTest, LaterLinesReplaceEarlierOnes) {
  NameIndex index(home_);
  // The file does not exist yet. The same index object must recover from this error once the file
  // is written.
  const tail::PollResult missing = index.Poll();
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_TRUE(base::is(*missing.error, base::ErrNotExist));

  // "AAA" and "aaa" share one key, so "b" wins. The name 5 clears `valid`, and the value missing
  // after "updated_at" breaks its line although the id came before it, so "ccc" keeps "c". Lines
  // without a usable id store nothing, and the last line is no JSON.
  WriteIndex(R"({"id":"AAA","thread_name":"a","updated_at":"2026-12-16T06:33:32Z"})"
             "\n"
             R"({"id":"aaa","thread_name":"b"})"
             "\n"
             R"({"id":"ccc","thread_name":"c"})"
             "\n"
             R"({"thread_name":"no id"})"
             "\n"
             R"({"id":"","thread_name":"empty id"})"
             "\n"
             R"({"id":"ccc","thread_name":5})"
             "\n"
             R"({"id":"ccc","updated_at":,"thread_name":"damaged"})"
             "\n"
             "not json\n",
             /*append=*/false);
  Poll(index);
  EXPECT_EQ(index.Name("aaa"), "b");
  EXPECT_EQ(index.Name("ccc"), "c");
  EXPECT_EQ(index.Name(""), "");

  // Appended, so this poll has only one new line to apply to the map the first poll built.
  WriteIndex(R"({"id":"aaa","thread_name":""})"
             "\n",
             /*append=*/true);
  Poll(index);
  EXPECT_EQ(index.Name("aaa"), "") << "an empty name replaces the old one";
}

TEST_F(NameIndexTest, AShorterReplacementStartsOver) {
  NameIndex index(home_);
  // Two lines, so that the later replacement by one short line is shorter than what has already
  // been read.
  WriteIndex(R"({"id":"aaa","thread_name":"first name of a long line"})"
             "\n"
             R"({"id":"bbb","thread_name":"b"})"
             "\n",
             /*append=*/false);
  Poll(index);
  ASSERT_EQ(index.Name("bbb"), "b");

  // Written aside and renamed over the index, so that the path leads to either the old file or the
  // complete new one.
  const std::string tmp = home_ + "/index.tmp";
  std::ofstream(tmp) << R"({"id":"ccc","thread_name":"c"})"
                        "\n";
  fs::rename(tmp, home_ + "/session_index.jsonl");
  Poll(index);
  // Lines can only add or replace names, so "aaa" and "bbb" vanish only if the map was cleared
  // before the new line was applied.
  EXPECT_EQ(index.Name("aaa"), "");
  EXPECT_EQ(index.Name("bbb"), "");
  EXPECT_EQ(index.Name("ccc"), "c");
}

}  // namespace
}  // namespace emberline::codex
