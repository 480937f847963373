// A disk that fails on demand, for the tests of what the user reads then: a VFS over SQLite's
// default one whose files, when their names end in a given suffix, fail every write, sync and
// truncation with a given result code, the system's errno being a given one.
#pragma once

#include <sqlite3.h>

#include <cerrno>
#include <string>

namespace test {

// Registered as SQLite's default VFS while it lives, so every connection opened meanwhile goes
// through it; the one before is the default again afterwards. One at a time, on one thread.
class FailingVfs {
 public:
  FailingVfs(std::string suffix, int code, int error) {
    state() = {sqlite3_vfs_find(nullptr), std::move(suffix), code, error, false};
    vfs_ = *state().real;
    vfs_.zName = "failing";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + state().real->szOsFile;
    vfs_.xOpen = &open;
    vfs_.xGetLastError = &last_error;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~FailingVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(state().real, 1);
  }
  FailingVfs(const FailingVfs&) = delete;
  FailingVfs& operator=(const FailingVfs&) = delete;

 private:
  struct State {
    sqlite3_vfs* real = nullptr;
    std::string suffix;
    int code = SQLITE_OK;
    int error = 0;
    bool failed = false;  // the last error SQLite asks about is one of ours
  };
  static State& state() {
    static State s;
    return s;
  }

  // The file SQLite holds (in memory aligned to 8 bytes): the real one lies right behind it, at a
  // multiple of 8 too.
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool failing;
  };
  static_assert(sizeof(File) % 8 == 0);
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
  static int fail(sqlite3_file* f, int rc) {
    if (!reinterpret_cast<File*>(f)->failing) return rc;
    state().failed = true;
    errno = state().error;
    return state().code;
  }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
    auto* f = reinterpret_cast<File*>(file);
    f->base.pMethods = nullptr;
    f->real = reinterpret_cast<sqlite3_file*>(f + 1);
    std::string path = name ? name : "";
    f->failing =
        path.size() >= state().suffix.size() &&
        path.compare(path.size() - state().suffix.size(), std::string::npos, state().suffix) == 0;
    int rc = state().real->xOpen(state().real, name, f->real, flags, out);
    if (rc == SQLITE_OK) f->base.pMethods = &METHODS;
    return rc;
  }
  static int last_error(sqlite3_vfs*, int n, char* out) {
    if (state().failed) return state().error;
    return state().real->xGetLastError(state().real, n, out);
  }

  static int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
  static int read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
    return real(f)->pMethods->xRead(real(f), p, n, at);
  }
  static int write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    if (reinterpret_cast<File*>(f)->failing) return fail(f, SQLITE_OK);
    return real(f)->pMethods->xWrite(real(f), p, n, at);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) {
    if (reinterpret_cast<File*>(f)->failing) return fail(f, SQLITE_OK);
    return real(f)->pMethods->xTruncate(real(f), size);
  }
  static int sync(sqlite3_file* f, int flags) {
    if (reinterpret_cast<File*>(f)->failing) return fail(f, SQLITE_OK);
    return real(f)->pMethods->xSync(real(f), flags);
  }
  static int file_size(sqlite3_file* f, sqlite3_int64* size) {
    return real(f)->pMethods->xFileSize(real(f), size);
  }
  static int lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
  static int unlock(sqlite3_file* f, int level) {
    return real(f)->pMethods->xUnlock(real(f), level);
  }
  static int reserved(sqlite3_file* f, int* out) {
    return real(f)->pMethods->xCheckReservedLock(real(f), out);
  }
  static int control(sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
  }
  static int sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
  static int characteristics(sqlite3_file* f) {
    return real(f)->pMethods->xDeviceCharacteristics(real(f));
  }
  static int shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
  }
  static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
  static int shm_unmap(sqlite3_file* f, int remove) {
    return real(f)->pMethods->xShmUnmap(real(f), remove);
  }

  // Version 2: no memory-mapped reads, which would pass by the reads above.
  static constexpr sqlite3_io_methods METHODS = {2,
                                                 &close,
                                                 &read,
                                                 &write,
                                                 &truncate,
                                                 &sync,
                                                 &file_size,
                                                 &lock,
                                                 &unlock,
                                                 &reserved,
                                                 &control,
                                                 &sector_size,
                                                 &characteristics,
                                                 &shm_map,
                                                 &shm_lock,
                                                 &shm_barrier,
                                                 &shm_unmap,
                                                 nullptr,
                                                 nullptr};

  sqlite3_vfs vfs_{};
};

}  // namespace test
