#pragma once
// For tests: a disk that fills up on demand. SQLite sees a full file system as a write of its VFS that
// fails with SQLITE_FULL; this header puts a VFS over the default one that does exactly that while the
// disk is full, and forwards everything else. It becomes the process's default VFS before main, so every
// connection of every store a test opens goes through it. Thread-safe.

#include <sqlite3.h>

#include <atomic>

namespace emberline::store::testing {

/// The disk that every store of the test process writes to.
class FullDisk {
 public:
  /// From now on every write of SQLite fails with SQLITE_FULL; reads go on.
  static void Fill() noexcept { full().store(true); }
  /// Space is back: writes succeed again.
  static void Free() noexcept { full().store(false); }
  /// Whether the disk is full now.
  [[nodiscard]] static bool IsFull() noexcept { return full().load(); }

  /// Registers the VFS as the default one; once, before main (see kFullDiskInstalled).
  static bool Install() noexcept {
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (real == nullptr) return false;
    static sqlite3_vfs vfs;
    vfs = *real;
    vfs.zName = "emberline-full-disk";
    vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
    vfs.pAppData = real;
    vfs.xOpen = Open;
    return sqlite3_vfs_register(&vfs, 1) == SQLITE_OK;
  }

  /// Fills the disk for as long as it lives, then frees it.
  class Scope {
   public:
    Scope() { Fill(); }
    ~Scope() { Free(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

 private:
  // A file of the VFS: the file of the default VFS lies right behind it.
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
  };

  static std::atomic<bool>& full() noexcept {
    static std::atomic<bool> value{false};
    return value;
  }
  static sqlite3_file* Real(sqlite3_file* f) noexcept { return reinterpret_cast<File*>(f)->real; }

  static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    auto* real_vfs = static_cast<sqlite3_vfs*>(vfs->pAppData);
    auto* file = reinterpret_cast<File*>(f);
    file->base.pMethods = nullptr;
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    const int rc = real_vfs->xOpen(real_vfs, name, file->real, flags, out_flags);
    if (file->real->pMethods != nullptr) file->base.pMethods = MethodsLike(file->real->pMethods);
    return rc;
  }

  static int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
  static int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
    return Real(f)->pMethods->xRead(Real(f), buf, n, off);
  }
  static int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
    if (IsFull()) return SQLITE_FULL;
    return Real(f)->pMethods->xWrite(Real(f), buf, n, off);
  }
  static int Truncate(sqlite3_file* f, sqlite3_int64 size) {
    return Real(f)->pMethods->xTruncate(Real(f), size);
  }
  static int Sync(sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); }
  static int FileSize(sqlite3_file* f, sqlite3_int64* size) {
    return Real(f)->pMethods->xFileSize(Real(f), size);
  }
  static int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
  static int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
  static int CheckReserved(sqlite3_file* f, int* out) {
    return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
  }
  static int FileControl(sqlite3_file* f, int op, void* arg) {
    return Real(f)->pMethods->xFileControl(Real(f), op, arg);
  }
  static int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
  static int Device(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
  static int ShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return Real(f)->pMethods->xShmMap(Real(f), page, size, extend, out);
  }
  static int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
  }
  static void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
  static int ShmUnmap(sqlite3_file* f, int remove) { return Real(f)->pMethods->xShmUnmap(Real(f), remove); }
  static int Fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
    return Real(f)->pMethods->xFetch(Real(f), off, n, out);
  }
  static int Unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
    return Real(f)->pMethods->xUnfetch(Real(f), off, p);
  }

  // One table per version of the file methods: a file offers only the methods its real file has.
  static sqlite3_io_methods Methods(int version) {
    return {version, Close,      Read,          Write,       Truncate,   Sync,   FileSize,
            Lock,    Unlock,     CheckReserved, FileControl, SectorSize, Device, ShmMap,
            ShmLock, ShmBarrier, ShmUnmap,      Fetch,       Unfetch};
  }
  static inline const sqlite3_io_methods kMethods[3] = {Methods(1), Methods(2), Methods(3)};
  static const sqlite3_io_methods* MethodsLike(const sqlite3_io_methods* real) {
    int version = real->iVersion;
    if (version < 1) version = 1;
    if (version > 3) version = 3;
    return &kMethods[version - 1];
  }
};

/// Installs the VFS in every test program that includes this header.
inline const bool kFullDiskInstalled = FullDisk::Install();

}  // namespace emberline::store::testing
