/*
 * Brings a feed artifact onto the machine and puts it in place of the installed program.
 * InstallUpdate chooses by install kind: the in-place kinds download beside the target, unpack an
 * archive if there is one and swap by rename, while the installer kinds download into a fresh
 * directory and pass the file to the system's installer. Both paths use Download, which returns a
 * path only after size and SHA-256 match the feed, so extraction, swap and launch must stay behind
 * it. Temporary files are removed by guards, and Cleanup collects what an interrupted in-place
 * update left behind.
 */
#include "update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "base/files.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/http.h"
#include "base/process.h"
#include "base/random.h"
#include "model/errors.h"
#include "update/relaunch.h"

namespace emberline::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// CleanupAt recognises leftovers by this prefix; files made under a former prefix would no longer
// be collected.
constexpr std::string_view kTempPrefix = ".emberline-update-";
constexpr std::string_view kInstallerDirPrefix = "emberline-update-";
constexpr int64_t kStallBytes = 4096;
constexpr base::Duration kStallTime = 60s;
constexpr base::Duration kReportEvery = 250ms;
constexpr double kReportStep = 0.01;
// Keeps the clean-up away from recent temporary files, which another running process may still be
// filling.
constexpr base::Duration kLeftoverAge = 1h;
constexpr mode_t kProgramMode = 0700;
constexpr mode_t kTempMode = 0600;

// Reports download progress at most once per 1 % or per 250 ms; the first write always reports.
class ProgressWriter {
 public:
  ProgressWriter(int64_t total, std::function<void(double)> report, std::function<base::Time()> now)
      : total_(total), report_(std::move(report)), now_(std::move(now)) {}

  void Write(size_t count) {
    n_ += static_cast<int64_t>(count);
    // Capped because Download accepts one byte more than the total before it stops. The total is
    // above 0, as Download refuses other sizes before it builds the writer.
    const double p = std::min(1.0, static_cast<double>(n_) / static_cast<double>(total_));
    const base::Time t = now_();
    // With 1000 bytes in total and the last report at 500, a write that reaches 505 within 250 ms
    // is silent, and one that reaches 520 reports.
    if (p - last_p_ >= kReportStep || t.Sub(last_t_) >= kReportEvery) {
      last_p_ = p;
      last_t_ = t;
      if (report_) report_(p);
    }
  }

 private:
  int64_t n_ = 0;
  int64_t total_;
  double last_p_ = 0;
  base::Time last_t_;  // the zero time, so that the first write reports
  std::function<void(double)> report_;
  std::function<base::Time()> now_;
};

// Deletes the path when it goes, unless it was kept; failures are ignored.
class RemoveOnExit {
 public:
  // An empty path makes the guard do nothing, so it can be declared before the file exists and
  // armed with Set.
  explicit RemoveOnExit(std::string path = "") : path_(std::move(path)) {}
  ~RemoveOnExit() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // A copy would delete the same path a second time, or delete a file that the other guard had
  // kept.
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  void Set(std::string path) { path_ = std::move(path); }
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

// A new empty file ".emberline-update-" plus a random part in the directory, owner-only.
base::Fd CreateTemp(const std::string& dir, std::string& path) {
  for (int attempt = 0;; ++attempt) {
    path = base::JoinPath(dir, std::string(kTempPrefix) + base::RandomHex(8));
    // O_EXCL makes the call fail on an existing name, symbolic links included, so the file is
    // always a new one.
    base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kTempMode));
    if (fd.valid()) return fd;
    // Only a name collision is retried, with a new random part: attempts 0 to 10 make eleven tries
    // at most.
    if (errno != EEXIST || attempt == 10) throw base::ErrnoError("create", path, errno);
  }
}

// O_TRUNC lets extraction reuse the empty file that CreateTemp reserved. The mode counts only when
// the file is created, so such a file keeps its 0600 until SwapFile sets the final mode.
base::Fd CreateProgramFile(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kProgramMode));
  if (!fd.valid()) throw base::ErrnoError("open", path, errno);
  return fd;
}

std::string TempDirOf(const InstallOptions& options) {
  if (!options.temp_dir.empty()) return options.temp_dir;
  const char* env = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  return env != nullptr && *env != '\0' ? std::string(env) : std::string("/tmp");
}

void DefaultRunSetup(const std::string& path) {
  StartDetached({.program = path, .args = {"/S", "/UPDATE"}, .env = base::Environ(), .dir = ""});
}

void DefaultOpenPkg(const std::string& path) {
  const base::ProcessResult r =
      base::RunProcess(base::Context::Background(),
                       {.program = base::LookPath("open"), .args = {path}, .env = base::Environ()});
  if (r.error) throw *r.error;
}

