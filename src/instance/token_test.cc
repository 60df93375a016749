/*
 * The tests call Token and ReadToken on real files in temporary directories and check the returned
 * text, the bytes on disk, the modes and the names left behind. The last one forks processes that
 * wait on one pipe and report through another, so that creation is raced between processes and not
 * just threads.
 */
#include "instance/token.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "base/error.h"
#include "base/files.h"
#include "base/temp_dir.h"

namespace emberline::instance {
namespace {

using ::testing::MatchesRegex;

// Gives 0 when stat fails, so a missing file also fails the comparison with 0600 or 0700.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The names come in readdir order, which is enough for the callers here: they expect a single
// entry.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
  }
  closedir(d);
  return names;
}

TEST(TokenTest, MadeOnceAsPrivateHexDigits) {
  base::TempDir dir("token");
  const std::string data = dir.Join("data");
  const std::string token = Token(data);
  EXPECT_THAT(token, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(base::ReadFile(data + "/token"), token + "\n");
  EXPECT_EQ(ModeOf(data + "/token"), 0600u);
  EXPECT_EQ(ModeOf(data), 0700u);
  EXPECT_EQ(Names(data), std::vector<std::string>{"token"});  // no temporary file left
  EXPECT_EQ(Token(data), token);
  EXPECT_EQ(ReadToken(data), token);
  EXPECT_NE(Token(dir.Join("other")), token);
}

TEST(TokenTest, ReadableFileIsRepairedAndUsed) {
  base::TempDir dir("token");
  const std::string path = dir.Join("token");
  // Only the length is checked on reading, so 40 characters pass although a new token has 64.
  const std::string existing(40, 'a');
  base::WriteFileAtomic(path, "  " + existing + "\n", 0644);
  EXPECT_EQ(Token(dir.path()), existing);
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(TokenTest, ShortTokenIsMalformed) {
  base::TempDir dir("token");
  const std::string path = dir.Join("token");
  // One character below the minimum of 32; the newline is trimmed and does not count.
  base::WriteFileAtomic(path, std::string(31, 'a') + "\n");
  for (const auto& read : {Token, ReadToken}) {
    try {
      (void)read(dir.path());
      ADD_FAILURE() << "a 31-character token was accepted";
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), "token file " + path + " is malformed");
    }
  }
  EXPECT_EQ(base::ReadFile(path), std::string(31, 'a') + "\n");  // never replaced

  base::TempDir empty("token");
  try {
    (void)ReadToken(empty.path());
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::is(e, base::ErrNotExist));
  }
}

TEST(TokenTest, EmptyFileLeftByACrashIsReplaced) {
  base::TempDir dir("token");
  base::WriteFileAtomic(dir.Join("token"), "");
  const std::string token = Token(dir.path());
  EXPECT_THAT(token, MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(base::ReadFile(dir.Join("token")), token + "\n");
  EXPECT_EQ(ModeOf(dir.Join("token")), 0600u);
}

// Starts the processes together on a fresh or crash-emptied data directory; every one must end with the
// one token that the file holds.
void RaceForToken(bool empty_leftover) {
  base::TempDir dir("token");
  const std::string data = dir.Join("data");
  if (empty_leftover) {
    base::MakePrivateDir(data);
    base::WriteFileAtomic(data + "/token", "");
  }
  constexpr int kProcesses = 8;
  int gate[2], results[2];
  ASSERT_EQ(pipe(gate), 0);
  ASSERT_EQ(pipe(results), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The gate reports end of file only once every copy of its write end is closed, and each
      // child inherits one.
      close(gate[1]);
      char c;
      (void)!read(gate[0], &c, 1);  // returns when the gate closes
      std::string line;
      try {
        line = Token(data) + "\n";
      } catch (const std::exception& e) {
        line = std::string("error: ") + e.what() + "\n";
      }
      (void)!write(results[1], line.data(), line.size());
      // _exit runs no destructors, so a child does not remove the directory that its siblings and
      // the parent still use.
      _exit(0);
    }
    children.push_back(pid);
  }
  close(gate[0]);
  // While the parent kept this end open, its read loop below would never see the end of the
  // results.
  close(results[1]);
  close(gate[1]);  // open the gate
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(results[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(results[0]);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);

  const std::string token = ReadToken(data);
  // The order in which the children finish does not matter, since all the lines must be equal.
  std::string want;
  for (int i = 0; i < kProcesses; ++i) want += token + "\n";
  EXPECT_EQ(out, want);
  EXPECT_EQ(Names(data), std::vector<std::string>{"token"});
}

TEST(TokenTest, RacingProcessesEndWithOneToken) {
  RaceForToken(false);
  RaceForToken(true);
}

}  // namespace
}  // namespace emberline::instance
