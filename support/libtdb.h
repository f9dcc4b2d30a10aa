#pragma once
// Samba's trivial database files (tdb) through the system's libtdb.
#include <sys/types.h>

#include <cstddef>
#include <string>

struct tdb_context;

namespace kivo {

struct traverse_control;
/// Called once per record; a non-zero result stops the traversal.
using traverse_callback = int (*)(traverse_control*);

/// Traversal state; the caller zero-fills it and sets callback and context.
struct traverse_control {
  int count;                 // records visited, set when the traversal ends
  const unsigned char* key;  // the current record's key bytes, as stored
  std::size_t keySize;
  const unsigned char* value;  // the current record's value bytes, as stored
  std::size_t valueSize;
  traverse_callback callback;
  void* context;
};

/// One tdb file at a time. Every operation returns 0 on success or a non-zero result code:
/// errno for a failed open, libtdb's error code (or -1) otherwise. A database that another
/// process keeps locked is waited for a bounded time, then given up with
/// TDB_ERR_LOCK_TIMEOUT (LOCK_TIMEOUT_CODE), so a stuck peer cannot hang the run.
class LibTdbSo {
 public:
  /// library: the tdb library to use; only the system's (the empty name) is available.
  explicit LibTdbSo(const std::string& library);
  ~LibTdbSo();
  LibTdbSo(const LibTdbSo&) = delete;
  LibTdbSo& operator=(const LibTdbSo&) = delete;

  /// Opens (openFlags as for open(2), e.g. O_RDWR | O_CREAT) with mode for a new file.
  int open(const std::string& path, int openFlags, mode_t mode);
  /// Stores size bytes of data under the key's bytes exactly (no terminating zero byte added).
  int write(const std::string& key, const void* data, std::size_t size);
  /// Opens path read-only, hands every record to control->callback and closes it again.
  int traverse(const std::string& path, traverse_control* control);
  int close();

  static constexpr int LOCK_TIMEOUT_CODE = 7;  // libtdb's TDB_ERR_LOCK_TIMEOUT
  /// How long a lock held by another process is waited for (10 s unless set).
  void setLockWait(int milliseconds) { lockWaitMs_ = milliseconds; }

 private:
  int lockWaitMs_ = 10000;
  bool locked_ = false;  // this handle holds the whole-database lock
  tdb_context* db_ = nullptr;
};

}  // namespace kivo