// The in-place kinds: download beside the target, extract, swap, then restart or end ready (true).
bool InstallInPlace(const base::Context& ctx, const Install& install, const Artifact& artifact,
                    const std::string& version, const InstallOptions& options, const InstallHooks& hooks) {
  {
    // Both temporary names go when this block ends, whatever the outcome, and before the restart:
    // the swap moved one of them onto the target.
    const std::string dir = base::DirName(install.target);
    // The file goes into the target's own directory because rename, which SwapFile relies on,
    // cannot cross file systems.
    const std::string downloaded = Download(ctx, dir, "", artifact, options, hooks.progress);
    const RemoveOnExit remove_download(downloaded);
    // For the kinds other than archive the download is itself the new program and is swapped in
    // directly.
    std::string program = downloaded;
    RemoveOnExit remove_program;
    if (install.kind == kKindArchive) {
      // Reserves a unique name and closes it at once; ExtractBinary opens it again by path.
      // CreateTemp overwrites program, which until here named the download.
      CreateTemp(dir, program).Close();
      remove_program.Set(program);
      ExtractBinary(downloaded, artifact.name, base::BaseName(install.target), program);
    }
    hooks.set_state("installing");
    try {
      SwapFile(install.target, program, options.os);
    } catch (const base::Error& e) {
      throw base::Error::wrap("replace " + install.target, e);
    }
    options.log.Info("update installed", {{"version", version}});
  }
  if (!hooks.restart) return true;
  hooks.restart(install.target);
  return false;
}

// The installer kinds: download into a new directory under the temporary directory, then open (and end
// ready: true) or start it.
bool InstallWithInstaller(const base::Context& ctx, const Install& install, const Artifact& artifact,
                          const InstallOptions& options, const InstallHooks& hooks) {
  // mkdtemp replaces the XXXXXX in place, so the string must be writable and holds the real
  // directory name afterwards.
  std::string pattern = base::JoinPath(TempDirOf(options), std::string(kInstallerDirPrefix) + "XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) throw base::ErrnoError("mkdtemp", pattern, errno);
  const std::string dir = pattern;
  std::string path;
  try {
    // Only the last path element is used, which keeps the file inside the new directory:
    // "x/setup.exe" is stored as "setup.exe".
    path = Download(ctx, dir, base::BaseName(artifact.name), artifact, options, hooks.progress);
  } catch (...) {
    // The error_code overload does not throw for file system errors, so a failed removal does not
    // hide the download error rethrown below. After a successful download the directory stays,
    // since the installer still has to read the file.
    std::error_code ec;
    fs::remove_all(dir, ec);
    throw;
  }
  if (install.kind == kKindMacosPkg) {
    // Passed on before opening, so the path is known to the caller even if OpenPackage throws.
    hooks.remember_package(path);
    OpenPackage(path, options, hooks);
    return true;
  }
  hooks.set_state("installing");
  try {
    (options.run_setup ? options.run_setup : DefaultRunSetup)(path);
  } catch (const base::Error& e) {
    throw base::Error::wrap("start the installer", e);
  }
  // Reached only when the setup was started; if that throws, the program keeps running.
  if (hooks.quit) hooks.quit();
  return false;
}

// The archive reader of libarchive, freed when it goes.
using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

base::Error ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return base::Error(std::string("update archive: ") + (text != nullptr ? text : "unreadable archive"));
}

// Copies the current entry's data to the destination (created or emptied, mode 0700).
void WriteEntry(archive* a, const std::string& destination) {
  base::Fd out = CreateProgramFile(destination);
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  int64_t written = 0;
  for (;;) {
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // libarchive's codes fall with severity, so this catches failed and fatal results, while a
    // block that came with a warning is still written.
    if (r < ARCHIVE_WARN) {
      const char* text = archive_error_string(a);
      throw base::Error(text != nullptr ? text : "unreadable archive entry");
    }
    // Sparse entries leave holes between blocks; they read as zeros.
    if (offset > written) {
      // With 4096 bytes written and a block at offset 10240, the file grows to 10240 and the block
      // lands there. ftruncate is needed beside lseek: when the last block is empty, seeking alone
      // would not lengthen the file.
      if (::ftruncate(out.get(), offset) != 0) throw base::ErrnoError("write", destination, errno);
      if (::lseek(out.get(), offset, SEEK_SET) < 0) throw base::ErrnoError("write", destination, errno);
      written = offset;
    }
    base::WriteAll(out.get(), std::string_view(static_cast<const char*>(block), size), destination);
    written += static_cast<int64_t>(size);
  }
  // Closed by hand because a delayed write error can show up only here, and the destructor could
  // not report it.
  if (const int err = out.Close(); err != 0) throw base::ErrnoError("close", destination, err);
}

