#include "base/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/error.h"

namespace emberline::base {

// Paths are joined here by hand: the file helpers would bring their own dependencies into every program
// that makes a temporary directory.

TempDir::TempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/";
  pattern.append(prefix).append("-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) throw ErrnoError("mkdtemp", pattern, errno);
  path_ = std::move(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view name) const { return path_ + "/" + std::string(name); }

}  // namespace emberline::base
