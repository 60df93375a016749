/*
 * The constructor creates a fresh file, writes and syncs all the data, and records device and
 * inode while the descriptor is still open; the destructor unlinks the path unless Keep() came
 * first.
 */
#include "instance/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/files.h"

namespace emberline::instance {

TempFile::TempFile(const std::string& dir, std::string_view prefix, std::string_view data, mode_t mode)
    : path_(base::AtomicTempPath(base::JoinPath(dir, prefix))) {
  base::Fd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd.valid()) throw base::ErrnoError("open", path_, errno);
  try {
    // The umask cuts the mode given to open(): under 077, a request for 0644 would yield 0600.
    if (::fchmod(fd.get(), mode) != 0) throw base::ErrnoError("chmod", path_, errno);
    while (!data.empty()) {
      const ssize_t n = ::write(fd.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw base::ErrnoError("write", path_, errno);
      data.remove_prefix(static_cast<size_t>(n));
    }
    if (::fsync(fd.get()) != 0) throw base::ErrnoError("sync", path_, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw base::ErrnoError("stat", path_, errno);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    if (::close(fd.release()) != 0) throw base::ErrnoError("close", path_, errno);
  } catch (...) {
    ::unlink(path_.c_str());
    // A constructor that throws never gets its destructor run, so the path has to be unlinked
    // here.
    throw;
  }
}

TempFile::~TempFile() {
  if (!keep_) ::unlink(path_.c_str());
}

}  // namespace emberline::instance
