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
///
/// Writes between begin and commit form one transaction, libtdb's own (as Samba writes):
/// all of them reach the file or none, also when the process is killed meanwhile (the next
/// program that opens the file for writing rolls an unfinished commit back).
class LibTdbSo {
 public:
  /// library: the tdb library to use; only the system's (the empty name) is available.
  explicit LibTdbSo(const std::string& library);
  ~LibTdbSo();
  LibTdbSo(const LibTdbSo&) = delete;
  LibTdbSo& operator=(const LibTdbSo&) = delete;

  /// Opens (openFlags as for open(2), e.g. O_RDWR | O_CREAT) with mode for a new file.
  /// Without O_CREAT a file that is not a tdb database is refused and left untouched; with
  /// it, libtdb makes a new empty database of any file whose header it cannot read.
  int open(const std::string& path, int openFlags, mode_t mode);
  /// Why the last open failed, in words; empty after one that succeeded.
  const std::string& openFailure() const { return openFailure_; }
  /// Stores size bytes of data under the key's bytes exactly (no terminating zero byte added).
  int write(const std::string& key, const void* data, std::size_t size);
  /// The value stored under the key's bytes; NOT_FOUND_CODE when there is none.
  int read(const std::string& key, std::string& value);
  /// Starts a transaction on the database opened for writing (its whole-database lock is
  /// given up for the transaction's own locks).
  int begin();
  /// Stores every write since begin together. On failure the transaction is over and none
  /// of them is stored, but with FLUSH_FAILED_CODE: all are in the file then, not known to be
  /// on the disk.
  int commit();
  /// Drops every write since begin. close does the same with a transaction not committed.
  void cancel();
  /// Opens path read-only, hands every record to control->callback and closes it again.
  int traverse(const std::string& path, traverse_control* control);
  int close();

  static constexpr int LOCK_TIMEOUT_CODE = 7;  // libtdb's TDB_ERR_LOCK_TIMEOUT
  static constexpr int NOT_FOUND_CODE = 8;     // libtdb's TDB_ERR_NOEXIST
  static constexpr int FLUSH_FAILED_CODE = -2;
  /// How long a lock held by another process is waited for (10 s unless set).
  void setLockWait(int milliseconds) { lockWaitMs_ = milliseconds; }

 private:
  int lockWaitMs_ = 10000;
  bool locked_ = false;  // this handle holds the whole-database lock
  tdb_context* db_ = nullptr;
  std::string openFailure_;
};

}  // namespace kivo