// A hard link in a tar can carry the regular file type while having no data of its own, so the
// type alone is not enough.
bool IsPlainFile(archive_entry* e) {
  return archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr &&
         archive_entry_symlink(e) == nullptr;
}

}  // namespace

bool InstallUpdate(const base::Context& ctx, const Install& install, const Artifact& artifact,
                   const std::string& version, const InstallOptions& options, const InstallHooks& hooks) {
  if (install.kind == kKindArchive || install.kind == kKindAppImage || install.kind == kKindWindowsPortable)
    return InstallInPlace(ctx, install, artifact, version, options, hooks);
  if (install.kind == kKindMacosPkg || install.kind == kKindWindowsSetup)
    return InstallWithInstaller(ctx, install, artifact, options, hooks);
  // Refused before anything is downloaded.
  throw base::Error(model::ErrUnavailable, "a " + install.kind + " installation cannot update itself");
}

// Writes and hashes the body as it arrives, so the file is never read back. Failures inside the
// callback are stored and end the transfer, and they are thrown only after HttpDo has returned.
std::string Download(const base::Context& ctx, const std::string& dir, const std::string& file_name,
                     const Artifact& artifact, const InstallOptions& options,
                     const std::function<void(double)>& progress) {
  const std::string& name = artifact.name;
  // Checks only the length of the digest; characters that are not hexadecimal make the comparison
  // at the end fail.
  if (artifact.size <= 0 || artifact.sha256.size() != 64)
    throw base::Error("feed: " + name + " has no size or sha256");

  // The file is made when the first byte of a 200 reply arrives, and deleted on every failure after.
  std::string path;
  base::Fd file;
  RemoveOnExit remove;
  std::optional<base::Error> create_error;
  std::optional<base::Error> write_error;
  if (sodium_init() < 0) throw base::Error("download " + name + ": libsodium cannot start");
  crypto_hash_sha256_state sha;
  crypto_hash_sha256_init(&sha);
  ProgressWriter writer(artifact.size, progress, options.now ? options.now : base::Time::Now);
  // One byte above the promised size, so that a body that is too long can be told from an exact
  // one without fetching the rest. For size 1000 the limit is 1001: after exactly 1000 bytes the
  // transfer goes on, and one byte more ends it.
  const int64_t limit = artifact.size + 1;
  int64_t n = 0;

  base::HttpRequest request;
  request.url = artifact.url;
  request.follow_redirects = true;
  request.low_speed_bytes = options.stall_bytes > 0 ? options.stall_bytes : kStallBytes;
  request.low_speed_time = options.stall_time > base::Duration::zero() ? options.stall_time : kStallTime;
  request.on_data = [&](int status, std::string_view data) {
    if (status != 200) return true;  // read and dropped; the status says what went wrong
    try {
      // Waiting for data of a 200 reply means that a 404 leaves no file behind.
      if (!file.valid()) {
        if (file_name.empty()) {
          file = CreateTemp(dir, path);
        } else {
          path = base::JoinPath(dir, file_name);
          file = CreateProgramFile(path);
        }
        remove.Set(path);
      }
    } catch (const base::Error& e) {
      create_error = e;
      return false;
    }
    const bool more = n + static_cast<int64_t>(data.size()) < limit;
    // With n = 900, a limit of 1001 and a piece of 300 bytes, only 101 are kept; n becomes 1001
    // and the size check below fails.
    if (!more) data = data.substr(0, static_cast<size_t>(limit - n));
    try {
      base::WriteAll(file.get(), data, path);
    } catch (const base::Error& e) {
      write_error = e;
      return false;
    }
    crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    n += static_cast<int64_t>(data.size());
    writer.Write(data.size());
    return more;
  };

  int status = 0;
  try {
    status = base::HttpDo(ctx, request);
  } catch (const base::Error& e) {
    throw base::Error::wrap("download " + name, e);
  }
  // These arise only under a 200 reply, so the status check below would not notice them.
  if (create_error) throw *create_error;
  if (write_error) throw base::Error::wrap("download " + name, *write_error);
  if (status != 200) throw base::Error("download " + name + ": HTTP " + std::to_string(status));
  if (const int err = file.Close(); err != 0) {
    const base::Error e = base::ErrnoError("close", path, err);
    throw base::Error::wrap("download " + name, e);
  }
  // Catches short bodies as well as long ones; a longer body is reported as size + 1, since
  // reading stopped there.
  if (n != artifact.size) {
    throw base::Error("download " + name + ": got " + std::to_string(n) + " bytes, the feed says " +
                      std::to_string(artifact.size));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&sha, digest);
  const std::string hex =
      base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  // The feed's digest is lowered first, so upper-case digits match too.
  if (hex != base::LowerAscii(artifact.sha256))
    throw base::Error("download " + name + ": sha256 does not match the feed");
  // The throttling in ProgressWriter may have swallowed the last step, so completion is reported
  // explicitly.
  if (progress) progress(1);
  // Must stay behind the last check: an exception before this point deletes the file.
  remove.Keep();
  return path;
}

