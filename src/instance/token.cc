#include "instance/token.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/error.h"
#include "base/files.h"
#include "base/format.h"
#include "base/random.h"
#include "instance/temp_file.h"

namespace emberline::instance {
namespace {

constexpr size_t kMinTokenLength = 32;
constexpr size_t kTokenBytes = 32;
constexpr int kRaceReads = 20;
constexpr auto kRaceReadPause = std::chrono::milliseconds(50);

std::string TokenPath(const std::string& data_dir) { return base::JoinPath(data_dir, "token"); }

// Sets the file to 0600 when group or others may touch it. A failure to read the mode is ignored.
void RepairMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  if (::chmod(path.c_str(), base::kPrivateFileMode) != 0) {
    const base::Error cause = base::ErrnoError("chmod", path, errno);
    throw base::Error::WithCause(
        "token file " + path + " is readable by others and cannot be fixed: " + cause.message(), cause);
  }
}

std::string RepairedToken(const std::string& data_dir) {
  std::string token = ReadToken(data_dir);
  RepairMode(TokenPath(data_dir));
  return token;
}

// Whether the token file exists and holds nothing but white space.
bool IsEmptyLeftover(const std::string& path) {
  try {
    return base::TrimSpace(base::ReadFile(path)).empty();
  } catch (const base::Error&) {
    return false;
  }
}

// Replaces an empty token file by the new token. The empty file is locked first and replaced only while
// it is still the file at the path, so that of several processes finding it at once one replaces it and
// the others read its token.
void ReplaceEmpty(const std::string& data_dir, const std::string& text) {
  const std::string path = TokenPath(data_dir);
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return;  // gone meanwhile: the caller looks again
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw base::ErrnoError("lock", path, errno);
  }
  struct stat held {
  }, now{};
  if (::fstat(fd.get(), &held) != 0 || ::stat(path.c_str(), &now) != 0) return;
  if (held.st_dev != now.st_dev || held.st_ino != now.st_ino || !IsEmptyLeftover(path)) return;
  TempFile tmp(data_dir, "token", text, base::kPrivateFileMode);
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) throw base::ErrnoError("rename", path, errno);
  tmp.Keep();
}

}  // namespace

std::string ReadToken(const std::string& data_dir) {
  const std::string path = TokenPath(data_dir);
  std::string token(base::TrimSpace(base::ReadFile(path)));
  if (token.size() < kMinTokenLength) throw base::Error("token file " + path + " is malformed");
  return token;
}

std::string Token(const std::string& data_dir) {
  const std::string path = TokenPath(data_dir);
  try {
    return RepairedToken(data_dir);
  } catch (const base::Error& e) {
    // Read again unless the file is missing or empty: another process may have just replaced an empty
    // file, and a malformed one fails the same way twice.
    if (!base::is(e, base::ErrNotExist) && !IsEmptyLeftover(path)) return RepairedToken(data_dir);
  }
  const std::string token = base::RandomHex(kTokenBytes);
  base::MakePrivateDir(data_dir);
  if (IsEmptyLeftover(path)) {
    ReplaceEmpty(data_dir, token + "\n");
    return RepairedToken(data_dir);
  }
  {
    TempFile tmp(data_dir, "token", token + "\n", base::kPrivateFileMode);
    // link() fails when the name exists: the first creator wins, and nobody sees a partial file.
    if (::link(tmp.path().c_str(), path.c_str()) == 0) return token;
    if (errno != EEXIST) throw base::ErrnoError("link", path, errno);
  }
  for (int i = 0; i < kRaceReads; ++i) {
    try {
      return ReadToken(data_dir);
    } catch (const base::Error&) {
      std::this_thread::sleep_for(kRaceReadPause);
    }
  }
  return ReadToken(data_dir);
}

}  // namespace emberline::instance