// Takes a finished path and downloads nothing, so a package handed to remember_package can be
// opened again through it.
void OpenPackage(const std::string& path, const InstallOptions& options, const InstallHooks& hooks) {
  hooks.set_state("installing");
  try {
    (options.open_pkg ? options.open_pkg : DefaultOpenPkg)(path);
  } catch (const base::Error& e) {
    throw base::Error::wrap("open the installer", e);
  }
}

// Splits at both separators whatever the platform: "bin\app.exe" and "bin/app.exe" both give
// "app.exe", and a name ending in a separator gives "".
std::string PathBase(const std::string& name) {
  const size_t at = name.find_last_of("/\\");
  return at == std::string::npos ? name : name.substr(at + 1);
}

// Writes the first plain file whose base name equals the entry. Directories in the archive are
// ignored and the output path comes from the caller, so a name in the archive does not decide
// where data is written.
void ExtractBinary(const std::string& archive_path, const std::string& archive_name, const std::string& entry,
                   const std::string& destination) {
  // Judged by the feed's name for the artifact, as the downloaded file has a random name without
  // an extension.
  const bool zip = archive_name.ends_with(".zip");
  base::Fd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    const base::Error e = base::ErrnoError("open", archive_path, errno);
    if (zip) throw base::Error::wrap("update archive", e);
    throw e;
  }
  // Declared after fd, so the reader is freed while the descriptor is still open;
  // archive_read_open_fd does not take it over.
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) throw base::Error("update archive: out of memory");
  if (zip) {
    archive_read_support_format_zip_seekable(a.get());
  } else {
    // Plain tar, gzip-compressed; an archive that is not gzip is refused below, as a bad gzip header.
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  if (archive_read_open_fd(a.get(), fd.get(), 64 * 1024) != ARCHIVE_OK) throw ArchiveError(a.get());
  // libarchive also opens an uncompressed tar when only the gzip filter is enabled, hence the
  // explicit test.
  if (!zip && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
    throw base::Error("update archive: gzip: invalid header");
  for (;;) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) throw ArchiveError(a.get());
    const char* pathname = archive_entry_pathname(e);
    if (pathname != nullptr && IsPlainFile(e) && PathBase(pathname) == entry) {
      WriteEntry(a.get(), destination);
      return;
    }
  }
  throw base::Error(entry + " is not in the update archive");
}

// Puts the new file at the target's path by renaming, never by copying over it, so new_file no
// longer exists under its own name after success.
void SwapFile(const std::string& target, const std::string& new_file, const std::string& os) {
  struct stat st {};
  // Keeps the old permission bits and adds execution for the owner: 0644 becomes 0744. A target
  // that cannot be examined gives 0755. The mode is set before the rename, so the target never
  // appears without it.
  const mode_t mode = ::stat(target.c_str(), &st) == 0 ? ((st.st_mode & 0777) | S_IXUSR) : 0755;
  if (::chmod(new_file.c_str(), mode) != 0) throw base::ErrnoError("chmod", new_file, errno);
  if (os != "windows") {
    // rename replaces the target in one step; a process still running the old program keeps its
    // open file.
    if (::rename(new_file.c_str(), target.c_str()) != 0) throw base::ErrnoError("rename", new_file, errno);
    return;
  }
  // Windows does not let a running program be overwritten but does let it be renamed, so the old
  // one steps aside first. CleanupAt deletes the ".old" file later.
  const std::string old = target + ".old";
  ::unlink(old.c_str());
  // A missing target is no obstacle: there is nothing to move aside.
  if (::rename(target.c_str(), old.c_str()) != 0 && errno != ENOENT)
    throw base::ErrnoError("rename", target, errno);
  if (::rename(new_file.c_str(), target.c_str()) != 0) {
    // Saved first, because putting the old program back may change errno and the error should name
    // the rename that failed.
    const int err = errno;
    ::rename(old.c_str(), target.c_str());
    throw base::ErrnoError("rename", new_file, err);
  }
}

void Cleanup() { CleanupAt(DetectInstall().target, base::Time::Now()); }

void CleanupAt(const std::string& target, base::Time now) {
  // Without a target the next line would act on a file named ".old" in the current directory.
  if (target.empty()) return;
  ::unlink((target + ".old").c_str());
  base::RemoveOldEntries(
      base::DirName(target), [](std::string_view name) { return name.starts_with(kTempPrefix); },
      now.Add(-kLeftoverAge), base::OldEntries::kAnything);
}

}  // namespace emberline::update
